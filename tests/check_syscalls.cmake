# SPDX-License-Identifier: MIT
# Counts the system calls of one library layer with strace -c, over a few and
# over many calls: socket, setsockopt, bind, sendto and close must each grow
# by exactly one a call, and nothing else may grow at all.
#
# cmake -DSTRACE=... -DDRIVER=... -DLAYER=... -DSIZE=... -DOUT=... -P this
cmake_minimum_required(VERSION 3.25)

set(few 1000)
set(many 4000)
set(per_call socket setsockopt bind sendto close)

function(count_calls calls out_prefix)
  set(file ${OUT}-${calls}.txt)
  execute_process(
    COMMAND ${STRACE} -f -c -U name,calls -o ${file} ${DRIVER} ${LAYER} ${SIZE} ${calls}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  message("${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${DRIVER} ${LAYER} ${SIZE} ${calls} under strace: ${rc}")
  endif()
  # A driver that found the port's lock held by another test waited for it:
  # a second flock() and the write() of its one line saying so, the test's
  # own calls, which come off before the library's are compared.
  set(waited 0)
  if(err MATCHES "waiting for /tmp/ce-events-port-[0-9]+\\.lock")
    set(waited 1)
  endif()
  file(STRINGS ${file} lines)
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([a-z0-9_]+) +([0-9]+)$" AND NOT CMAKE_MATCH_1 STREQUAL "total")
      set(name ${CMAKE_MATCH_1})
      set(count ${CMAKE_MATCH_2})
      if(name MATCHES "^(flock|write)$")
        math(EXPR count "${count} - ${waited}")
      endif()
      list(APPEND names ${name})
      set(${out_prefix}_${name} ${count} PARENT_SCOPE)
    endif()
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "no system calls counted in ${file}")
  endif()
  set(${out_prefix}_names ${names} PARENT_SCOPE)
endfunction()

count_calls(${few} a)
count_calls(${many} b)

math(EXPR added "${many} - ${few}")
set(names ${a_names} ${b_names})
list(REMOVE_DUPLICATES names)
list(SORT names)
set(report "")
set(faults "")
foreach(name IN LISTS names)
  if(NOT DEFINED a_${name})
    set(a_${name} 0)
  endif()
  if(NOT DEFINED b_${name})
    set(b_${name} 0)
  endif()
  math(EXPR grew "${b_${name}} - ${a_${name}}")
  if(name IN_LIST per_call)
    set(expected ${added})
  else()
    set(expected 0)
  endif()
  string(APPEND report "  ${name}: ${a_${name}} -> ${b_${name}} (+${grew}, expected +${expected})\n")
  if(NOT grew EQUAL expected)
    string(APPEND faults " ${name}")
  endif()
endforeach()
foreach(name IN LISTS per_call)
  if(NOT name IN_LIST names)
    string(APPEND faults " ${name}(missing)")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "${LAYER}, ${SIZE} bytes, ${few} -> ${many} calls:\n${report}wrong:${faults}")
endif()
message(STATUS "${LAYER}, ${SIZE} bytes, ${few} -> ${many} calls:\n${report}")
