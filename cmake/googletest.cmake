# GoogleTest for the build's target: the installed package where there is
# one for this target (the host's, natively), else a build of the sources
# that Debian's googletest package installs, as in a cross build.
find_package(GTest QUIET)
if(GTest_FOUND)
  return()
endif()

set(CE_GOOGLETEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
    "GoogleTest sources, built when no GoogleTest for the target is found")
if(NOT EXISTS ${CE_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest for this target, and no sources in "
          "${CE_GOOGLETEST_SOURCE_DIR} (apt-get install googletest)")
endif()
message(STATUS "Building GoogleTest from ${CE_GOOGLETEST_SOURCE_DIR}")

# Its own warning flags, not ours; no install rules, so that nothing of it
# lands in our packages.
set(INSTALL_GTEST OFF)
get_directory_property(ce_saved_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${CE_GOOGLETEST_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/googletest
                 EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${ce_saved_options}")
unset(ce_saved_options)
