# SPDX-License-Identifier: MIT
# Installs a build tree into a fresh prefix, checks what landed there, then
# builds the consumers against that prefix both ways (pkg-config, and
# find_package) and runs each build: one must send an event frame and
# receive it back, the other receive and decode the three calls' datagrams
# through libce_receive; the example receive_events, built with pkg-config
# too, reads a capture that ce-listen wrote back to the kept lines. Last,
# moves the tree elsewhere and runs both tools from it, with no
# LD_LIBRARY_PATH: they find the library by their run path.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DLIBDIR=...
#       -DINCLUDEDIR=... -DEXAMPLE=.../receive_events.c -DCAPTURE_DIR=...
#       -DC_COMPILER=... -DPKG_CONFIG=... -DGENERATOR=...
#       -DREADELF=... -DVERSION=1.0.0 -DUNIT_DIR=lib/systemd/system
#       [-DTOOLCHAIN_FILE=...] [-DEMULATOR=cmd|arg|...]
#       -P check_installed_tree.cmake
cmake_policy(VERSION 3.25)
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

function(run_consumer what binary)
  run("${what}" ${EMULATOR} ${binary})
  string(STRIP "${out}" out)
  message(STATUS "${what}: ${out}")
endfunction()

# Every file and link below a prefix, relative to it.
function(installed_files prefix out_var)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
  list(SORT files)
  set(${out_var} "${files}" PARENT_SCOPE)
endfunction()

function(expect_link path target)
  if(NOT IS_SYMLINK ${path})
    message(FATAL_ERROR "${path} is not a link")
  endif()
  file(READ_SYMLINK ${path} got)
  if(NOT got STREQUAL target)
    message(FATAL_ERROR "${path} points to '${got}', not '${target}'")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(lib ${LIBDIR}/libce_events.so)

# The Runtime component alone: the library and its SONAME link.
run("install of the Runtime component" ${CMAKE_COMMAND} --install ${BUILD_DIR}
    --prefix ${WORK_DIR}/runtime --component Runtime)
installed_files(${WORK_DIR}/runtime runtime_files)
set(runtime_docs share/doc/libce-events1/changelog.gz share/doc/libce-events1/copyright)
if(NOT runtime_files STREQUAL "${lib}.1;${lib}.1.0.0;${runtime_docs}")
  message(FATAL_ERROR "Runtime installs '${runtime_files}'")
endif()
# The ReceiveRuntime component alone: libce_receive and its SONAME link.
set(rlib ${LIBDIR}/libce_receive.so)
run("install of the ReceiveRuntime component" ${CMAKE_COMMAND} --install
    ${BUILD_DIR} --prefix ${WORK_DIR}/receive-runtime --component ReceiveRuntime)
installed_files(${WORK_DIR}/receive-runtime receive_files)
set(receive_docs share/doc/libce-receive1/changelog.gz share/doc/libce-receive1/copyright)
if(NOT receive_files STREQUAL "${rlib}.1;${rlib}.1.0.0;${receive_docs}")
  message(FATAL_ERROR "ReceiveRuntime installs '${receive_files}'")
endif()

# Everything: Runtime, Development, and the tools in bin/.
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
installed_files(${prefix} files)
set(tools "${files}")
list(FILTER tools INCLUDE REGEX "^bin/[^/]+$")
list(FILTER files EXCLUDE REGEX "^bin/[^/]+$")
set(receive_pages "")
foreach(function ce_capture_close ce_capture_error ce_capture_next
                 ce_capture_open ce_capture_open_fd ce_decode ce_fault_name
                 ce_receiver_adopt ce_receiver_close ce_receiver_fd
                 ce_receiver_open ce_receiver_port ce_receiver_read
                 ce_receiver_stats)
  list(APPEND receive_pages share/man/man3/${function}.3.gz)
