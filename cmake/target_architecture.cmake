# SPDX-License-Identifier: MIT
# A dependency found for another machine than the target fails here, at
# configure time, naming the file and what to set, not later at the link.
# That is what a cross build with one's own toolchain file gets when the
# build machine's pkg-config answers for its own libraries.
#
#   ce_library_file(VAR NAME CANDIDATE...)
#     VAR: the first CANDIDATE that is lib<NAME>.so/.a (or names NAME) and
#     exists, or for a directory its lib<NAME>.so or lib<NAME>.a; empty if none.
#   ce_check_target_architecture(WHAT FILE SWITCH)
#     fails when FILE holds code for another machine than the compiler
#     makes, naming SWITCH that leaves WHAT out; a file that is no ELF (a
#     linker script) passes.

# The ELF class, byte order and machine of a file as "class-data-machine",
# empty when there is no ELF header (an archive's first member is read).
function(ce_elf_identity out file)
  set(${out} "" PARENT_SCOPE)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    return()
  endif()
  file(READ "${file}" head LIMIT 65536 HEX)
  set(at 0)
  if(NOT head MATCHES "^7f454c46")
    # An ar archive: the first ELF header of its members.
    if(NOT head MATCHES "^213c617263683e0a")  # "!<arch>\n"
      return()
    endif()
    string(FIND "${head}" "7f454c46" at)
    math(EXPR odd "${at} % 2")
    if(at LESS 0 OR odd)
      return()
    endif()
  endif()
  math(EXPR need "${at} + 40")
  string(LENGTH "${head}" length)
  if(length LESS need)
    return()
  endif()
  math(EXPR class_at "${at} + 8")
  math(EXPR data_at "${at} + 10")
  math(EXPR machine_at "${at} + 36")
  string(SUBSTRING "${head}" ${class_at} 2 class)
  string(SUBSTRING "${head}" ${data_at} 2 data)
  string(SUBSTRING "${head}" ${machine_at} 4 machine)
  if(data STREQUAL "01")  # little-endian
    string(SUBSTRING "${machine}" 2 2 high)
    string(SUBSTRING "${machine}" 0 2 low)
    set(machine "${high}${low}")
  endif()
  math(EXPR machine "0x${machine}")
  set(${out} "${class}-${data}-${machine}" PARENT_SCOPE)
endfunction()

function(ce_machine_name out identity)
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" _ "${identity}")
  set(bits 32)
  if(CMAKE_MATCH_1 STREQUAL "02")
    set(bits 64)
  endif()
  set(names "3=x86" "62=x86-64" "40=ARM" "183=AArch64" "8=MIPS" "20=PowerPC"
            "21=PowerPC64" "243=RISC-V" "22=S/390")
  set(machine ${CMAKE_MATCH_3})
  set(name "machine ${machine}")
  foreach(pair IN LISTS names)
    if(pair MATCHES "^${machine}=(.*)$")
      set(name ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} "${name} (${bits}-bit)" PARENT_SCOPE)
endfunction()

# The target's identity, from a program the compiler makes, once a tree.
function(ce_target_identity out)
  if(NOT DEFINED CE_TARGET_ELF_IDENTITY)
    set(dir ${PROJECT_BINARY_DIR}/CMakeFiles/ce_target_identity)
    file(WRITE ${dir}/probe.c "int main(void) { return 0; }\n")
    try_compile(built ${dir}/build SOURCES ${dir}/probe.c COPY_FILE ${dir}/probe
                OUTPUT_VARIABLE log)
    set(identity "")
    if(built)
      ce_elf_identity(identity ${dir}/probe)
    endif()
    set(CE_TARGET_ELF_IDENTITY "${identity}" CACHE INTERNAL
        "ELF class, byte order and machine of the target's programs")
  endif()
  set(${out} "${CE_TARGET_ELF_IDENTITY}" PARENT_SCOPE)
endfunction()

function(ce_library_file out name)
  foreach(candidate IN LISTS ARGN)
    if(IS_DIRECTORY "${candidate}")
      foreach(file lib${name}.so lib${name}.a)
        if(EXISTS "${candidate}/${file}")
          set(${out} "${candidate}/${file}" PARENT_SCOPE)
          return()
        endif()
      endforeach()
    elseif(candidate MATCHES "${name}" AND EXISTS "${candidate}")
      set(${out} "${candidate}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

function(ce_check_target_architecture what file switch)
  ce_elf_identity(found "${file}")
  ce_target_identity(target)
  if(NOT found OR NOT target OR found STREQUAL target)
    return()
  endif()
  ce_machine_name(found_name ${found})
  ce_machine_name(target_name ${target})
  set(pkg_config "pkg-config")
  if(PKG_CONFIG_EXECUTABLE)
    set(pkg_config "${PKG_CONFIG_EXECUTABLE}")
  endif()
  message(FATAL_ERROR "${what}: ${file} is ${found_name} code, and this build's "
          "target is ${target_name}: the ${what} found is the build machine's or "
          "another target's. Point the search at the target's sysroot: for "
          "pkg-config (${pkg_config}) PKG_CONFIG_LIBDIR=<sysroot>/usr/lib/pkgconfig "
          "and PKG_CONFIG_SYSROOT_DIR=<sysroot> in the environment (or "
          "PKG_CONFIG_EXECUTABLE, the target's pkg-config, in the toolchain file), "
          "and CMAKE_FIND_ROOT_PATH=<sysroot> with "
          "CMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY; or leave ${what} out (${switch}=OFF).")
endfunction()
