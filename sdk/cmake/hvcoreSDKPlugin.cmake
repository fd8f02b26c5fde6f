# hvcore_add_plugin(<name> SOURCES <source>... [OUTPUT_DIRECTORY <dir>])
# A plugin library as the core loads it: a MODULE named <name>.so (no "lib"),
# built against hvcore::sdk with hidden visibility, so that only the entry
# points marked HV_PLUGIN_EXPORT are exported, and with debug information
# unless the build type says otherwise. Link hvcore::core or anything else
# with target_link_libraries afterwards.
include_guard(GLOBAL)
find_package(Threads REQUIRED)

function(hvcore_add_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_DIRECTORY" "SOURCES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "hvcore_add_plugin(${name}): no SOURCES")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "hvcore_add_plugin(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  add_library(${name} MODULE ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE hvcore::sdk Threads::Threads ${CMAKE_DL_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # Without a build type CMake passes no flags at all, and a crash report's
  # "MyPI.so+0x1530" would give addr2line no file and line. A build type
  # (Release, say) decides for itself.
  if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${name} PRIVATE -g)
  endif()
  if(arg_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY})
  endif()
endfunction()
