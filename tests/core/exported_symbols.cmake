# The executable's exported surface against the checked-in list, so that it
# changes only on purpose:
#   cmake -DNM=<nm> -DEXE=<executable> -DLIST=<list> -DPOINTER_SIZE=<4|8> -P exported_symbols.cmake
#
# Compared: the strong global definitions in the dynamic symbol table,
# demangled, one name each (a constructor's two copies are one line). Left out:
# - weak and unique definitions (inline functions, template instances, their
#   statics): one the interface's patterns match (an inline member of DvrCore)
#   is exported when the compiler emits an out-of-line copy, which depends on
#   the compiler and its flags; a plugin that uses one compiles its own copy.
# - local entries (lower-case types), which a MIPS executable keeps in its
#   dynamic symbol table for its GOT but which nothing outside resolves to.
# - reserved C names (a leading underscore, no parameter list) and versioned
#   ones (stderr@GLIBC...): the C runtime's, the linker's and a sanitizer
#   runtime's, never the core's.
# The list is written as on a 64-bit target; on a 32-bit one size_t demangles
# as "unsigned int", which is what "unsigned long" in it becomes there.
foreach(var NM EXE LIST POINTER_SIZE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "exported_symbols: -D${var}=... missing")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only -C ${EXE}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exported_symbols: ${NM} failed on ${EXE}: ${err}")
endif()

string(REPLACE ";" "\\;" out "${out}")
string(REPLACE "\n" ";" lines "${out}")
set(actual "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>"
  if(NOT line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
    continue()
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  if(NOT type MATCHES "^[TDBRGS]$")  # strong code or data
    continue()
  endif()
  if(name MATCHES "@" OR (name MATCHES "^_" AND NOT name MATCHES "[(:]"))
    continue()
  endif()
  list(APPEND actual "${name}")
endforeach()
list(REMOVE_DUPLICATES actual)
list(SORT actual)

file(STRINGS ${LIST} listed)
set(expected "")
foreach(name IN LISTS listed)
  if(name MATCHES "^#" OR name STREQUAL "")
    continue()
  endif()
  if(POINTER_SIZE EQUAL 4)
    string(REPLACE "unsigned long" "unsigned int" name "${name}")
  endif()
  list(APPEND expected "${name}")
endforeach()
list(REMOVE_DUPLICATES expected)
list(SORT expected)

set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
if(extra OR missing)
  set(report "")
  foreach(name IN LISTS extra)
    string(APPEND report "\n  exported but not listed: ${name}")
  endforeach()
  foreach(name IN LISTS missing)
    string(APPEND report "\n  listed but not exported: ${name}")
  endforeach()
  message(FATAL_ERROR "exported_symbols: ${EXE} does not export exactly ${LIST}:${report}\n"
    "The surface is cmake/hvcore-exports.map; change it and the list together, on purpose.")
endif()
message(STATUS "exported_symbols: ${EXE} exports exactly the listed names")
