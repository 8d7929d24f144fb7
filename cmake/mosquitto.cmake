# SPDX-License-Identifier: MIT
# libmosquitto, for ce-listen's --mqtt, through pkg-config, as CE_WITH_MQTT
# says (cmake/options.cmake): AUTO where it is found, ON or OFF. Sets
#   CE_HAVE_MQTT         ON when the link is built
#   PkgConfig::MOSQUITTO the imported target that links it
#   CE_MQTT_OPENSSL      ON when OpenSSL, which libmosquitto's TLS is
#                        built on, is linked too, as CE_WITH_TLS says (AUTO:
#                        where found for the target): the link then names
#                        why a certificate failed ("certificate has
#                        expired"), and warns of an expired --mqtt-cert
#   PkgConfig::MQTT_OPENSSL its libssl and libcrypto
set(CE_HAVE_MQTT OFF CACHE INTERNAL "ce-listen's --mqtt is built")
set(CE_MQTT_OPENSSL OFF CACHE INTERNAL "the MQTT link reads OpenSSL's verify result")
if(CE_WITH_MQTT STREQUAL "OFF")
  if(CE_WITH_TLS STREQUAL "ON")
    message(FATAL_ERROR "CE_WITH_TLS=ON is the MQTT link's: it needs CE_WITH_MQTT")
  endif()
  message(STATUS "libmosquitto: not wanted (CE_WITH_MQTT=OFF)")
  return()
endif()
find_package(PkgConfig)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(MOSQUITTO QUIET IMPORTED_TARGET GLOBAL libmosquitto)
endif()
if(NOT MOSQUITTO_FOUND)
  if(CE_WITH_MQTT STREQUAL "ON")
    message(FATAL_ERROR "CE_WITH_MQTT=ON, but pkg-config finds no libmosquitto "
            "for this target: install libmosquitto-dev (libmosquitto-dev:armhf "
            "for the armhf tree), or set CE_WITH_MQTT=OFF")
  endif()
  if(CE_WITH_TLS STREQUAL "ON")
    message(FATAL_ERROR "CE_WITH_TLS=ON is the MQTT link's, and no libmosquitto "
            "was found for this target")
  endif()
  message(STATUS "libmosquitto: not found for this target; ce-listen is built without --mqtt")
  return()
endif()
ce_library_file(ce_mosquitto_library mosquitto ${MOSQUITTO_LINK_LIBRARIES} ${MOSQUITTO_LIBDIR})
ce_check_target_architecture(libmosquitto "${ce_mosquitto_library}" CE_WITH_MQTT)
set(CE_HAVE_MQTT ON CACHE INTERNAL "ce-listen's --mqtt is built")
message(STATUS "libmosquitto: ${ce_mosquitto_library}")
unset(ce_mosquitto_library)
if(CE_WITH_TLS STREQUAL "OFF")
  message(STATUS "OpenSSL: not wanted (CE_WITH_TLS=OFF); the MQTT link says a certificate failed without the reason")
  return()
endif()
pkg_check_modules(MQTT_OPENSSL QUIET IMPORTED_TARGET GLOBAL libssl libcrypto)
if(NOT MQTT_OPENSSL_FOUND AND CE_WITH_TLS STREQUAL "ON")
  message(FATAL_ERROR "CE_WITH_TLS=ON, but pkg-config finds no libssl and "
          "libcrypto for this target: install libssl-dev (libssl-dev:armhf "
          "for the armhf tree), or set CE_WITH_TLS=OFF")
endif()
if(MQTT_OPENSSL_FOUND)
  ce_library_file(ce_ssl_library ssl ${MQTT_OPENSSL_LINK_LIBRARIES} ${MQTT_OPENSSL_LIBRARY_DIRS})
  ce_check_target_architecture(OpenSSL "${ce_ssl_library}" CE_WITH_TLS)
  set(CE_MQTT_OPENSSL ON CACHE INTERNAL "the MQTT link reads OpenSSL's verify result")
  message(STATUS "OpenSSL for the MQTT link: ${ce_ssl_library}")
  unset(ce_ssl_library)
else()
  message(STATUS "OpenSSL: no headers for this target; the MQTT link says a certificate failed without the reason")
endif()
