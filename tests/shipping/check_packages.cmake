# SPDX-License-Identifier: MIT
# Makes the Debian packages of a build tree with cpack and checks each: its
# files, its control files, that its Architecture field names the machine
# that its library was built for, and, for every ELF file in it, the
# hardening flags and that Depends covers every library the file needs at
# the version of the newest glibc symbol it binds. Then builds the consumer
# against the unpacked -dev package with Debian's pkg-config for the target
# and runs it.
#
# cmake -DCPACK=... -DCPACK_CONFIG=.../CPackConfig.cmake -DWORK_DIR=...
#       -DREADELF=... -DCHECK_LIBRARY=.../check_library.cmake
#       -DMULTIARCH=<triplet> -DINCLUDEDIR=include
#       -DVERSION=1.0.0 -DC_COMPILER=... -DCONSUMER_DIR=...
#       -DUNIT_DIR=lib/systemd/system [-DTSHARK=...] [-DHAVE_MQTT=ON]
#       -DRECEIVE_HEADER=.../ce_receive.h
#       [-DEMULATOR=cmd|arg|...] -P check_packages.cmake
cmake_policy(VERSION 3.25)
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
# Multiarch, whatever the build tree's own install directories.
set(LIBDIR lib/${MULTIARCH})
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

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ElfFiles.cmake)

