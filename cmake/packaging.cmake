# SPDX-License-Identifier: MIT
# Debian packages, split as Debian splits a library: cpack -G DEB in a build
# tree makes libce-events1 (Runtime), libce-events-dev (Development) and
# ce-events-tools (Tools), each for the architecture that the tree was built
# for, multiarch (cmake/multiarch.cmake).
set(CPACK_PACKAGE_NAME ce-events)
# CPACK_PACKAGE_CONTACT, the Maintainer field: cmake/options.cmake.
set(CPACK_GENERATOR DEB)
# Equal to CPack's default, so that it does not become the first line of
# every package's description: each component has its own below.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
if(CE_DEBIAN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CE_DEBIAN_ARCH})
endif()
if(CE_MULTIARCH AND NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib/${CE_MULTIARCH}")
  message(WARNING "CMAKE_INSTALL_LIBDIR is ${CMAKE_INSTALL_LIBDIR}: the Debian "
          "packages need lib/${CE_MULTIARCH} (a tree configured before it was "
          "the default keeps the old value; configure it afresh)")
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${CE_PACKAGE_Runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "library to report events to a local receiver over UDP
The shared library libce_events.so.1, with which programs report events
as UDP datagrams to a receiving process on 127.0.0.1.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${CE_PACKAGE_Development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "library to report events to a local receiver - development files
The C header ce_events.h, the link libce_events.so, the pkg-config file
ce-events.pc, the CMake package CeEvents and the manual pages, for
building programs that use libce_events.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${CE_PACKAGE_Tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "send and receive events of libce_events from the command line
ce-listen receives the events sent to 127.0.0.1 and prints them as text
or JSON; ce-send sends one event, for shell scripts.")
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)

# The runtime package's control files: shlibs and a symbols file made from
# the version script, and the ldconfig trigger in place of maintainer
# scripts (cpack writes those only for the shared objects it inspects
# itself, which it no longer does here).
file(READ ${PROJECT_SOURCE_DIR}/src/ce_events.map ce_map)
string(REGEX MATCH "(^|\n)([A-Z_0-9.]+) {" _ "${ce_map}")
set(ce_node ${CMAKE_MATCH_2})
string(REGEX MATCH "global:([^:]*)local:" _ "${ce_map}")
string(REGEX MATCHALL "[a-z_][a-z_0-9]*" ce_exports "${CMAKE_MATCH_1}")
set(ce_symbols "libce_events.so.${PROJECT_VERSION_MAJOR} ${CE_PACKAGE_Runtime} #MINVER#\n")
string(APPEND ce_symbols "* Build-Depends-Package: ${CE_PACKAGE_Development}\n")
string(APPEND ce_symbols " ${ce_node}@${ce_node} ${PROJECT_VERSION}\n")
list(SORT ce_exports)
foreach(symbol IN LISTS ce_exports)
  string(APPEND ce_symbols " ${symbol}@${ce_node} ${PROJECT_VERSION}\n")
endforeach()
set(ce_control ${PROJECT_BINARY_DIR}/debian-control)
file(WRITE ${ce_control}/symbols "${ce_symbols}")
file(WRITE ${ce_control}/shlibs
     "libce_events ${PROJECT_VERSION_MAJOR} ${CE_PACKAGE_Runtime} (>= ${PROJECT_VERSION})\n")
file(WRITE ${ce_control}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${ce_control}/shlibs ${ce_control}/symbols ${ce_control}/triggers)

# The tools package's control files: the service's options file a conffile,
# and the maintainer scripts that enable and start ce-listen's socket on
# install, stop it on removal and forget it on purge (packaging/debian).
if(CE_BUILD_TOOLS)
  file(WRITE ${ce_control}/tools/conffiles "/etc/default/ce-listen\n")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${ce_control}/tools/conffiles)
  if(CE_INSTALL_SYSTEMD_UNITS)
    foreach(script postinst prerm postrm)
      configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${CE_PACKAGE_Tools}.${script}
                     ${ce_control}/tools/${script} COPYONLY)
      list(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${ce_control}/tools/${script})
    endforeach()
  endif()
endif()
unset(ce_map)
unset(ce_node)
unset(ce_exports)
unset(ce_symbols)

# Each package's Depends from the binaries it holds, once cpack has staged
# them (CeEventsDepends.cmake.in): dpkg-shlibdeps natively; in a cross
# build, where this machine's dpkg knows the cross toolchain's libc and not
# the target's, the target's readelf and dpkg's records of the target's
# packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CE_CROSSCOMPILING ${CMAKE_CROSSCOMPILING})
configure_file(${CMAKE_CURRENT_LIST_DIR}/CeEventsDepends.cmake.in
               ${PROJECT_BINARY_DIR}/CeEventsDepends.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/CeEventsDepends.cmake)

# Both halves of the library install beside their other architectures.
set(CPACK_CE_MULTIARCH_SAME ${CE_PACKAGE_Runtime} ${CE_PACKAGE_Development})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/CeEventsMultiArch.cmake)

# Last of all, once every directory has added its install rules.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL include CPack)
