# Makes the Debian packages of a build tree with cpack and checks each: its
# files, its dependencies, and that its Architecture field names the machine
# that its library was built for.
#
# cmake -DCPACK=... -DCPACK_CONFIG=.../CPackConfig.cmake -DWORK_DIR=...
#       -DREADELF=... -DCHECK_LIBRARY=.../check_library.cmake -DLIBDIR=lib
#       -DINCLUDEDIR=include -DVERSION=1.0.0 -P check_packages.cmake
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

function(field deb name out_var)
  run("dpkg-deb -f ${deb} ${name}" dpkg-deb --field ${deb} ${name})
  string(STRIP "${out}" value)
  set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

# The files and links of a package, "./usr/..." and "./usr/... -> target".
function(contents deb out_var)
  run("dpkg-deb -c ${deb}" dpkg-deb --contents ${deb})
  string(REPLACE "\n" ";" lines "${out}")
  set(entries "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[-l][^ ]* +[^ ]+ +[0-9]+ +[^ ]+ +[^ ]+ +(.*)$")
      list(APPEND entries "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(SORT entries)
  set(${out_var} "${entries}" PARENT_SCOPE)
endfunction()

function(expect what got expected)
  if(NOT got STREQUAL expected)
    string(REPLACE ";" "\n  " got "${got}")
    string(REPLACE ";" "\n  " expected "${expected}")
    message(FATAL_ERROR "${what}:\n  ${got}\nexpected:\n  ${expected}")
  endif()
endfunction()

# The Debian architecture of an ELF file, from its header alone.
function(debian_arch elf out_var)
  run("readelf -h ${elf}" ${READELF} --file-header --wide ${elf})
  string(REGEX MATCH "Class: +([A-Z0-9]+)" _ "${out}")
  set(class "${CMAKE_MATCH_1}")
  string(REGEX MATCH "Data: +[^\n]*(little|big) endian" _ "${out}")
  set(data "${CMAKE_MATCH_1}")
  string(REGEX MATCH "Machine: +([^\n]+)" _ "${out}")
  string(STRIP "${CMAKE_MATCH_1}" machine)
  string(REGEX MATCH "Flags: +([^\n]+)" _ "${out}")
  set(flags "${CMAKE_MATCH_1}")
  set(arch "")
  if(data STREQUAL "little")
    if(class STREQUAL "ELF64" AND machine STREQUAL "Advanced Micro Devices X86-64")
      set(arch amd64)
    elseif(class STREQUAL "ELF64" AND machine STREQUAL "AArch64")
      set(arch arm64)
    elseif(class STREQUAL "ELF32" AND machine STREQUAL "ARM")
      if(flags MATCHES "hard-float ABI")
        set(arch armhf)
      else()
        set(arch armel)
      endif()
    elseif(class STREQUAL "ELF32" AND machine STREQUAL "Intel 80386")
      set(arch i386)
    endif()
  endif()
  if(NOT arch)
    message(FATAL_ERROR "no Debian architecture known for ${elf}: ${class}, "
            "${data} endian, ${machine}, ${flags}")
  endif()
  set(${out_var} ${arch} PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run("cpack -G DEB" ${CPACK} -G DEB --config ${CPACK_CONFIG} -B ${WORK_DIR})
file(GLOB debs ${WORK_DIR}/*.deb)
set(packages "")
foreach(deb IN LISTS debs)
  field(${deb} Package name)
  list(APPEND packages ${name})
  set(deb_${name} ${deb})
endforeach()
list(SORT packages)
set(expected_packages libce-events-dev libce-events1)
if(DEFINED deb_ce-events-tools)
  list(APPEND expected_packages ce-events-tools)
  list(SORT expected_packages)
endif()
expect("packages" "${packages}" "${expected_packages}")

set(lib ./usr/${LIBDIR}/libce_events.so)

# libce-events1: the library and its SONAME link; libc alone beneath it.
set(runtime ${deb_libce-events1})
contents(${runtime} files)
expect("libce-events1 contents" "${files}"
       "${lib}.1 -> libce_events.so.1.0.0;${lib}.1.0.0")
field(${runtime} Depends depends)
if(NOT depends MATCHES "^libc6 \\(>= [0-9]+\\.[0-9]+\\)$")
  message(FATAL_ERROR "libce-events1 depends on '${depends}', not libc6 alone")
endif()
run("dpkg-deb -I shlibs" dpkg-deb --info ${runtime} shlibs)
string(STRIP "${out}" shlibs)
expect("libce-events1 shlibs" "${shlibs}"
       "libce_events 1 libce-events1 (>= ${VERSION})")

run("dpkg-deb -x" dpkg-deb --extract ${runtime} ${WORK_DIR}/root)
set(packaged_lib ${WORK_DIR}/root/usr/${LIBDIR}/libce_events.so.1.0.0)
run("the packaged library's exports and needs" ${CMAKE_COMMAND}
    -DREADELF=${READELF} -DLIBRARY=${packaged_lib} -P ${CHECK_LIBRARY})
debian_arch(${packaged_lib} arch)
field(${runtime} Architecture runtime_arch)
expect("libce-events1 architecture (from its library)" "${runtime_arch}" "${arch}")

# libce-events-dev: what a build needs, for the same architecture.
set(dev ${deb_libce-events-dev})
contents(${dev} files)
list(FILTER files EXCLUDE REGEX
     "^\\./usr/${LIBDIR}/cmake/CeEvents/CeEventsTargets-[a-z]+\\.cmake$")
set(expected
  ./usr/${INCLUDEDIR}/ce_events.h
  ./usr/${LIBDIR}/cmake/CeEvents/CeEventsConfig.cmake
  ./usr/${LIBDIR}/cmake/CeEvents/CeEventsConfigVersion.cmake
  ./usr/${LIBDIR}/cmake/CeEvents/CeEventsTargets.cmake
  "${lib} -> libce_events.so.1"
  ./usr/${LIBDIR}/pkgconfig/ce-events.pc)
list(SORT expected)
expect("libce-events-dev contents" "${files}" "${expected}")
field(${dev} Depends depends)
expect("libce-events-dev depends" "${depends}" "libce-events1 (= ${VERSION})")
field(${dev} Architecture dev_arch)
expect("libce-events-dev architecture" "${dev_arch}" "${arch}")

# ce-events-tools, once there are tools: programs in /usr/bin, and the
# Wireshark dissector.
if(DEFINED deb_ce-events-tools)
  set(tools ${deb_ce-events-tools})
  contents(${tools} files)
  foreach(file IN LISTS files)
    if(NOT file MATCHES "^\\./usr/bin/[^/]+$" AND
       NOT file STREQUAL "./usr/share/ce-events/wireshark/ce_events.lua")
      message(FATAL_ERROR "ce-events-tools holds ${file}, outside /usr/bin")
    endif()
  endforeach()
  field(${tools} Depends depends)
  if(NOT depends MATCHES "(^|, )libce-events1 \\(= ${VERSION}\\)(,|$)")
    message(FATAL_ERROR "ce-events-tools depends on '${depends}'")
  endif()
  field(${tools} Architecture tools_arch)
  expect("ce-events-tools architecture" "${tools_arch}" "${arch}")
endif()

message(STATUS "packages: ${packages}, all ${arch}")
