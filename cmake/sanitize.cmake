# SPDX-License-Identifier: MIT
# CE_SANITIZE=address,undefined or CE_SANITIZE=thread (cmake/options.cmake) builds the library and
# the tests alike with those sanitizers, stopping at the first report.

if(CE_SANITIZE)
  add_compile_options(-fsanitize=${CE_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${CE_SANITIZE})
  # The library links with -z defs: clang must link the shared runtime into
  # it, as gcc does by default, and the programs must find that runtime.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    if(CE_SANITIZE MATCHES "thread")
      message(FATAL_ERROR "CE_SANITIZE=thread needs gcc: clang's "
              "ThreadSanitizer has no working shared runtime to link the "
              "library with")
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                    OUTPUT_VARIABLE ce_sanitizer_runtime_dir
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libsan -Wl,-rpath,${ce_sanitizer_runtime_dir})
  endif()
endif()
