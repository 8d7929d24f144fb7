# SPDX-License-Identifier: MIT
# Checks a built libce_events: its dynamic symbol table defines exactly the
# three functions, in the versioned node, and it needs libc alone. With
# -DHEADER, -DMACRO, -DNODE and -DSONAME it checks another library of ours
# the same way: exactly the functions the header declares with MACRO, each
# in the version node NODE.
# A sanitizer build links the sanitizers' runtimes too: with -DSANITIZE=...
# those are allowed beside libc, and with clang's the C++ runtime that its
# UndefinedBehaviorSanitizer runtime brings along; nothing else is.
# The C library is glibc's libc.so.6 unless -DLIBC names another (musl's
# libc.so, which is its dynamic loader too).
# cmake -DREADELF=... -DLIBRARY=... [-DSANITIZE=...] [-DLIBC=...]
#       [-DHEADER=... -DMACRO=... -DNODE=... -DSONAME=...] -P check_library.cmake
if(NOT READELF)
  set(READELF readelf)
endif()
if(NOT LIBC)
  set(LIBC libc.so.6)
endif()
if(NOT SONAME)
  set(SONAME libce_events.so.1)
endif()

execute_process(COMMAND ${READELF} --dyn-syms --wide ${LIBRARY}
                OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} --dyn-syms failed on ${LIBRARY}")
endif()

set(defined "")
string(REPLACE "\n" ";" lines "${syms}")
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +([A-Z_]+) +([A-Z_]+) +[A-Z_]+ +([A-Z0-9_]+) +([^ ]+)")
    set(type "${CMAKE_MATCH_1}")
    set(bind "${CMAKE_MATCH_2}")
    set(ndx "${CMAKE_MATCH_3}")
    set(name "${CMAKE_MATCH_4}")
    # Local symbols bind nothing (ARM's linker keeps section symbols here).
    if(NOT ndx STREQUAL "UND" AND NOT bind STREQUAL "LOCAL"
       AND NOT (ndx STREQUAL "ABS" AND name MATCHES "^CE_[A-Z]+_[0-9.]+$"))
      list(APPEND defined "${type} ${name}")
    endif()
  endif()
endforeach()
list(SORT defined)
if(HEADER)
  # Each declaration: a line that opens with MACRO, a return type, then the
  # name before "(" (the macro's own #define does not open its line).
  file(READ ${HEADER} text)
  string(REGEX MATCHALL "\n${MACRO} [^(;]*[ *]([a-z_0-9]+)\\(" decls "${text}")
  set(expected "")
  foreach(decl IN LISTS decls)
    string(REGEX REPLACE ".*[ *]([a-z_0-9]+)\\($" "\\1" fn "${decl}")
    list(APPEND expected "FUNC ${fn}@@${NODE}")
  endforeach()
  list(SORT expected)
  if(NOT expected)
    message(FATAL_ERROR "${HEADER} declares no function with ${MACRO}")
  endif()
else()
  set(expected
    "FUNC ce_send_cevent@@CE_EVENTS_1.0"
    "FUNC ce_send_event_to_port@@CE_EVENTS_1.0"
    "FUNC ce_send_to_port@@CE_EVENTS_1.0")
endif()
if(NOT defined STREQUAL expected)
  string(REPLACE ";" "\n  " got "${defined}")
  string(REPLACE ";" "\n  " want "${expected}")
  message(FATAL_ERROR "exported symbols:\n  ${got}\nare not the functions:\n  ${want}")
endif()

execute_process(COMMAND ${READELF} --dynamic --wide ${LIBRARY}
                OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} --dynamic failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]+\\]" needed_lines "${dyn}")
set(needed "")
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" lib "${line}")
  list(APPEND needed "${lib}")
endforeach()
if(SANITIZE)
  list(FILTER needed EXCLUDE REGEX
       "^(lib(asan|ubsan|tsan)\\.so\\.[0-9]+|libclang_rt\\.[a-z_]+-[a-z0-9_]+\\.so|libstdc\\+\\+\\.so\\.6)$")
endif()
# The dynamic loader is libc's too: on ARM it holds the stack protector's
# guard value.
list(FILTER needed EXCLUDE REGEX "^ld-linux[-a-z0-9_]*\\.so\\.[0-9]+$")
if(NOT needed STREQUAL LIBC)
  message(FATAL_ERROR "needed libraries are not libc alone: ${needed}")
endif()
string(REGEX MATCH "\\(SONAME\\)[^\n]*\\[([^]]+)\\]" _ "${dyn}")
if(NOT CMAKE_MATCH_1 STREQUAL SONAME)
  message(FATAL_ERROR "SONAME is '${CMAKE_MATCH_1}', not ${SONAME}")
endif()
message(STATUS "exports: ${defined}; needs: ${needed}; soname: ${CMAKE_MATCH_1}")
