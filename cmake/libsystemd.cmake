# SPDX-License-Identifier: MIT
# libsystemd, for the MQTT link's default client id (the machine's id for
# ce-listen, by sd_id128_get_machine_app_specific), through pkg-config, as
# CE_WITH_LIBSYSTEMD says: AUTO where it is found, ON or OFF. Without it the
# link derives the same id by itself (outputs/mqtt/machine_id.cpp). Sets
#   CE_HAVE_LIBSYSTEMD    ON when it is used
#   PkgConfig::LIBSYSTEMD the imported target that links it
set(CE_HAVE_LIBSYSTEMD OFF CACHE INTERNAL "the MQTT link uses libsystemd")
if(CE_WITH_LIBSYSTEMD STREQUAL "OFF")
  message(STATUS "libsystemd: not wanted (CE_WITH_LIBSYSTEMD=OFF)")
  return()
endif()
find_package(PkgConfig)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(LIBSYSTEMD QUIET IMPORTED_TARGET GLOBAL libsystemd)
endif()
if(NOT LIBSYSTEMD_FOUND)
  if(CE_WITH_LIBSYSTEMD STREQUAL "ON")
    message(FATAL_ERROR "CE_WITH_LIBSYSTEMD=ON, but pkg-config finds no libsystemd "
            "for this target: install libsystemd-dev, or set CE_WITH_LIBSYSTEMD=OFF")
  endif()
  message(STATUS "libsystemd: not found for this target; the MQTT link derives the machine's id itself")
  return()
endif()
ce_library_file(ce_libsystemd_library systemd ${LIBSYSTEMD_LINK_LIBRARIES} ${LIBSYSTEMD_LIBDIR})
ce_check_target_architecture(libsystemd "${ce_libsystemd_library}" CE_WITH_LIBSYSTEMD)
set(CE_HAVE_LIBSYSTEMD ON CACHE INTERNAL "the MQTT link uses libsystemd")
message(STATUS "libsystemd: ${ce_libsystemd_library}")
unset(ce_libsystemd_library)
