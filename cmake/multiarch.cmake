# SPDX-License-Identifier: MIT
# Debian's packages: CE_DEBIAN_PACKAGES=ON (the presets set it) lays the
# install out as Debian's multiarch wants it, the library, its link,
# pkgconfig/ and cmake/ below lib/<triplet>/, so that the packages of two
# architectures install side by side and the cross pkg-config of each finds
# its own; dpkg-architecture names the triplet and the architecture. Any
# other build installs where GNUInstallDirs puts things (lib/ for a cross
# build or a prefix other than /usr), CMAKE_INSTALL_LIBDIR choosing, and asks
# no dpkg. Read before GNUInstallDirs, which takes CMAKE_INSTALL_LIBDIR from
# the cache.
if(NOT CE_DEBIAN_PACKAGES)
  return()
endif()
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
                OUTPUT_VARIABLE ce_gnu_triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND dpkg-architecture -t ${ce_gnu_triplet} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE CE_DEBIAN_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
execute_process(COMMAND dpkg-architecture -t ${ce_gnu_triplet} -qDEB_HOST_MULTIARCH
                OUTPUT_VARIABLE CE_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
if(NOT CE_DEBIAN_ARCH OR NOT CE_MULTIARCH)
  message(FATAL_ERROR "CE_DEBIAN_PACKAGES: no Debian architecture for ${ce_gnu_triplet} "
          "(dpkg-architecture comes with dpkg-dev)")
endif()
set(CMAKE_INSTALL_LIBDIR lib/${CE_MULTIARCH} CACHE PATH
    "Object code libraries (lib/<multiarch triplet> for the Debian packages)")
unset(ce_gnu_triplet)
