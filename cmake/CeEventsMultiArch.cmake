# SPDX-License-Identifier: MIT
# Run by cpack on the packages it made (CPACK_POST_BUILD_SCRIPTS): this
# CPack writes no Multi-Arch field, so the packages named in
# CPACK_CE_MULTIARCH_SAME get "Multi-Arch: same" here, repacked with dpkg-deb.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND dpkg-deb --field ${deb} Package
                  OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT package IN_LIST CPACK_CE_MULTIARCH_SAME)
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb} failed")
  endif()
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "(\nArchitecture: [^\n]+\n)" "\\1Multi-Arch: same\n"
         control "\n${control}")
  string(SUBSTRING "${control}" 1 -1 control)
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
cmake_policy(POP)
