# SPDX-License-Identifier: MIT
# Debian packages, split as Debian splits a library: cpack -G DEB in a build
# tree makes libce-events1 (Runtime), libce-receive1 (ReceiveRuntime),
# libce-events-dev (Development, both libraries' headers and links) and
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

set(CPACK_DEBIAN_RECEIVERUNTIME_PACKAGE_NAME ${CE_PACKAGE_ReceiveRuntime})
set(CPACK_DEBIAN_RECEIVERUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RECEIVERUNTIME_DESCRIPTION
    "library to receive and decode the events of libce_events
The shared library libce_receive.so.1, with which a program of its own
receives the events sent to 127.0.0.1, from its sockets to each event's
decoded fields.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${CE_PACKAGE_Development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "library to report events to a local receiver - development files
The C headers ce_events.h and ce_receive.h, the links libce_events.so and
libce_receive.so, the pkg-config files ce-events.pc and ce-receive.pc, the
CMake package CeEvents and the manual pages, for building programs that
use libce_events or libce_receive.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime ReceiveRuntime)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${CE_PACKAGE_Tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "send and receive events of libce_events from the command line
ce-listen receives the events sent to 127.0.0.1 and prints them as text
or JSON; ce-send sends one event, for shell scripts.")
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)

# The Python package: pure Python, for every architecture, over the two
# libraries of the same version.
if(CE_INSTALL_PYTHON)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${CE_PACKAGE_Python})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.9)")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
      "Python module to send and receive the events of libce_events
The module ce_events, through ctypes over libce_events.so.1 and
libce_receive.so.1: it sends the library's own datagrams, receives and
decodes them as ce-listen does, reads captures, and gives pytest the
fixtures ce_receiver and ce_cevent_receiver.")
  set(CPACK_COMPONENT_PYTHON_DEPENDS Runtime ReceiveRuntime)
endif()

# Each library package's control files: shlibs and a symbols file made from
# the version script, and the ldconfig trigger in place of maintainer
# scripts (cpack writes those only for the shared objects it inspects
# itself, which it no longer does here).
function(ce_library_control component map library)
  file(READ ${map} ce_map)
  string(REGEX MATCH "(^|\n)([A-Z_0-9.]+) {" _ "${ce_map}")
  set(node ${CMAKE_MATCH_2})
  string(REGEX MATCH "global:([^:]*)local:" _ "${ce_map}")
  string(REGEX MATCHALL "[a-z_][a-z_0-9]*" exports "${CMAKE_MATCH_1}")
  set(package ${CE_PACKAGE_${component}})
  set(symbols "${library}.so.${PROJECT_VERSION_MAJOR} ${package} #MINVER#\n")
  string(APPEND symbols "* Build-Depends-Package: ${CE_PACKAGE_Development}\n")
  string(APPEND symbols " ${node}@${node} ${PROJECT_VERSION}\n")
  list(SORT exports)
  foreach(symbol IN LISTS exports)
    string(APPEND symbols " ${symbol}@${node} ${PROJECT_VERSION}\n")
  endforeach()
  set(control ${PROJECT_BINARY_DIR}/debian-control/${component})
  file(WRITE ${control}/symbols "${symbols}")
  file(WRITE ${control}/shlibs
       "${library} ${PROJECT_VERSION_MAJOR} ${package} (>= ${PROJECT_VERSION})\n")
  file(WRITE ${control}/triggers "activate-noawait ldconfig\n")
  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_CONTROL_EXTRA
      ${control}/shlibs ${control}/symbols ${control}/triggers PARENT_SCOPE)
endfunction()
ce_library_control(Runtime ${PROJECT_SOURCE_DIR}/src/ce_events.map libce_events)
ce_library_control(ReceiveRuntime
  ${PROJECT_SOURCE_DIR}/lib/receive_api/ce_receive.map libce_receive)

# The tools package's control files: the service's options file a conffile,
# and the maintainer scripts that enable and start ce-listen's socket on
# install, stop it on removal and forget it on purge (packaging/debian).
if(CE_BUILD_TOOLS)
  set(ce_control ${PROJECT_BINARY_DIR}/debian-control/Tools)
  file(WRITE ${ce_control}/conffiles "/etc/default/ce-listen\n")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${ce_control}/conffiles)
  if(CE_INSTALL_SYSTEMD_UNITS)
    foreach(script postinst prerm postrm)
      configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${CE_PACKAGE_Tools}.${script}
                     ${ce_control}/${script} COPYONLY)
      list(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${ce_control}/${script})
    endforeach()
  endif()
  unset(ce_control)
endif()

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

# The libraries and their development files install beside those of other
# architectures.
set(CPACK_CE_MULTIARCH_SAME ${CE_PACKAGE_Runtime} ${CE_PACKAGE_ReceiveRuntime}
    ${CE_PACKAGE_Development})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/CeEventsMultiArch.cmake)

# Last of all, once every directory has added its install rules.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL include CPack)
