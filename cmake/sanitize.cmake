# CE_SANITIZE=address,undefined or CE_SANITIZE=thread builds the library and
# the tests alike with those sanitizers, stopping at the first report.
set(CE_SANITIZE "" CACHE STRING
    "Sanitizers for the library and tests: address,undefined or thread")

if(CE_SANITIZE)
  add_compile_options(-fsanitize=${CE_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${CE_SANITIZE})
endif()
