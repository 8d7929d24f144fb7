# SPDX-License-Identifier: MIT
# ce_elf_files(<root> <out_var>): the ELF files below a directory, links left
# out. For cpack's staging (CeEventsDepends.cmake.in) and the package checks.
function(ce_elf_files root out_var)
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${root}/*)
  set(elves "")
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK ${file})
      file(READ ${file} magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        list(APPEND elves ${file})
      endif()
    endif()
  endforeach()
  set(${out_var} "${elves}" PARENT_SCOPE)
endfunction()
