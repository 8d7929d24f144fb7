# SPDX-License-Identifier: MIT
# lintian on the packages that debian_packages_hold_the_split_for_the_target
# made: no error and no warning.
# cmake -DLINTIAN=... -DPACKAGE_DIR=... -P check_lintian.cmake
file(GLOB debs ${PACKAGE_DIR}/*.deb)
if(NOT debs)
  message(FATAL_ERROR "no packages in ${PACKAGE_DIR}")
endif()
execute_process(COMMAND ${LINTIAN} --fail-on error,warning --display-info ${debs}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "lintian:\n${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lintian failed (${rc}):\n${out}${err}")
endif()
