# SPDX-License-Identifier: MIT
# The Python package as a user installs it: a fresh venv (with the system's
# site packages, for Debian's setuptools and pytest: nothing is fetched),
# `pip install` of a copy of python/, then its pytest suite against this
# build's two libraries and ce-listen.
# cmake -DPYTHON=... -DSOURCE=... -DWORK=... -DEVENTS=... -DRECEIVE=...
#       [-DLISTEN=...] [-DPRELOAD=...] -DGOLDEN=... -P check_python_package.cmake
# PRELOAD: a sanitizer's runtime, preloaded into the suite's Python (not
# into pip's), whose libraries were built with it; CPython's own memory
# at its exit is no leak of theirs.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${SOURCE}/python DESTINATION ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${rc}): ${command}")
  endif()
endfunction()

run(${PYTHON} -m venv --system-site-packages ${WORK}/venv)
run(${WORK}/venv/bin/python -m pip install --quiet --no-index --no-deps
    --no-build-isolation ${WORK}/python)
set(env CE_EVENTS_LIBRARY=${EVENTS} CE_RECEIVE_LIBRARY=${RECEIVE}
        CE_GOLDEN_DIR=${GOLDEN})
if(LISTEN)
  list(APPEND env CE_LISTEN=${LISTEN})
endif()
if(PRELOAD)
  list(APPEND env LD_PRELOAD=${PRELOAD} ASAN_OPTIONS=detect_leaks=0)
endif()
# Run from outside the copy: the installed package is the one imported.
run(${CMAKE_COMMAND} -E chdir ${WORK}
    ${CMAKE_COMMAND} -E env ${env}
    ${WORK}/venv/bin/python -m pytest -p no:cacheprovider -q -rs
    ${WORK}/python/tests)
