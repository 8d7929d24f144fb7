# SPDX-License-Identifier: MIT
# Install rules: the headers, the libraries with their SONAME links, a
# pkg-config file each and the CMake package CeEvents. Components: Runtime
# holds what a sending program needs to run (libce_events.so.1 and the file
# it names), ReceiveRuntime what a receiving one needs (libce_receive.so.1),
# Development what a build needs to link against either. Tools install to
# bin/ as Tools.
include(CMakePackageConfigHelpers)

set(CE_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/CeEvents)

install(TARGETS ce_events EXPORT CeEventsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(TARGETS ce_receive_api EXPORT CeEventsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT ReceiveRuntime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES include/ce_events.h include/ce_receive.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

install(EXPORT CeEventsTargets NAMESPACE CeEvents::
  DESTINATION ${CE_CMAKE_PACKAGE_DIR} COMPONENT Development)
configure_package_config_file(cmake/CeEventsConfig.cmake.in
  CeEventsConfig.cmake INSTALL_DESTINATION ${CE_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(CeEventsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/CeEventsConfig.cmake
              ${PROJECT_BINARY_DIR}/CeEventsConfigVersion.cmake
  DESTINATION ${CE_CMAKE_PACKAGE_DIR} COMPONENT Development)

# The pkg-config file finds the prefix from its own place, so that an
# installed tree can be moved (or installed with --prefix) and still serve.
set(CE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH CE_PKGCONFIG_TO_PREFIX
     /prefix/${CE_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" CE_PKGCONFIG_TO_PREFIX ${CE_PKGCONFIG_TO_PREFIX})
configure_file(cmake/ce-events.pc.in ce-events.pc @ONLY)
configure_file(cmake/ce-receive.pc.in ce-receive.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ce-events.pc ${PROJECT_BINARY_DIR}/ce-receive.pc
  DESTINATION ${CE_PKGCONFIG_DIR} COMPONENT Development)

# ---- the tools as they ship ---------------------------------------------------
# Debian's hardening flags on everything that ships (cmake/hardening.cmake).
# From an installed tree the tools find the library beside them through a
# run path relative to their own place, so that the tree can be moved; the
# packages drop it again (CeEventsDepends.cmake.in), their library being on
# the system's path. CE_STATIC_CXX_RUNTIME links the C++ runtime into the
# tools, for a device that has none to depend on (the default in a cross
# build, as for the Debian armhf packages); OFF links libstdc++.so, smaller
# where the firmware carries it anyway.
set(ce_tools "")
if(CE_BUILD_TOOLS)
  set(ce_tools ce-listen ce-send)
endif()
ce_harden(ce_events ce_receive_api ${ce_tools})
file(RELATIVE_PATH ce_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR}
     /prefix/${CMAKE_INSTALL_LIBDIR})
foreach(tool IN LISTS ce_tools)
  set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${ce_bin_to_lib}")
  if(CE_STATIC_CXX_RUNTIME)
    target_link_options(${tool} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endforeach()
unset(ce_bin_to_lib)

# ---- manual pages and the packages' documents --------------------------------
# Installed compressed, as Debian installs them (gzip -9n: no name or time
# inside, so both architectures' packages hold the same bytes); each link
# names the page that documents its function.
function(ce_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${source} ${output}
    DEPENDS ${source} VERBATIM)
endfunction()

set(ce_man_dir ${PROJECT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${ce_man_dir})
set(ce_man_pages "")
foreach(page ce-listen.1 ce-send.1 ce_events.3 ce_receive.3)
  ce_gzip(${PROJECT_SOURCE_DIR}/man/${page} ${ce_man_dir}/${page}.gz)
  list(APPEND ce_man_pages ${ce_man_dir}/${page}.gz)
endforeach()
add_custom_target(ce_man_pages ALL DEPENDS ${ce_man_pages})
set(ce_man_links "")
foreach(function ce_send_to_port ce_send_event_to_port ce_send_cevent)
  file(CREATE_LINK ce_events.3.gz ${ce_man_dir}/${function}.3.gz SYMBOLIC)
  list(APPEND ce_man_links ${ce_man_dir}/${function}.3.gz)
endforeach()
if(CE_BUILD_TOOLS)
  install(FILES ${ce_man_dir}/ce-listen.1.gz ${ce_man_dir}/ce-send.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tools)
endif()
foreach(function ce_decode ce_fault_name ce_receiver_open ce_receiver_adopt
                 ce_receiver_port ce_receiver_fd ce_receiver_read
                 ce_receiver_stats ce_receiver_close ce_capture_open
                 ce_capture_open_fd ce_capture_next ce_capture_error
                 ce_capture_close)
  file(CREATE_LINK ce_receive.3.gz ${ce_man_dir}/${function}.3.gz SYMBOLIC)
  list(APPEND ce_man_links ${ce_man_dir}/${function}.3.gz)
endforeach()
install(FILES ${ce_man_dir}/ce_events.3.gz ${ce_man_dir}/ce_receive.3.gz
              ${ce_man_links}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT Development)

# Each package's copyright file and changelog, in its own doc directory.
set(ce_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
ce_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${ce_changelog})
add_custom_target(ce_changelog ALL DEPENDS ${ce_changelog})
set(CE_PACKAGE_Runtime libce-events${PROJECT_VERSION_MAJOR})
set(CE_PACKAGE_ReceiveRuntime libce-receive${PROJECT_VERSION_MAJOR})
set(CE_PACKAGE_Development libce-events-dev)
set(CE_PACKAGE_Tools ce-events-tools)
set(CE_PACKAGE_Python python3-ce-events)
set(ce_components Runtime ReceiveRuntime Development)
if(CE_BUILD_TOOLS)
  list(APPEND ce_components Tools)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/python.cmake)
if(CE_INSTALL_PYTHON)
  list(APPEND ce_components Python)
endif()
foreach(component IN LISTS ce_components)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${ce_changelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CE_PACKAGE_${component}}
    COMPONENT ${component})
endforeach()
