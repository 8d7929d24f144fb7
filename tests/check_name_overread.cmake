# SPDX-License-Identifier: MIT
# The public header declares the name as an array of CE_NAME_LEN bytes, so
# that GCC (11 and later) warns when a caller passes less: "door" fails to
# compile with -Werror=stringop-overread, a NUL-padded 16-byte array and
# null compile cleanly.
#   cmake -DCC=<gcc> -DINCLUDE=<dir> -DSOURCE=<name_overread.c> -P this
foreach(case short proper)
  set(args -std=c99 -Wall -Wextra -Werror=stringop-overread -I${INCLUDE}
      -c ${SOURCE} -o ${CMAKE_CURRENT_BINARY_DIR}/name_overread_${case}.o)
  if(case STREQUAL "short")
    list(APPEND args -DNAME_TOO_SHORT)
  endif()
  execute_process(COMMAND ${CC} ${args} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(case STREQUAL "short")
    if(rc EQUAL 0 OR NOT out MATCHES "reading 16 bytes from a region of size 5 \\[-Werror=stringop-overread\\]")
      message(FATAL_ERROR "\"door\" as the name compiled without the "
              "overread error (exit ${rc}):\n${out}")
    endif()
  elseif(NOT rc EQUAL 0)
    message(FATAL_ERROR "the calls the header means did not compile:\n${out}")
  endif()
endforeach()
