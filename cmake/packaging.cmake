# Debian packages, split as Debian splits a library: cpack -G DEB in a build
# tree makes libce-events1 (Runtime), libce-events-dev (Development) and
# ce-events-tools (Tools), each for the architecture that the tree was
# built for.
set(CPACK_PACKAGE_NAME ce-events)
set(CPACK_PACKAGE_CONTACT "ce-events maintainers <maintainers@ce-events.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libce-events${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "The shared library libce_events.so.1, with which programs report events
as UDP datagrams to a receiving process on 127.0.0.1.")
# A shlibs file, so that packages built against the library depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libce-events-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "The C header ce_events.h, the link libce_events.so, the pkg-config file
ce-events.pc and the CMake package CeEvents, for building programs that
use libce_events.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ce-events-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Command-line tools that send and receive events with libce_events.")
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)

# The Debian architecture of the compiler's target.
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
                OUTPUT_VARIABLE ce_triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND dpkg-architecture -t ${ce_triplet} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  message(WARNING "no Debian architecture for ${ce_triplet} (dpkg-architecture "
          "comes with dpkg-dev): the packages would be labelled for this machine")
endif()
unset(ce_triplet)

# Natively, dpkg-shlibdeps reads what the binaries need off Debian's own
# records. In a cross build this machine's dpkg knows the cross toolchain's
# libc, not the target's libc6; CeEventsCPackOptions.cmake then derives the
# dependency from the library instead.
if(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/CeEventsCPackOptions.cmake
     INPUT ${CMAKE_CURRENT_LIST_DIR}/CeEventsCPackOptions.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CeEventsCPackOptions.cmake)

# Last of all, once every directory has added its install rules.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL include CPack)
