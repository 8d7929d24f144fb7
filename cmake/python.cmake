# SPDX-License-Identifier: MIT
# The Python package (python/, pure Python over ctypes) installed as a
# distribution installs it, when CE_INSTALL_PYTHON says so: ce_events/ and
# its ce_events-VERSION.dist-info (METADATA, and the pytest plugin's entry
# point, by which pytest finds it) in CE_PYTHON_SITE_DIR, as the component
# Python (the Debian package python3-ce-events; the recipes' Python
# packages). The metadata comes from python/pyproject.toml, whose version
# must be the project's. Sets CE_PYTHON_SITE_DIR_USED.
if(NOT CE_INSTALL_PYTHON)
  return()
endif()
set(ce_pyproject ${PROJECT_SOURCE_DIR}/python/pyproject.toml)
file(READ ${ce_pyproject} ce_text)
function(ce_pyproject_value key out_var)
  if(NOT ce_text MATCHES "\n${key} = \"([^\"]*)\"")
    message(FATAL_ERROR "${ce_pyproject}: no ${key}")
  endif()
  set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
ce_pyproject_value(name ce_py_name)
ce_pyproject_value(version ce_py_version)
ce_pyproject_value(description ce_py_summary)
ce_pyproject_value(requires-python ce_py_requires)
if(NOT ce_py_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${ce_pyproject}: version ${ce_py_version}, the project's is ${PROJECT_VERSION}")
endif()
# TOML's `name = "module"`, as entry_points.txt writes it: `name = module`.
if(NOT ce_text MATCHES "\n\\[project.entry-points.pytest11\\]\n([a-z_]+) = \"([a-z_.]+)\"\n")
  message(FATAL_ERROR "${ce_pyproject}: no pytest11 entry point")
endif()
set(ce_py_entry "${CMAKE_MATCH_1} = ${CMAKE_MATCH_2}")

if(CE_PYTHON_SITE_DIR STREQUAL "")
  set(CE_PYTHON_SITE_DIR_USED lib/python3/dist-packages)  # Debian's
else()
  set(CE_PYTHON_SITE_DIR_USED ${CE_PYTHON_SITE_DIR})
endif()
string(REPLACE "-" "_" ce_py_dist ${ce_py_name})
set(ce_dist_info ${PROJECT_BINARY_DIR}/python/${ce_py_dist}-${ce_py_version}.dist-info)
file(REMOVE_RECURSE ${ce_dist_info})
file(WRITE ${ce_dist_info}/METADATA
"Metadata-Version: 2.1
Name: ${ce_py_name}
Version: ${ce_py_version}
Summary: ${ce_py_summary}
License: MIT
Requires-Python: ${ce_py_requires}
")
file(WRITE ${ce_dist_info}/entry_points.txt "[pytest11]\n${ce_py_entry}\n")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/src/ce_events
  DESTINATION ${CE_PYTHON_SITE_DIR_USED} COMPONENT Python
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
install(DIRECTORY ${ce_dist_info} DESTINATION ${CE_PYTHON_SITE_DIR_USED}
  COMPONENT Python)
unset(ce_text)
unset(ce_dist_info)
