# SPDX-License-Identifier: MIT
# Cross build for the device: little-endian ARMv7, hard-float EABI, with
# Debian's g++-arm-linux-gnueabihf. ctest runs the target's programs through
# qemu-user with the cross toolchain's libraries as their root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(CE_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${CE_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CE_TARGET_TRIPLET}-g++)

# Appended, so that a staging prefix given as -DCMAKE_FIND_ROOT_PATH stays a
# root too.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${CE_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's multiarch packages for the target (libpcap-dev:armhf) lie in
# /usr/lib/${CE_TARGET_TRIPLET}; its cross pkg-config looks there, and the
# cross linker searches there for what pkg-config names.
set(PKG_CONFIG_EXECUTABLE ${CE_TARGET_TRIPLET}-pkg-config)

# The target's libc comes from the cross toolchain, the dynamic loader's
# own: with libc6:${CE_TARGET_TRIPLET} installed too (a dependency of the
# target's libpcap-dev), the loader would otherwise take that libc from the
# multiarch directory, a build it cannot work with (threads crash).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${CE_TARGET_TRIPLET}
    -E LD_LIBRARY_PATH=/usr/${CE_TARGET_TRIPLET}/lib)
