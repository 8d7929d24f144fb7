# SPDX-License-Identifier: MIT
# The library's packages of two architectures install side by side: dpkg
# installs libce-events1, libce-receive1 and libce-events-dev of each into
# a scratch root
# (its own database, nothing of this machine's touched), and each
# architecture's pkg-config, pointed into that root, finds its own libraries.
# Run by CI once the native and the armhf trees have made their packages.
#
# cmake -DWORK_DIR=... -DPACKAGE_DIRS=dir|dir... -P check_coinstall.cmake
cmake_policy(VERSION 3.25)
string(REPLACE "|" ";" PACKAGE_DIRS "${PACKAGE_DIRS}")
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

set(root ${WORK_DIR}/root)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${root}/var/lib/dpkg/info ${root}/var/lib/dpkg/updates)
file(TOUCH ${root}/var/lib/dpkg/status)

set(debs "")
set(arches "")
foreach(dir IN LISTS PACKAGE_DIRS)
  file(GLOB found ${dir}/libce-events1_*.deb ${dir}/libce-receive1_*.deb
       ${dir}/libce-events-dev_*.deb)
  list(LENGTH found n)
  if(NOT n EQUAL 3)
    message(FATAL_ERROR "${dir} does not hold the libraries' three packages: ${found}")
  endif()
  list(GET found 0 deb)
  run("dpkg-deb -f Architecture" dpkg-deb --field ${deb} Architecture)
  string(STRIP "${out}" arch)
  list(APPEND arches ${arch})
  list(APPEND debs ${found})
endforeach()
foreach(arch IN LISTS arches)
  run("dpkg --add-architecture ${arch}" dpkg --root=${root} --add-architecture ${arch})
endforeach()
# libc6 of the other architecture is not in the scratch root, and the
# ldconfig trigger is the system's business.
run("dpkg -i of both architectures" dpkg --root=${root} --force-depends
    --no-triggers --install ${debs})

foreach(arch IN LISTS arches)
  run("dpkg-architecture -a ${arch}" dpkg-architecture -a ${arch} -qDEB_HOST_MULTIARCH)
  string(STRIP "${out}" triplet)
  run("${triplet}-pkg-config" ${CMAKE_COMMAND} -E env
      PKG_CONFIG_LIBDIR=${root}/usr/lib/${triplet}/pkgconfig
      ${triplet}-pkg-config --variable=libdir ce-events)
  string(STRIP "${out}" libdir)
  file(REAL_PATH ${libdir} libdir)
  file(REAL_PATH ${root}/usr/lib/${triplet} expected)
  if(NOT libdir STREQUAL expected OR NOT EXISTS ${libdir}/libce_events.so.1.0.0)
    message(FATAL_ERROR "${triplet}-pkg-config gives libdir '${libdir}', not ${expected}")
  endif()
  run("${triplet}-pkg-config" ${CMAKE_COMMAND} -E env
      PKG_CONFIG_LIBDIR=${root}/usr/lib/${triplet}/pkgconfig
      ${triplet}-pkg-config --variable=libdir ce-receive)
  string(STRIP "${out}" receive_libdir)
  file(REAL_PATH ${receive_libdir} receive_libdir)
  if(NOT receive_libdir STREQUAL expected OR
     NOT EXISTS ${receive_libdir}/libce_receive.so.1.0.0)
    message(FATAL_ERROR "${triplet}-pkg-config gives ce-receive's libdir "
            "'${receive_libdir}', not ${expected}")
  endif()
  message(STATUS "${arch}: ${triplet}-pkg-config finds ${libdir} for both")
endforeach()
run("dpkg -l" dpkg --root=${root} --list libce-*)
message(STATUS "installed side by side:\n${out}")
