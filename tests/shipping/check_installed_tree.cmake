# Installs a build tree into a fresh prefix, checks what landed there, then
# builds the consumer against that prefix both ways (pkg-config, and
# find_package) and runs each build: each must send an event frame and
# receive it back.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DLIBDIR=...
#       -DINCLUDEDIR=... -DC_COMPILER=... -DPKG_CONFIG=... -DGENERATOR=...
#       [-DTOOLCHAIN_FILE=...] [-DEMULATOR=cmd|arg|...]
#       -P check_installed_tree.cmake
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
if(NOT runtime_files STREQUAL "${lib}.1;${lib}.1.0.0")
  message(FATAL_ERROR "Runtime installs '${runtime_files}'")
endif()

# Everything: Runtime, Development, and the tools in bin/.
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
installed_files(${prefix} files)
list(FILTER files EXCLUDE REGEX "^bin/[^/]+$")
set(expected
  ${INCLUDEDIR}/ce_events.h
  ${LIBDIR}/cmake/CeEvents/CeEventsConfig.cmake
  ${LIBDIR}/cmake/CeEvents/CeEventsConfigVersion.cmake
  ${LIBDIR}/cmake/CeEvents/CeEventsTargets.cmake
  ${lib} ${lib}.1 ${lib}.1.0.0
  ${LIBDIR}/pkgconfig/ce-events.pc
  share/ce-events/wireshark/ce_events.lua)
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