endforeach()
set(expected
  ${runtime_docs} ${receive_docs} ${receive_pages}
  share/man/man3/ce_receive.3.gz
  ${INCLUDEDIR}/ce_receive.h
  ${rlib} ${rlib}.1 ${rlib}.1.0.0
  ${LIBDIR}/pkgconfig/ce-receive.pc
  share/doc/libce-events-dev/changelog.gz share/doc/libce-events-dev/copyright
  share/doc/ce-events-tools/changelog.gz share/doc/ce-events-tools/copyright
  share/man/man1/ce-listen.1.gz share/man/man1/ce-send.1.gz
  share/man/man3/ce_events.3.gz share/man/man3/ce_send_cevent.3.gz
  share/man/man3/ce_send_event_to_port.3.gz share/man/man3/ce_send_to_port.3.gz
  ${INCLUDEDIR}/ce_events.h
  ${LIBDIR}/cmake/CeEvents/CeEventsConfig.cmake
  ${LIBDIR}/cmake/CeEvents/CeEventsConfigVersion.cmake
  ${LIBDIR}/cmake/CeEvents/CeEventsTargets.cmake
  ${lib} ${lib}.1 ${lib}.1.0.0
  ${LIBDIR}/pkgconfig/ce-events.pc
  ${LIBDIR}/wireshark/plugins/ce_events.lua
  etc/default/ce-listen)
# The MQTT payload's schema, where ce-listen has --mqtt.
if(HAVE_MQTT)
  list(APPEND expected share/ce-listen/event.schema.json)
endif()
# The Python package, where it is installed.
if(PYTHON_SITE_DIR)
  foreach(f ce_events/__init__.py ce_events/_lib.py ce_events/py.typed
            ce_events/pytest_plugin.py ce_events-${VERSION}.dist-info/METADATA
            ce_events-${VERSION}.dist-info/entry_points.txt
            ce_events/fleet/__init__.py ce_events/fleet/__main__.py
            ce_events/fleet/cli.py ce_events/fleet/event.py
            ce_events/fleet/report.py ce_events/fleet/sources.py
            ce_events/fleet/tally.py)
    list(APPEND expected ${PYTHON_SITE_DIR}/${f})
  endforeach()
  list(APPEND expected share/doc/python3-ce-events/changelog.gz
                       share/doc/python3-ce-events/copyright)
endif()
# The systemd units, when their directory is under the prefix.
if(NOT IS_ABSOLUTE "${UNIT_DIR}")
  list(APPEND expected ${UNIT_DIR}/ce-listen.service ${UNIT_DIR}/ce-listen.socket)
endif()
list(FILTER files EXCLUDE REGEX "^${LIBDIR}/cmake/CeEvents/CeEventsTargets-[a-z]+\\.cmake$")
list(SORT expected)
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "installed files:\n  ${files}\nexpected:\n  ${expected}")
endif()
if(IS_SYMLINK ${prefix}/${lib}.1.0.0)
  message(FATAL_ERROR "${lib}.1.0.0 is a link, not the library")
endif()
expect_link(${prefix}/${lib}.1 libce_events.so.1.0.0)
expect_link(${prefix}/${lib} libce_events.so.1)
foreach(function ce_send_cevent ce_send_event_to_port ce_send_to_port)
  expect_link(${prefix}/share/man/man3/${function}.3.gz ce_events.3.gz)
endforeach()
foreach(page IN LISTS receive_pages)
  expect_link(${prefix}/${page} ce_receive.3.gz)
endforeach()
expect_link(${prefix}/${rlib}.1 libce_receive.so.1.0.0)
expect_link(${prefix}/${rlib} libce_receive.so.1)
if(NOT "bin/ce-listen" IN_LIST tools OR NOT "bin/ce-send" IN_LIST tools)
  message(FATAL_ERROR "the tools in bin/ are '${tools}'")
endif()
# The service starts ce-listen of the prefix it was installed into, with
# the options of that prefix's options file.
if(NOT IS_ABSOLUTE "${UNIT_DIR}")
  file(STRINGS ${prefix}/${UNIT_DIR}/ce-listen.service exec
       REGEX "^(ExecStart|EnvironmentFile|Environment)=")
  set(want "Environment=CE_LISTEN_OPTIONS=--journal"
           "EnvironmentFile=-${prefix}/etc/default/ce-listen"
           "ExecStart=${prefix}/bin/ce-listen $CE_LISTEN_OPTIONS")
  if(NOT exec STREQUAL want)
    message(FATAL_ERROR "the installed ce-listen.service has '${exec}', not '${want}'")
  endif()
endif()

