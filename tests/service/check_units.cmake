# SPDX-License-Identifier: MIT
# The systemd units of ce-listen, with the service's ExecStart pointed at the
# ce-listen of this build: systemd-analyze verify finds nothing to say about
# either (no unknown key, no missing program), and the service's exposure,
# as systemd-analyze security rates it offline, stays at 1.0 or below.
#
# cmake -DSYSTEMD_ANALYZE=... -DUNITS=packaging/systemd -DCE_LISTEN=...
#       -DWORK_DIR=... -P check_units.cmake
cmake_policy(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(CE_OPTIONS_FILE /etc/default/ce-listen)
configure_file(${UNITS}/ce-listen.service.in ${WORK_DIR}/ce-listen.service @ONLY)
file(COPY ${UNITS}/ce-listen.socket DESTINATION ${WORK_DIR})
set(service ${WORK_DIR}/ce-listen.service)
set(socket ${WORK_DIR}/ce-listen.socket)

# The manual page is checked with the others (tests/shipping); it is not
# installed on this machine.
execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no ${socket} ${service}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify (${rc}):\n${out}${err}")
endif()

execute_process(COMMAND ${SYSTEMD_ANALYZE} security --offline=yes --threshold=10
                        --no-pager ${service}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCH "Overall exposure level[^\n]*" level "${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "systemd-analyze security (${rc}): ${level}\n${out}${err}")
endif()
message(STATUS "${level}")
