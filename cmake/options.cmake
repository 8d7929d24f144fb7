# SPDX-License-Identifier: MIT
# Every switch of the build, in one block: what a firmware recipe sets
# (README, "Building it into firmware"), what the presets set, and what a
# developer turns on. The files that act on them say how; each switch is
# read from here alone. Included right after project(), before anything
# that reads them.

# ---- what is built -------------------------------------------------------------
# BUILD_TESTING is CTest's own; BUILD_EXAMPLES, when given, decides over
# CE_BUILD_EXAMPLES, as the firmware build systems pass it.
option(BUILD_SHARED_LIBS "Build libce_events as a shared library (OFF: static)" ON)
option(CE_BUILD_TOOLS "Build ce-listen and ce-send" ON)
option(CE_BUILD_EXAMPLES "Build the example programs (BUILD_EXAMPLES, when given, decides)" ON)
# GoogleTest's suites need a C++ library; OFF leaves only the plain C tests
# of the library (tests/libc), as in a musl build.
option(CE_GOOGLETEST "Build the GoogleTest suites (OFF: the C tests of the library alone)" ON)
set(CE_GOOGLETEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
    "GoogleTest sources, built when no GoogleTest for the target is found")
option(CE_BUILD_BENCHMARKS "Build the benchmarks (needs Google Benchmark)" OFF)
option(CE_BUILD_FUZZERS "Build the fuzz_* programs (needs clang)" OFF)

# ---- how it is built -------------------------------------------------------------
option(CE_WERROR "Treat compiler warnings as errors" OFF)
set(CE_SANITIZE "" CACHE STRING
    "Sanitizers for the library and tests: address,undefined or thread")
option(CE_HARDENING "Build the shipped library and tools with Debian's hardening flags" ON)
# The default in a cross build, as for the Debian armhf packages: a device
# may have no C++ runtime to depend on.
if(CMAKE_CROSSCOMPILING)
  set(ce_static_default ON)
else()
  set(ce_static_default OFF)
endif()
option(CE_STATIC_CXX_RUNTIME "Link the C++ runtime statically into ce-listen and ce-send"
       ${ce_static_default})
unset(ce_static_default)

# ---- the tools' optional dependencies --------------------------------------------
# Each found for the target (cmake/libpcap.cmake, cmake/mosquitto.cmake); a
# recipe sets each explicitly, ON or OFF, so that what is built does not
# depend on what else the build happened to hold.
option(CE_WITH_LIBPCAP "Read captures and watch the loopback interface through libpcap, when found" ON)
set(CE_WITH_MQTT AUTO CACHE STRING "Build ce-listen's --mqtt (AUTO, ON or OFF)")
set_property(CACHE CE_WITH_MQTT PROPERTY STRINGS AUTO ON OFF)
# OpenSSL linked by ce-listen itself, beside libmosquitto's own TLS: the MQTT
# link then names why a broker's certificate failed and warns of an expired
# --mqtt-cert. Read only where --mqtt is built; mqtts:// works without it
# wherever libmosquitto was built with TLS.
set(CE_WITH_TLS AUTO CACHE STRING
    "Link OpenSSL into the MQTT link for the reasons of certificate failures (AUTO, ON or OFF)")
set_property(CACHE CE_WITH_TLS PROPERTY STRINGS AUTO ON OFF)
set(CE_WITH_LIBSYSTEMD AUTO CACHE STRING
    "Derive --mqtt's default client id through libsystemd (AUTO, ON or OFF; without, the same id by our own code)")
set_property(CACHE CE_WITH_LIBSYSTEMD PROPERTY STRINGS AUTO ON OFF)

# ---- what is installed -----------------------------------------------------------
option(CE_INSTALL_SYSTEMD_UNITS "Install ce-listen's systemd units with the tools" ON)
# Empty: systemd's own (its pkg-config file's systemdsystemunitdir) when the
# prefix is /usr, else lib/systemd/system below the prefix.
set(CE_SYSTEMD_UNIT_DIR "" CACHE STRING
    "Where the systemd units go, absolute or under the install prefix (empty: systemd's)")
option(CE_DEBIAN_PACKAGES "Install to Debian's multiarch directories and make the Debian packages (needs dpkg-dev)" OFF)
# The Python package (python/) installed as the component Python, as the
# Debian package python3-ce-events holds it: ON by default with the Debian
# packages. Empty CE_PYTHON_SITE_DIR: lib/python3/dist-packages, Debian's.
option(CE_INSTALL_PYTHON "Install the Python package (python/) under CE_PYTHON_SITE_DIR" ${CE_DEBIAN_PACKAGES})
set(CE_PYTHON_SITE_DIR "" CACHE STRING
    "Where the Python package goes, absolute or under the install prefix (empty: lib/python3/dist-packages)")
set(CPACK_PACKAGE_CONTACT "ce-events maintainers <maintainers@ce-events.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")
