# SPDX-License-Identifier: MIT
# libpcap, for ce-listen's --monitor (the loopback interface watched) and
# the tests of it; capture files (--read) are read without it. Sets
#   CE_HAVE_LIBPCAP     ON when libpcap for the target was found and wanted
#   ce_libpcap          an imported target that links it (when found)
#   CE_PCAP_TIME_BITS   bits of the time_t that libpcap was built with (32
#                       or 64): the width of its packet header's time stamp
# CE_WITH_LIBPCAP=OFF leaves it out; so does a target without it, with a
# message: ce-listen then refuses --monitor, and does the rest, --read
# included.

set(CE_HAVE_LIBPCAP OFF)
if(NOT CE_WITH_LIBPCAP)
  message(STATUS "libpcap: not wanted (CE_WITH_LIBPCAP=OFF)")
  return()
endif()

# pkg-config where there is one (a toolchain file names the cross one), else
# the header and the library below the search roots.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PCAP QUIET IMPORTED_TARGET GLOBAL libpcap)
endif()
if(PCAP_FOUND)
  add_library(ce_libpcap ALIAS PkgConfig::PCAP)
  set(ce_pcap_include_dirs ${PCAP_INCLUDE_DIRS})
  # The file itself; in a cross build pkg-config may give only the name.
  set(ce_pcap_library "")
  ce_library_file(ce_pcap_library pcap ${PCAP_LINK_LIBRARIES} ${PCAP_LIBDIR})
else()
  find_path(CE_PCAP_INCLUDE_DIR pcap/pcap.h)
  find_library(CE_PCAP_LIBRARY pcap)
  if(NOT CE_PCAP_INCLUDE_DIR OR NOT CE_PCAP_LIBRARY)
    message(STATUS "libpcap: not found for this target; ce-listen is built "
            "without --monitor (--read needs no libpcap)")
    return()
  endif()
  add_library(ce_libpcap UNKNOWN IMPORTED GLOBAL)
  set_target_properties(ce_libpcap PROPERTIES
    IMPORTED_LOCATION ${CE_PCAP_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${CE_PCAP_INCLUDE_DIR})
  set(ce_pcap_include_dirs ${CE_PCAP_INCLUDE_DIR})
  set(ce_pcap_library ${CE_PCAP_LIBRARY})
endif()
# Code for the target, not the build machine's (a cross build whose
# pkg-config answers for the build machine).
ce_check_target_architecture(libpcap "${ce_pcap_library}" CE_WITH_LIBPCAP)
set(CE_HAVE_LIBPCAP ON)

# The time stamp of libpcap's packet header is a struct timeval of the
# time_t libpcap itself was built with; pcap.h declares it with whatever
# time_t its includer has, so the width is libpcap's, found in two steps.
# First a compile check for the target, without this tree's _TIME_BITS=64
# (cmake/time64.cmake): the time_t of a library built with the target's
# defaults (64 bits on 64-bit targets and on musl, 32 on 32-bit glibc).
if(NOT DEFINED CE_PCAP_TIME_BITS)
  include(CheckTypeSize)
  set(CMAKE_REQUIRED_INCLUDES ${ce_pcap_include_dirs})
  set(CMAKE_REQUIRED_DEFINITIONS -D_DEFAULT_SOURCE)  # u_int and u_char, in C99
  set(CMAKE_EXTRA_INCLUDE_FILES pcap/pcap.h)
  set(CMAKE_REQUIRED_QUIET ON)
  check_type_size("((struct pcap_pkthdr *)0)->ts.tv_sec" CE_PCAP_DEFAULT_TV_SEC
                  LANGUAGE C)
  unset(CMAKE_REQUIRED_INCLUDES)
  unset(CMAKE_REQUIRED_DEFINITIONS)
  unset(CMAKE_EXTRA_INCLUDE_FILES)
  unset(CMAKE_REQUIRED_QUIET)
  if(NOT HAVE_CE_PCAP_DEFAULT_TV_SEC)
    message(FATAL_ERROR "libpcap: pcap/pcap.h in ${ce_pcap_include_dirs} does "
            "not compile for this target (set CE_WITH_LIBPCAP=OFF to go without)")
  endif()
  math(EXPR ce_bits "${CE_PCAP_DEFAULT_TV_SEC} * 8")
  # Then, on a 32-bit glibc target, the library itself: one rebuilt with the
  # 64-bit time_t binds glibc's 64-bit time entry points (__ioctl_time64,
  # __gettimeofday64, ...) where one built with the 32-bit time_t binds the
  # plain names.
  if(ce_bits EQUAL 32 AND CMAKE_NM AND EXISTS "${ce_pcap_library}")
    set(ce_nm_args --undefined-only)
    if(ce_pcap_library MATCHES "\\.so(\\.|$)")
      list(PREPEND ce_nm_args --dynamic)
    endif()
    execute_process(COMMAND ${CMAKE_NM} ${ce_nm_args} ${ce_pcap_library}
                    OUTPUT_VARIABLE ce_undefined RESULT_VARIABLE ce_rc ERROR_QUIET)
    if(ce_rc EQUAL 0 AND ce_undefined MATCHES
       "[ \n]U __[a-z0-9_]*(time64|gettimeofday64|clock_gettime64)(@|\n)")
      set(ce_bits 64)
    endif()
  endif()
  set(CE_PCAP_TIME_BITS ${ce_bits} CACHE STRING
      "Bits of time_t in the libpcap that the tools link (32 or 64), found from libpcap")
  unset(ce_bits)
  unset(ce_nm_args)
  unset(ce_undefined)
  unset(ce_rc)
endif()
message(STATUS "libpcap: ${ce_pcap_library}, time_t of ${CE_PCAP_TIME_BITS} bits")
unset(ce_pcap_include_dirs)
unset(ce_pcap_library)
