# SPDX-License-Identifier: MIT
# A 32-bit time_t ends at 2038-01-19T03:14:07Z: from then on glibc's 32-bit
# clock_gettime fails with EOVERFLOW and no cevent would leave. On targets
# whose time_t is 32 bits by default (armhf) everything is built with the
# 64-bit one, which needs glibc 2.34 or later; the clock is still read through
# libc, now through its 64-bit entry point. The public header has no time_t,
# so the library's ABI is the same either way.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64)
endif()
