# Install rules: the header, the library with its SONAME links, a pkg-config
# file and the CMake package CeEvents. Components: Runtime holds what a
# program needs to run (libce_events.so.1 and the file it names), Development
# what a build needs to link against it. Tools install to bin/ as Tools.
include(CMakePackageConfigHelpers)

set(CE_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/CeEvents)

install(TARGETS ce_events EXPORT CeEventsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Runtime NAMELINK_COMPONENT Development)
install(FILES include/ce_events.h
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
install(FILES ${PROJECT_BINARY_DIR}/ce-events.pc
  DESTINATION ${CE_PKGCONFIG_DIR} COMPONENT Development)
