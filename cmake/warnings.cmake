# SPDX-License-Identifier: MIT
# The project's warnings, as a target that our own targets link, so that
# nothing built from elsewhere (GoogleTest's sources in a cross build) gets
# them. CE_WERROR makes them errors.
add_library(ce_warnings INTERFACE)
target_compile_options(ce_warnings INTERFACE
  -Wall -Wextra -Wpedantic $<$<BOOL:${CE_WERROR}>:-Werror>)
# gcc's flow analysis misreads sanitizer-instrumented code (std::function
# inside std::regex, for one) and reports values as maybe uninitialized.
if(CE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(ce_warnings INTERFACE -Wno-maybe-uninitialized)
endif()

# Links ce_warnings into every target that compiles code in dir and the
# directories below it that are this project's own (not GoogleTest's):
# called once at the end of the top-level file, so that a target added
# anywhere in the tree gets the warnings without a line of its own.
function(ce_link_warnings dir)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|(STATIC|SHARED|MODULE|OBJECT)_LIBRARY)$")
      # Build-only: a static library's export names what it links.
      target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:ce_warnings>)
    endif()
  endforeach()
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${subdir} NORMALIZE ours)
    if(ours)
      ce_link_warnings(${subdir})
    endif()
  endforeach()
endfunction()