# The target's package that holds a library: what dpkg knows of the target's
# architecture, or libc6 for the C library's own parts, which a cross build
# machine need not have installed.
function(package_of soname arch out_var)
  foreach(dir /lib/${MULTIARCH} /usr/lib/${MULTIARCH})
    execute_process(COMMAND dpkg-query --search ${dir}/${soname}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
    if(rc EQUAL 0 AND out MATCHES "^([^:,]+):${arch}: ")
      set(${out_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  if(soname MATCHES "^(libc\\.so\\.6|libm\\.so\\.6|ld-linux[-a-z0-9_]*\\.so\\.[0-9])$")
    set(${out_var} libc6 PARENT_SCOPE)
    return()
  endif()
  message(FATAL_ERROR "no ${arch} package known to hold ${soname}")
endfunction()

# Every ELF file of a package: hardened (BIND_NOW, GNU_RELRO), no run path,
# and each library it needs, NEEDED or named by a symbol version, is in the
# package's Depends; libc6 at least at the newest GLIBC_ version bound.
function(check_elves package deb arch)
  set(root ${WORK_DIR}/elves/${package})
  file(MAKE_DIRECTORY ${root})
  run("dpkg-deb -x ${deb}" dpkg-deb --extract ${deb} ${root})
  field(${deb} Depends depends)
  string(REPLACE ", " ";" relations "${depends}")
  ce_elf_files(${root} elves)
  set(report "")
  foreach(elf IN LISTS elves)
    file(RELATIVE_PATH name ${root} ${elf})
    run("readelf -d ${name}" ${READELF} --dynamic --wide ${elf})
    set(dynamic "${out}")
    if(NOT dynamic MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" AND
       NOT dynamic MATCHES "\\(FLAGS_1\\)[^\n]* NOW")
      message(FATAL_ERROR "${package}: ${name} is not linked with -z now:\n${dynamic}")
    endif()
    if(dynamic MATCHES "\\((RPATH|RUNPATH)\\)[^\n]*")
      message(FATAL_ERROR "${package}: ${name} has a run path: ${CMAKE_MATCH_0}")
    endif()
    run("readelf -l ${name}" ${READELF} --program-headers --wide ${elf})
    if(NOT out MATCHES "\n +GNU_RELRO ")
      message(FATAL_ERROR "${package}: ${name} has no GNU_RELRO segment")
    endif()

    string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed "${dynamic}")
    list(TRANSFORM needed REPLACE ".*\\[(.*)\\]" "\\1")
    run("readelf -V ${name}" ${READELF} --version-info --wide ${elf})
    string(REGEX MATCHALL "File: [^ \n]+" versioned "${out}")
    list(TRANSFORM versioned REPLACE "^File: " "")
    string(REGEX MATCHALL "GLIBC_[0-9.]+" glibc "${out}")
    set(newest_glibc 0)
    foreach(v IN LISTS glibc)
      string(REPLACE GLIBC_ "" v ${v})
      if(v VERSION_GREATER newest_glibc)
        set(newest_glibc ${v})
      endif()
    endforeach()
    set(libraries ${needed} ${versioned})
    list(REMOVE_DUPLICATES libraries)
    foreach(soname IN LISTS libraries)
      if(soname STREQUAL "libce_receive.so.1")
        message(FATAL_ERROR "${package}: ${name} needs ${soname}")
      endif()
      if(soname STREQUAL "libce_events.so.1")
        set(wanted "libce-events1 (= ${VERSION})")
        if(NOT wanted IN_LIST relations)
          message(FATAL_ERROR "${package}: ${name} needs ${soname}, Depends "
                  "lacks '${wanted}': ${depends}")
        endif()
        continue()
      endif()
      package_of(${soname} ${arch} holder)
      set(relation "")
      foreach(r IN LISTS relations)
        string(REGEX MATCH "^[^ ]+" r_name "${r}")
        if(r_name STREQUAL holder)
          set(relation "${r}")
        endif()
      endforeach()
      if(NOT relation)
        message(FATAL_ERROR "${package}: ${name} needs ${soname} of ${holder}, "
                "which Depends lacks: ${depends}")
      endif()
      if(holder STREQUAL "libc6")
        if(NOT relation MATCHES "^libc6 \\(>= ([0-9.]+)\\)$")
          message(FATAL_ERROR "${package}: '${relation}' names no least version")
        endif()
        if(CMAKE_MATCH_1 VERSION_LESS newest_glibc)
          message(FATAL_ERROR "${package}: ${name} binds GLIBC_${newest_glibc}, "
                  "Depends says '${relation}'")
        endif()
      endif()
      list(APPEND report "${name}: ${soname} -> ${relation}")
    endforeach()
  endforeach()
  if(NOT elves)
    set(report "no ELF files")
  endif()
  list(JOIN report "\n  " report)
  message(STATUS "${package} (${depends}):\n  ${report}")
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
set(expected_packages ce-events-tools libce-events-dev libce-events1 libce-receive1)
if(PYTHON_SITE_DIR)
  list(APPEND expected_packages python3-ce-events)
endif()
expect("packages" "${packages}" "${expected_packages}")

set(lib ./usr/${LIBDIR}/libce_events.so)
function(docs package out_var)
  set(${out_var} ./usr/share/doc/${package}/changelog.gz
                 ./usr/share/doc/${package}/copyright PARENT_SCOPE)
endfunction()

# libce-events1: the library and its SONAME link; libc alone beneath it; the
# symbols file from the version script, and ldconfig by trigger, not by
# maintainer scripts.
set(runtime ${deb_libce-events1})
contents(${runtime} files)
docs(libce-events1 doc_files)
set(expected "${lib}.1 -> libce_events.so.1.0.0" ${lib}.1.0.0 ${doc_files})
list(SORT expected)
expect("libce-events1 contents" "${files}" "${expected}")
field(${runtime} Depends depends)
if(NOT depends MATCHES "^libc6 \\(>= [0-9]+\\.[0-9]+\\)$")
  message(FATAL_ERROR "libce-events1 depends on '${depends}', not libc6 alone")
endif()
run("dpkg-deb -I shlibs" dpkg-deb --info ${runtime} shlibs)
string(STRIP "${out}" shlibs)
expect("libce-events1 shlibs" "${shlibs}"
       "libce_events 1 libce-events1 (>= ${VERSION})")
run("dpkg-deb -I symbols" dpkg-deb --info ${runtime} symbols)
expect("libce-events1 symbols" "${out}"
"libce_events.so.1 libce-events1 #MINVER#
* Build-Depends-Package: libce-events-dev
 CE_EVENTS_1.0@CE_EVENTS_1.0 ${VERSION}
 ce_send_cevent@CE_EVENTS_1.0 ${VERSION}
 ce_send_event_to_port@CE_EVENTS_1.0 ${VERSION}
 ce_send_to_port@CE_EVENTS_1.0 ${VERSION}
")
run("dpkg-deb -I triggers" dpkg-deb --info ${runtime} triggers)
expect("libce-events1 triggers" "${out}" "activate-noawait ldconfig\n")
foreach(script preinst postinst prerm postrm)
  execute_process(COMMAND dpkg-deb --info ${runtime} ${script}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    message(FATAL_ERROR "libce-events1 has a ${script} script")
  endif()
endforeach()

run("dpkg-deb -x" dpkg-deb --extract ${runtime} ${WORK_DIR}/root)
set(packaged_lib ${WORK_DIR}/root/usr/${LIBDIR}/libce_events.so.1.0.0)
run("the packaged library's exports and needs" ${CMAKE_COMMAND}
    -DREADELF=${READELF} -DLIBRARY=${packaged_lib} -P ${CHECK_LIBRARY})
debian_arch(${packaged_lib} arch)
field(${runtime} Architecture runtime_arch)
expect("libce-events1 architecture (from its library)" "${runtime_arch}" "${arch}")

# libce-receive1: the same for libce_receive, which needs libc alone too
# and exports exactly its header's functions.
set(rlib ./usr/${LIBDIR}/libce_receive.so)
set(receive ${deb_libce-receive1})
contents(${receive} files)
docs(libce-receive1 doc_files)
set(expected "${rlib}.1 -> libce_receive.so.1.0.0" ${rlib}.1.0.0 ${doc_files})
list(SORT expected)
expect("libce-receive1 contents" "${files}" "${expected}")
field(${receive} Depends depends)
if(NOT depends MATCHES "^libc6 \\(>= [0-9]+\\.[0-9]+\\)$")
  message(FATAL_ERROR "libce-receive1 depends on '${depends}', not libc6 alone")
endif()
field(${receive} Section section)
expect("libce-receive1 section" "${section}" "libs")
run("dpkg-deb -I shlibs" dpkg-deb --info ${receive} shlibs)
string(STRIP "${out}" shlibs)
expect("libce-receive1 shlibs" "${shlibs}"
       "libce_receive 1 libce-receive1 (>= ${VERSION})")
run("dpkg-deb -I symbols" dpkg-deb --info ${receive} symbols)
expect("libce-receive1 symbols" "${out}"
"libce_receive.so.1 libce-receive1 #MINVER#
* Build-Depends-Package: libce-events-dev
 CE_RECEIVE_1.0@CE_RECEIVE_1.0 ${VERSION}
 ce_capture_close@CE_RECEIVE_1.0 ${VERSION}
 ce_capture_error@CE_RECEIVE_1.0 ${VERSION}
 ce_capture_next@CE_RECEIVE_1.0 ${VERSION}
 ce_capture_open@CE_RECEIVE_1.0 ${VERSION}
 ce_capture_open_fd@CE_RECEIVE_1.0 ${VERSION}
 ce_decode@CE_RECEIVE_1.0 ${VERSION}
 ce_fault_name@CE_RECEIVE_1.0 ${VERSION}
 ce_receiver_adopt@CE_RECEIVE_1.0 ${VERSION}
 ce_receiver_close@CE_RECEIVE_1.0 ${VERSION}
 ce_receiver_fd@CE_RECEIVE_1.0 ${VERSION}
 ce_receiver_open@CE_RECEIVE_1.0 ${VERSION}
 ce_receiver_port@CE_RECEIVE_1.0 ${VERSION}
 ce_receiver_read@CE_RECEIVE_1.0 ${VERSION}
 ce_receiver_stats@CE_RECEIVE_1.0 ${VERSION}
")
run("dpkg-deb -I triggers" dpkg-deb --info ${receive} triggers)
expect("libce-receive1 triggers" "${out}" "activate-noawait ldconfig\n")
run("dpkg-deb -x" dpkg-deb --extract ${receive} ${WORK_DIR}/receive-root)
set(packaged_rlib ${WORK_DIR}/receive-root/usr/${LIBDIR}/libce_receive.so.1.0.0)
run("the packaged receive library's exports and needs" ${CMAKE_COMMAND}
    -DREADELF=${READELF} -DLIBRARY=${packaged_rlib} -DHEADER=${RECEIVE_HEADER}
    -DMACRO=CE_RECEIVE_API -DNODE=CE_RECEIVE_1.0 -DSONAME=libce_receive.so.1
    -P ${CHECK_LIBRARY})
debian_arch(${packaged_rlib} rarch)
field(${receive} Architecture receive_arch)
expect("libce-receive1 architecture (from its library)" "${receive_arch}" "${rarch}")

# libce-events-dev: what a build needs, for the same architecture, and the
# library's manual pages.
set(dev ${deb_libce-events-dev})
contents(${dev} files)
list(FILTER files EXCLUDE REGEX
     "^\\./usr/${LIBDIR}/cmake/CeEvents/CeEventsTargets-[a-z]+\\.cmake$")
docs(libce-events-dev doc_files)
set(receive_links "")
foreach(function ce_capture_close ce_capture_error ce_capture_next
                 ce_capture_open ce_capture_open_fd ce_decode ce_fault_name
                 ce_receiver_adopt ce_receiver_close ce_receiver_fd
                 ce_receiver_open ce_receiver_port ce_receiver_read
                 ce_receiver_stats)
  list(APPEND receive_links
       "./usr/share/man/man3/${function}.3.gz -> ce_receive.3.gz")
endforeach()
set(expected
  ./usr/${INCLUDEDIR}/ce_events.h
  ./usr/${INCLUDEDIR}/ce_receive.h
  "${rlib} -> libce_receive.so.1"
  ./usr/${LIBDIR}/pkgconfig/ce-receive.pc
  ./usr/share/man/man3/ce_receive.3.gz
  ${receive_links}
  ./usr/${LIBDIR}/cmake/CeEvents/CeEventsConfig.cmake
  ./usr/${LIBDIR}/cmake/CeEvents/CeEventsConfigVersion.cmake
  ./usr/${LIBDIR}/cmake/CeEvents/CeEventsTargets.cmake
  "${lib} -> libce_events.so.1"
  ./usr/${LIBDIR}/pkgconfig/ce-events.pc
  ./usr/share/man/man3/ce_events.3.gz
  "./usr/share/man/man3/ce_send_cevent.3.gz -> ce_events.3.gz"
  "./usr/share/man/man3/ce_send_event_to_port.3.gz -> ce_events.3.gz"
  "./usr/share/man/man3/ce_send_to_port.3.gz -> ce_events.3.gz"
  ${doc_files})
list(SORT expected)
expect("libce-events-dev contents" "${files}" "${expected}")
field(${dev} Depends depends)
# Both libraries, in whichever order cpack writes them.
string(REPLACE ", " ";" depends "${depends}")
list(SORT depends)
expect("libce-events-dev depends" "${depends}"
       "libce-events1 (= ${VERSION});libce-receive1 (= ${VERSION})")
field(${dev} Architecture dev_arch)
expect("libce-events-dev architecture" "${dev_arch}" "${arch}")

# The libraries and their development files install beside those of other
# architectures.
foreach(package libce-events1 libce-receive1 libce-events-dev)
  field(${deb_${package}} Multi-Arch multiarch)
  expect("${package} Multi-Arch" "${multiarch}" "same")
endforeach()

# ce-events-tools: programs in /usr/bin, their manual pages, the Wireshark
# dissector, and ce-listen's systemd units, its service starting
# /usr/bin/ce-listen.
set(tools ${deb_ce-events-tools})
contents(${tools} files)
docs(ce-events-tools doc_files)
list(FILTER files EXCLUDE REGEX "^\\./usr/bin/[^/]+$")
if(IS_ABSOLUTE "${UNIT_DIR}")
  set(unit_dir .${UNIT_DIR})
else()
  set(unit_dir ./usr/${UNIT_DIR})
endif()
set(expected ./usr/share/man/man1/ce-listen.1.gz ./usr/share/man/man1/ce-send.1.gz
    ./usr/${LIBDIR}/wireshark/plugins/ce_events.lua ./etc/default/ce-listen
    ${unit_dir}/ce-listen.service ${unit_dir}/ce-listen.socket ${doc_files})
if(HAVE_MQTT)
  list(APPEND expected ./usr/share/ce-listen/event.schema.json)
endif()
list(SORT expected)
expect("ce-events-tools contents besides /usr/bin" "${files}" "${expected}")
field(${tools} Depends depends)
if(NOT depends MATCHES "(^|, )libce-events1 \\(= ${VERSION}\\)(,|$)")
  message(FATAL_ERROR "ce-events-tools depends on '${depends}'")
endif()
# ce-listen's --mqtt, where the tree has it, needs libmosquitto on the device.
if(HAVE_MQTT AND NOT depends MATCHES "(^|, )libmosquitto1( |,|$)")
  message(FATAL_ERROR "ce-events-tools has --mqtt, and depends on '${depends}'")
endif()
run("dpkg-deb -x ${tools}" dpkg-deb --extract ${tools} ${WORK_DIR}/tools)
file(STRINGS ${WORK_DIR}/tools/${unit_dir}/ce-listen.service exec
     REGEX "^(ExecStart|EnvironmentFile)=")
expect("ce-listen.service in ce-events-tools" "${exec}"
       "EnvironmentFile=-/etc/default/ce-listen;ExecStart=/usr/bin/ce-listen $CE_LISTEN_OPTIONS")
# The options file a conffile; the maintainer scripts those that enable and
# start the socket (their effects: check_maintainer_scripts.sh).
run("dpkg-deb -e ${tools}" dpkg-deb --control ${tools} ${WORK_DIR}/tools-control)
file(READ ${WORK_DIR}/tools-control/conffiles conffiles)
expect("ce-events-tools conffiles" "${conffiles}" "/etc/default/ce-listen\n")
foreach(script postinst prerm postrm)
  if(NOT EXISTS ${WORK_DIR}/tools-control/${script})
    message(FATAL_ERROR "ce-events-tools has no ${script}")
  endif()
endforeach()
# The Wireshark dissector where this machine's Wireshark looks for the
# system's Lua plugins, natively (tshark -G folders).
if(TSHARK AND NOT EMULATOR)
  run("tshark -G folders" ${TSHARK} -G folders)
  if(NOT out MATCHES "Global Lua Plugins:[ \t]*/usr/${LIBDIR}/wireshark/plugins\n")
    message(FATAL_ERROR "tshark looks for Lua plugins elsewhere:\n${out}")
  endif()
  run("tshark -X lua_script: of the packaged dissector" ${TSHARK} -G protocols
      -X lua_script:${WORK_DIR}/tools/usr/${LIBDIR}/wireshark/plugins/ce_events.lua)
  if(NOT out MATCHES "\tce_events\n")
    message(FATAL_ERROR "the packaged dissector registers no ce_events protocol")
  endif()
endif()
field(${tools} Architecture tools_arch)
expect("ce-events-tools architecture" "${tools_arch}" "${arch}")

foreach(package IN LISTS packages)
  check_elves(${package} ${deb_${package}} ${arch})
endforeach()

# Debian's pkg-config for the target searches where the -dev package puts
# ce-events.pc, and, pointed at the unpacked package, gives what builds the
# consumer.
set(cross_pkg_config ${MULTIARCH}-pkg-config)
run("${cross_pkg_config} --dump-personality" ${cross_pkg_config} --dump-personality)
if(NOT out MATCHES "DefaultSearchPaths:[^\n]* /usr/${LIBDIR}/pkgconfig( |\n)")
  message(FATAL_ERROR "${cross_pkg_config} does not search /usr/${LIBDIR}/pkgconfig:\n${out}")
endif()
run("dpkg-deb -x ${dev}" dpkg-deb --extract ${dev} ${WORK_DIR}/root)
run("${cross_pkg_config} --cflags --libs" ${CMAKE_COMMAND} -E env
    PKG_CONFIG_LIBDIR=${WORK_DIR}/root/usr/${LIBDIR}/pkgconfig
    ${cross_pkg_config} --cflags --libs ce-events)
separate_arguments(flags UNIX_COMMAND "${out}")
run("build the consumer with ${cross_pkg_config}" ${C_COMPILER}
    ${CONSUMER_DIR}/consumer.c ${flags} -Wl,-rpath,${WORK_DIR}/root/usr/${LIBDIR}
    -o ${WORK_DIR}/consumer)
run("the consumer built from the packages" ${EMULATOR} ${WORK_DIR}/consumer)

message(STATUS "packages: ${packages}, all ${arch}")

# python3-ce-events: the module and its metadata, for every architecture,
# over both libraries of this version; what pytest and importlib find in it.
if(PYTHON_SITE_DIR)
  set(py ${deb_python3-ce-events})
  contents(${py} files)
  docs(python3-ce-events doc_files)
  set(site ./usr/${PYTHON_SITE_DIR})
  set(expected ${site}/ce_events/__init__.py ${site}/ce_events/_lib.py
      ${site}/ce_events/py.typed ${site}/ce_events/pytest_plugin.py
      ${site}/ce_events-${VERSION}.dist-info/METADATA
      ${site}/ce_events-${VERSION}.dist-info/entry_points.txt ${doc_files})
  list(SORT expected)
  expect("python3-ce-events contents" "${files}" "${expected}")
  field(${py} Architecture py_arch)
  expect("python3-ce-events architecture" "${py_arch}" "all")
  field(${py} Depends py_depends)
  expect("python3-ce-events depends" "${py_depends}"
         "libce-receive1 (= ${VERSION}), libce-events1 (= ${VERSION}), python3 (>= 3.9)")
  if(PYTHON)
    run("dpkg-deb -x" dpkg-deb --extract ${py} ${WORK_DIR}/python-root)
    # Isolated from the environment and the user's site: the package's
    # directory alone is added.
    set(site_dir ${WORK_DIR}/python-root/usr/${PYTHON_SITE_DIR})
    file(WRITE ${WORK_DIR}/check_module.py
"import sys
sys.path.insert(0, '${site_dir}')
import importlib.metadata as m
import ce_events
plugins = [e.value for e in m.entry_points(group='pytest11') if e.name == 'ce_events']
print(m.version('ce-events'), plugins, ce_events.__file__.startswith('${site_dir}'))
")
    run("the packaged module's version and pytest plugin" ${PYTHON} -I
        ${WORK_DIR}/check_module.py)
    string(STRIP "${out}" out)
    expect("the packaged module" "${out}" "${VERSION} ['ce_events.pytest_plugin'] True")
  endif()
endif()
