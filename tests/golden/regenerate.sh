#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes every expected file in tests/golden/listen/ afresh from every
# datagram in tests/golden/datagrams/, through the built ce-listen; review
# the diff (git diff tests/golden) before committing it.
#   tests/golden/regenerate.sh [BUILD_DIR]   (default build/default)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/default}
test=$build/tests/listen_golden_test
if [ ! -x "$test" ]; then
  echo "regenerate.sh: no $test: build first (cmake --build --preset default)" >&2
  exit 1
fi
CE_GOLDEN_REGENERATE=1 "$test" --gtest_filter='CeListenGolden.EachDatagram*'
echo "regenerate.sh: written; see git status tests/golden" >&2
