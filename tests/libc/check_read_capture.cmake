# SPDX-License-Identifier: MIT
# The example receive_events --read on a capture that ce-listen wrote: what
# it prints must be the kept lines byte for byte (every datagram, its time,
# its sender, the refused one with its reason); the same capture cut inside
# its second record, read from standard input, prints the first record's
# line, says where it stopped, and exits 1.
#
# cmake -DPROGRAM=... -DCAPTURE=... -DEXPECTED=... -DWORK_DIR=...
#       [-DEMULATOR=cmd|arg|...] -P check_read_capture.cmake
cmake_policy(VERSION 3.25)
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
file(MAKE_DIRECTORY ${WORK_DIR})

set(got ${WORK_DIR}/read_capture.txt)
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --read ${CAPTURE}
                OUTPUT_FILE ${got} ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "receive_events --read ${CAPTURE} exited ${rc}: ${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${got} ${EXPECTED}
                RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  file(READ ${got} text)
  message(FATAL_ERROR "receive_events --read printed:\n${text}\nnot the lines of ${EXPECTED}")
endif()

# The file header (24 bytes) and the first record (16 + 137) whole, then
# 100 bytes of the second.
file(STRINGS ${EXPECTED} lines)
list(GET lines 0 first)
execute_process(COMMAND head -c 277 ${CAPTURE}
                COMMAND ${EMULATOR} ${PROGRAM} --read -
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(want_err "receive_events: -: record 2 (byte 177): truncated: the file ends 100 bytes into it\n")
if(NOT rc EQUAL 1 OR NOT out STREQUAL "${first}\n" OR NOT err STREQUAL want_err)
  message(FATAL_ERROR "the cut capture: exit ${rc}, printed '${out}', said '${err}'; "
                      "wanted exit 1, '${first}', '${want_err}'")
endif()
