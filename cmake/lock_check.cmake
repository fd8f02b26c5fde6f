# The lock check: clang's thread-safety analysis over the core and the test kit,
# whose mutexes, guarded members and lock order are annotated
# (src/core/thread_annotations.h, src/core/mutex.h). Any finding is an error.
#
#   lock_check (clang builds only; the fuzz leg builds it): every source of the
#     core, its entry point and the kit, compiled with -fsyntax-only; then the
#     breach fixture below, which shows the check catches what it should.
#   hv_lock_breach_command(<var>): the command that compiles the fixture
#     tests/core/lock_contract_check.cpp with a clang++, once clean and once
#     with every deliberate breach, for the lock_check target and for ctest.

set(HV_LOCK_FLAGS -Wthread-safety -Wthread-safety-beta -Werror=thread-safety -Werror=thread-safety-beta)

function(hv_lock_breach_command var clangxx)
  set(dirs ${Boost_INCLUDE_DIRS})
  get_target_property(fmt_dirs fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
  if(fmt_dirs)
    list(APPEND dirs ${fmt_dirs})
  endif()
  # The compiler's own directories stay implicit: -I/usr/include breaks libstdc++'s include_next.
  list(REMOVE_ITEM dirs ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES} /usr/include)
  set(flags -std=c++20 -DBOOST_ASIO_NO_DEPRECATED)
  foreach(dir ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/sdk ${CMAKE_SOURCE_DIR} ${dirs})
    list(APPEND flags -I${dir})
  endforeach()
  set(${var} bash ${CMAKE_SOURCE_DIR}/tests/core/lock_contract_check.sh ${clangxx}
      ${CMAKE_SOURCE_DIR}/tests/core/lock_contract_check.cpp ${HV_LOCK_FLAGS} ${flags} PARENT_SCOPE)
endfunction()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  get_target_property(core_sources hvcore_obj SOURCES)
  get_target_property(kit_dir hvcore_testkit SOURCE_DIR)
  get_target_property(kit_relative hvcore_testkit SOURCES)
  set(kit_sources)
  foreach(source ${kit_relative})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${kit_dir})
    list(APPEND kit_sources ${source})
  endforeach()
  add_library(lock_check OBJECT EXCLUDE_FROM_ALL ${core_sources} ${kit_sources} ${CMAKE_SOURCE_DIR}/src/core/main.cpp)
  # hvcore_obj's settings, not the target itself: linking it would compile the
  # whole core first.
  target_include_directories(lock_check PRIVATE $<TARGET_PROPERTY:hvcore_obj,INCLUDE_DIRECTORIES> ${CMAKE_SOURCE_DIR})
  target_compile_definitions(lock_check PRIVATE $<TARGET_PROPERTY:hvcore_obj,COMPILE_DEFINITIONS>)
  target_link_libraries(lock_check PRIVATE fmt::fmt Boost::boost ZLIB::ZLIB)
  target_compile_options(lock_check PRIVATE -fsyntax-only ${HV_LOCK_FLAGS})
  # No object comes out of -fsyntax-only: the launcher leaves an empty one, so
  # that a file is checked again only when it (or a header it reads) changes.
  set_target_properties(lock_check PROPERTIES CXX_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/syntax_only.sh)

  hv_lock_breach_command(breach_command ${CMAKE_CXX_COMPILER})
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/lock_breaches.checked
    COMMAND ${breach_command}
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/lock_breaches.checked
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/core/lock_contract_check.cpp ${CMAKE_SOURCE_DIR}/tests/core/lock_contract_check.sh
            ${CMAKE_SOURCE_DIR}/src/core/mutex.h ${CMAKE_SOURCE_DIR}/src/core/thread_annotations.h
            ${CMAKE_SOURCE_DIR}/src/core/dvrcore.h ${CMAKE_SOURCE_DIR}/testkit/kit_impl.h
    COMMENT "Checking that the lock check rejects deliberate breaches"
    VERBATIM)
  add_custom_target(lock_breaches DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/lock_breaches.checked)
  add_dependencies(lock_check lock_breaches)
endif()
