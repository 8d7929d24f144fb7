# SPDX-License-Identifier: MIT
# ce-listen as a service of systemd: packaging/systemd/ce-listen.socket holds
# the port, ce-listen.service runs ce-listen on it. Installed with the tools
# (the Tools component) into <prefix>/lib/systemd/system, or where systemd's
# pkg-config file says when the prefix is /usr. The service names ce-listen
# by the prefix it is installed into (cmake --install --prefix, or /usr in
# the Debian packages), so the unit is written at install time.
if(NOT CE_INSTALL_SYSTEMD_UNITS)
  return()
endif()
set(ce_unit_dir lib/systemd/system)
if(CE_SYSTEMD_UNIT_DIR)
  set(ce_unit_dir ${CE_SYSTEMD_UNIT_DIR})
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(ce_systemd_unit_dir systemd systemdsystemunitdir)
    if(ce_systemd_unit_dir)
      set(ce_unit_dir ${ce_systemd_unit_dir})
    endif()
  endif()
endif()
# The directory as found, for the checks of the installed tree.
set(CE_SYSTEMD_UNIT_DIR ${ce_unit_dir})

set(CE_UNITS_SOURCE_DIR ${PROJECT_SOURCE_DIR}/packaging/systemd)
set(ce_units_dir ${PROJECT_BINARY_DIR}/systemd)
if(IS_ABSOLUTE ${CMAKE_INSTALL_BINDIR})
  set(ce_listen_path "${CMAKE_INSTALL_BINDIR}/ce-listen")
else()
  set(ce_listen_path "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ce-listen")
endif()
install(CODE "${CE_OPTIONS_DIR_CODE}
  set(CE_LISTEN \"${ce_listen_path}\")
  set(CE_OPTIONS_FILE \"\${ce_options_dir}/ce-listen\")
  configure_file(\"${CE_UNITS_SOURCE_DIR}/ce-listen.service.in\"
                 \"${ce_units_dir}/ce-listen.service\" @ONLY)"
  COMPONENT Tools)
install(FILES ${ce_units_dir}/ce-listen.service ${CE_UNITS_SOURCE_DIR}/ce-listen.socket
  DESTINATION ${ce_unit_dir} COMPONENT Tools)
unset(ce_unit_dir)
unset(ce_systemd_unit_dir)
unset(ce_units_dir)
unset(ce_listen_path)
