# The test plugin libraries: one configurable source built into several
# variants from the SDK headers only, without linking against the core.
# Included by every test folder that loads them.
include_guard(GLOBAL)

function(hv_test_plugin name)
  add_library(${name} MODULE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/test_plugin.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/sdk ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE ${ARGN})
  target_link_libraries(${name} PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/plugin-libs)
endfunction()

hv_test_plugin(tp_full)
hv_test_plugin(tp_no_unload TP_NO_UNLOAD)
hv_test_plugin(tp_no_open TP_NO_OPEN TP_NO_ONIPC)
hv_test_plugin(tp_write TP_NO_ONEVENT TP_WITH_WRITE)
hv_test_plugin(tp_reader TP_NO_ONEVENT TP_NO_ONSEARCH TP_NO_IOCTL)
hv_test_plugin(tp_bare TP_NO_ONEVENT TP_NO_ONSEARCH TP_NO_READ TP_NO_IOCTL TP_NO_ONIPC)

set_property(GLOBAL PROPERTY HV_TEST_PLUGINS tp_full tp_no_unload tp_no_open tp_write tp_reader tp_bare)

# Gives a test binary the probe and the paths of the built plugins
# (LIB_TP_FULL, LIB_TP_NO_UNLOAD, ... as string literals).
# The probe's reading side, compiled once for every test that uses it.
if(NOT TARGET hv_probe)
  add_library(hv_probe STATIC ${CMAKE_CURRENT_LIST_DIR}/probe.cpp)
  target_include_directories(hv_probe PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/sdk)
  target_link_libraries(hv_probe PUBLIC Threads::Threads)
endif()

function(hv_use_test_plugins target)
  target_link_libraries(${target} PRIVATE hv_probe)
  get_property(plugins GLOBAL PROPERTY HV_TEST_PLUGINS)
  foreach(p IN LISTS plugins)
    string(TOUPPER ${p} macro)
    target_compile_definitions(${target} PRIVATE LIB_${macro}="$<TARGET_FILE:${p}>")
    add_dependencies(${target} ${p})
  endforeach()
endfunction()

# The plugin that makes one mistake, chosen by its installed file name
# (tests/support/mistake_plugin.cpp lists them); LIB_MISTAKES.
if(NOT TARGET mistake_plugin)
  add_library(mistake_plugin MODULE ${CMAKE_CURRENT_LIST_DIR}/mistake_plugin.cpp)
  target_include_directories(mistake_plugin PRIVATE ${CMAKE_SOURCE_DIR}/sdk)
  target_link_libraries(mistake_plugin PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
  set_target_properties(mistake_plugin PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/plugin-libs)
endif()
function(hv_use_mistake_plugin target)
  target_compile_definitions(${target} PRIVATE LIB_MISTAKES="$<TARGET_FILE:mistake_plugin>")
  add_dependencies(${target} mistake_plugin)
endfunction()
