# SPDX-License-Identifier: MIT
# Checks that a built libce_events is code for the device: a 32-bit
# little-endian ARM shared object for ARMv7 with the hard-float calling
# convention.
# cmake -DFILE=file -DREADELF=... -DLIBRARY=... -P check_target.cmake
execute_process(COMMAND ${FILE} --dereference --brief ${LIBRARY}
                OUTPUT_VARIABLE kind RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT kind MATCHES "^ELF 32-bit LSB shared object, ARM, EABI5")
  message(FATAL_ERROR "${LIBRARY} is not a 32-bit LSB ARM EABI5 shared object: ${kind}")
endif()

execute_process(COMMAND ${READELF} --arch-specific ${LIBRARY}
                OUTPUT_VARIABLE attributes RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} --arch-specific failed on ${LIBRARY}")
endif()
foreach(attribute "Tag_CPU_arch: v7" "Tag_CPU_arch_profile: Application"
                  "Tag_ABI_VFP_args: VFP registers")
  string(FIND "${attributes}" "${attribute}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${LIBRARY} lacks ${attribute}:\n${attributes}")
  endif()
endforeach()
string(STRIP "${kind}" kind)
message(STATUS "${kind}")
