# SPDX-License-Identifier: MIT
# The systemd units of ce-listen, with the service's ExecStart pointed at the
# ce-listen of this build: systemd-analyze verify finds nothing to say about
# either (no unknown key, no missing program), and the service's exposure,
# as systemd-analyze security rates it offline, stays at 1.0 or below.
#
# cmake -DSYSTEMD_ANALYZE=... -DUNITS=packaging/systemd -DCE_LISTEN=...
#       -DMAN_PAGE=.../ce-listen.1.gz -DWORK_DIR=... -P check_units.cmake
cmake_policy(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(CE_OPTIONS_FILE /etc/default/ce-listen)
configure_file(${UNITS}/ce-listen.service.in ${WORK_DIR}/ce-listen.service @ONLY)
file(COPY ${UNITS}/ce-listen.socket DESTINATION ${WORK_DIR})
set(service ${WORK_DIR}/ce-listen.service)
set(socket ${WORK_DIR}/ce-listen.socket)

# The unit as shipped, and with the drop-in of a broker away from the device
# (packaging/systemd/ce-listen.service.d/mqtt.conf) folded into it, as
# systemd reads the two.
file(STRINGS ${UNITS}/ce-listen.service.d/mqtt.conf dropin REGEX "^[A-Za-z]+=")
list(JOIN dropin "\n" dropin)
file(READ ${service} text)
string(REPLACE "\n[Install]" "\n${dropin}\n\n[Install]" text "${text}")
file(MAKE_DIRECTORY ${WORK_DIR}/mqtt)
file(WRITE ${WORK_DIR}/mqtt/ce-listen.service "${text}")
file(COPY ${socket} DESTINATION ${WORK_DIR}/mqtt)
# The manual page that Documentation= names, installed as the packages
# install it, in a manual directory of its own.
file(MAKE_DIRECTORY ${WORK_DIR}/man/man1)
file(COPY ${MAN_PAGE} DESTINATION ${WORK_DIR}/man/man1)

foreach(dir ${WORK_DIR} ${WORK_DIR}/mqtt)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANPATH=${WORK_DIR}/man
                          ${SYSTEMD_ANALYZE} verify --man=yes
                          ${dir}/ce-listen.socket ${dir}/ce-listen.service
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify of ${dir} (${rc}):\n${out}${err}")
  endif()

  execute_process(COMMAND ${SYSTEMD_ANALYZE} security --offline=yes --threshold=10
                          --no-pager ${dir}/ce-listen.service
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCH "Overall exposure level[^\n]*" level "${out}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "systemd-analyze security of ${dir} (${rc}): ${level}\n${out}${err}")
  endif()
  message(STATUS "${dir}: ${level}")
endforeach()
