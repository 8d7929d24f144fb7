# SPDX-License-Identifier: MIT
# GoogleTest for the build's target: the installed package where there is
# one for this target (the host's, natively), else a build of the sources
# that Debian's googletest package installs, as in a cross build.
find_package(GTest QUIET)
if(GTest_FOUND)
  return()
endif()

# CE_GOOGLETEST_SOURCE_DIR: cmake/options.cmake.
if(NOT EXISTS ${CE_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest for this target, and no sources in "
          "${CE_GOOGLETEST_SOURCE_DIR} (apt-get install googletest)")
endif()
message(STATUS "Building GoogleTest from ${CE_GOOGLETEST_SOURCE_DIR}")

# No install rules, so that nothing of it lands in our packages.
set(INSTALL_GTEST OFF)
add_subdirectory(${CE_GOOGLETEST_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/googletest
                 EXCLUDE_FROM_ALL SYSTEM)
