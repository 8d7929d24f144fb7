# SPDX-License-Identifier: MIT
# Debian's multiarch: the library, its link, pkgconfig/ and cmake/ go below
# lib/<triplet>/, so that the packages of two architectures install side by
# side and the cross pkg-config of each finds its own. Read before
# GNUInstallDirs, which takes CMAKE_INSTALL_LIBDIR from the cache.
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
                OUTPUT_VARIABLE ce_gnu_triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND dpkg-architecture -t ${ce_gnu_triplet} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE CE_DEBIAN_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
execute_process(COMMAND dpkg-architecture -t ${ce_gnu_triplet} -qDEB_HOST_MULTIARCH
                OUTPUT_VARIABLE CE_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
if(NOT CE_DEBIAN_ARCH OR NOT CE_MULTIARCH)
  message(WARNING "no Debian architecture for ${ce_gnu_triplet} (dpkg-architecture "
          "comes with dpkg-dev): libraries install to lib/ and the packages "
          "would be labelled for this machine")
else()
  set(CMAKE_INSTALL_LIBDIR lib/${CE_MULTIARCH} CACHE PATH
      "Object code libraries (lib/<multiarch triplet> on Debian)")
endif()
unset(ce_gnu_triplet)
