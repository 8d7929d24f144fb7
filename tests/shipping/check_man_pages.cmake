# SPDX-License-Identifier: MIT
# Checks the manual pages: mandoc's lint and man's own rendering (groff with
# its warnings on) report nothing, and every option that a tool's --help
# names is documented in its page's OPTIONS.
#
# cmake -DMAN_DIR=... -DMANDOC=... -DMAN=... -DTOOLS=name=path|...
#       [-DEMULATOR=cmd|arg|...] -P check_man_pages.cmake
cmake_policy(VERSION 3.25)
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
string(REPLACE "|" ";" TOOLS "${TOOLS}")
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(GLOB pages ${MAN_DIR}/*.[1-9])
if(NOT pages)
  message(FATAL_ERROR "no manual pages in ${MAN_DIR}")
endif()
foreach(page IN LISTS pages)
  get_filename_component(name ${page} NAME)
  execute_process(COMMAND ${MANDOC} -Tlint -Wwarning ${page}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR out OR err)
    message(FATAL_ERROR "mandoc -Tlint ${name}:\n${out}${err}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=80
                          ${MAN} --warnings --local-file ${page}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE rendered ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR err)
    message(FATAL_ERROR "man --warnings ${name}:\n${err}")
  endif()
  if(NOT rendered MATCHES "\nNAME\n")
    message(FATAL_ERROR "${name} renders without a NAME section:\n${rendered}")
  endif()
endforeach()

foreach(tool IN LISTS TOOLS)
  string(REGEX MATCH "^([^=]+)=(.*)$" _ "${tool}")
  set(name ${CMAKE_MATCH_1})
  set(path ${CMAKE_MATCH_2})
  run("${name} --help" ${EMULATOR} ${path} --help)
  string(REGEX MATCHALL "--[a-z][-a-z0-9]*" options "${out}")
  list(REMOVE_DUPLICATES options)
  # Documented in OPTIONS, not merely named in the synopsis.
  file(READ ${MAN_DIR}/${name}.1 source)
  if(NOT source MATCHES "\n\\.SH OPTIONS\n(.*)\n\\.SH EXIT STATUS\n")
    message(FATAL_ERROR "${name}.1 has no OPTIONS before its EXIT STATUS")
  endif()
  set(source "${CMAKE_MATCH_1}")
  set(missing "")
  foreach(option IN LISTS options)
    string(REPLACE "-" "\\\\-" escaped "${option}")
    if(NOT source MATCHES "${escaped}([^-a-z0-9]|$)")
      list(APPEND missing ${option})
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "${name}(1) does not document ${missing}")
  endif()
  message(STATUS "${name}(1) documents ${options}")
endforeach()