# The tools' run path leads from bin/ to the library, wherever the tree is.
file(RELATIVE_PATH bin_to_lib /p/bin /p/${LIBDIR})
foreach(tool IN LISTS tools)
  run("readelf -d ${tool}" ${READELF} --dynamic --wide ${prefix}/${tool})
  string(REGEX MATCH "\\((RPATH|RUNPATH)\\)[^\n]*\\[([^]\n]*)\\]" _ "${out}")
  if(NOT CMAKE_MATCH_2 STREQUAL "$ORIGIN/${bin_to_lib}")
    message(FATAL_ERROR "${tool}'s run path is '${CMAKE_MATCH_2}', not '$ORIGIN/${bin_to_lib}'")
  endif()
endforeach()

# pkg-config: the installed file alone, found from its own place.
set(pkgconfig ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig
    ${PKG_CONFIG})
run("pkg-config --modversion" ${pkgconfig} --modversion ce-events)
string(STRIP "${out}" version)
if(NOT version STREQUAL "1.0.0")
  message(FATAL_ERROR "pkg-config says version '${version}'")
endif()
run("pkg-config --cflags --libs" ${pkgconfig} --cflags --libs ce-events)
separate_arguments(flags UNIX_COMMAND "${out}")
run("pkg-config --variable=libdir" ${pkgconfig} --variable=libdir ce-events)
string(STRIP "${out}" libdir)
run("build with pkg-config" ${C_COMPILER} ${CONSUMER_DIR}/consumer.c ${flags}
    -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer-pkgconfig)
run_consumer("consumer built with pkg-config" ${WORK_DIR}/consumer-pkgconfig)
run("pkg-config --cflags --libs ce-events ce-receive" ${pkgconfig} --cflags
    --libs ce-events ce-receive)
separate_arguments(flags UNIX_COMMAND "${out}")
run("build with pkg-config" ${C_COMPILER} ${CONSUMER_DIR}/receive_consumer.c
    ${flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/receive-consumer-pkgconfig)
run_consumer("receive consumer built with pkg-config"
             ${WORK_DIR}/receive-consumer-pkgconfig)
# The example, with ce-receive's flags alone: a capture read back.
run("pkg-config --cflags --libs ce-receive" ${pkgconfig} --cflags --libs ce-receive)
separate_arguments(flags UNIX_COMMAND "${out}")
run("build the example with pkg-config" ${C_COMPILER} ${EXAMPLE} ${flags}
    -Wl,-rpath,${libdir} -o ${WORK_DIR}/receive-events-pkgconfig)
run("the example reading ${CAPTURE_DIR}/listen.pcap" ${EMULATOR}
    ${WORK_DIR}/receive-events-pkgconfig --read ${CAPTURE_DIR}/listen.pcap)
file(READ ${CAPTURE_DIR}/listen.txt want)
if(NOT out STREQUAL want)
  message(FATAL_ERROR "the installed example read the capture as:\n${out}\nnot as "
                      "${CAPTURE_DIR}/listen.txt:\n${want}")
endif()
string(REGEX MATCHALL "\n" read_lines "${out}")
list(LENGTH read_lines read_lines)
message(STATUS "the example built with pkg-config read ${read_lines} datagrams back")

# find_package(CeEvents 1 REQUIRED) from the prefix.
set(configure ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build
    -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
if(TOOLCHAIN_FILE)
  # A cross build searches only below its roots: the prefix becomes one.
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
       -DCMAKE_FIND_ROOT_PATH=${prefix})
else()
  list(APPEND configure -DCMAKE_C_COMPILER=${C_COMPILER})
endif()
run("configure with find_package" ${configure})
run("build with find_package" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run_consumer("consumer built with find_package" ${WORK_DIR}/cmake-build/consumer)
run_consumer("receive consumer built with find_package"
             ${WORK_DIR}/cmake-build/receive_consumer)

# The tree moved: each tool starts and says its version, with no
# LD_LIBRARY_PATH to find the library by.
set(moved ${WORK_DIR}/moved)
file(RENAME ${prefix} ${moved})
foreach(tool IN LISTS tools)
  run("${tool} --version from the moved tree" ${CMAKE_COMMAND} -E env
      --unset=LD_LIBRARY_PATH ${EMULATOR} ${moved}/${tool} --version)
  if(NOT out MATCHES "${VERSION}")
    message(FATAL_ERROR "${tool} --version from the moved tree says '${out}'")
  endif()
  string(STRIP "${out}" out)
  message(STATUS "moved ${tool} --version: ${out}")
endforeach()
