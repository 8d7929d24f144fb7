# SPDX-License-Identifier: MIT
# On a 32-bit target, checks that each ELF file binds libc's 64-bit time
# entry points: it imports no function whose 64-bit time twin the target's
# libc exports (clock_gettime beside __clock_gettime64, ppoll beside
# __ppoll64, ...); those twins came with GLIBC_2.34. The 32-bit ones fail or
# wrap from 2038 on. Imports that the static C++ runtime (ARCHIVES, built by
# the distribution) brings into a program are left out: its ioctl and open
# carry no time.
#
# cmake -DREADELF=... -DNM=... -DLIBC=.../libc.so.6 -DFILES=a|b|...
#       [-DARCHIVES=libstdc++.a|...] -P check_time64.cmake
cmake_policy(VERSION 3.25)
string(REPLACE "|" ";" FILES "${FILES}")
string(REPLACE "|" ";" ARCHIVES "${ARCHIVES}")
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

# The defined and the undefined dynamic symbols of a file, without versions.
function(dynamic_symbols file defined_var undefined_var)
  run("readelf --dyn-syms ${file}" ${READELF} --dyn-syms --wide ${file})
  string(REPLACE "\n" ";" lines "${out}")
  set(defined "")
  set(undefined "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +FUNC +[A-Z]+ +[A-Z]+ +([A-Z0-9]+) +([^@ ]+)(@+([^ ]+))?")
      if(CMAKE_MATCH_1 STREQUAL "UND")
        list(APPEND undefined ${CMAKE_MATCH_2})
      elseif(CMAKE_MATCH_4 STREQUAL "GLIBC_2.34")
        list(APPEND defined ${CMAKE_MATCH_2})
      endif()
    endif()
  endforeach()
  set(${defined_var} "${defined}" PARENT_SCOPE)
  set(${undefined_var} "${undefined}" PARENT_SCOPE)
endfunction()

dynamic_symbols(${LIBC} libc_functions _)
list(FILTER libc_functions INCLUDE REGEX "64")
set(runtime_imports "")
foreach(archive IN LISTS ARCHIVES)
  run("nm -u ${archive}" ${NM} --undefined-only ${archive})
  string(REGEX MATCHALL " U [^ \n]+" names "${out}")
  list(TRANSFORM names REPLACE "^ U " "")
  list(APPEND runtime_imports ${names})
endforeach()
foreach(file IN LISTS FILES)
  dynamic_symbols(${file} _ imports)
  set(wrong "")
  set(right "")
  foreach(name IN LISTS imports)
    if(name IN_LIST runtime_imports)
      continue()
    endif()
    set(twins __${name}64 __${name}_time64 __${name}64_time64)
    if(name MATCHES "^(.*)_r$")
      list(APPEND twins __${CMAKE_MATCH_1}64_r)
    endif()
    foreach(twin IN LISTS twins)
      if(twin IN_LIST libc_functions)
        list(APPEND wrong "${name} (libc has ${twin})")
      endif()
    endforeach()
    if(name MATCHES "^__.*(64|64_r|_time64)$" AND name IN_LIST libc_functions)
      list(APPEND right ${name})
    endif()
  endforeach()
  get_filename_component(base ${file} NAME)
  if(wrong)
    list(JOIN wrong ", " wrong)
    message(FATAL_ERROR "${base} binds 32-bit time functions: ${wrong}")
  endif()
  message(STATUS "${base}: 64-bit time through ${right}")
endforeach()
