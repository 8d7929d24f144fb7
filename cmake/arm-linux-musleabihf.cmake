# SPDX-License-Identifier: MIT
# The library for the device against musl: little-endian ARMv7, hard-float,
# with Debian's musl-dev:armhf, whose arm-linux-musleabihf-gcc is the cross
# gcc with musl's headers and C library (and no C++ library: the library's
# C++ uses the C library's headers alone). ctest runs the target's programs
# through qemu-user; musl's dynamic loader is its libc.so, which
# musl:armhf installs where the programs look for it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(CMAKE_C_COMPILER arm-linux-musleabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-musleabihf-gcc)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
