#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every shell block of README.md (a fence opened with ```sh) in order,
# as written, with bash -e in a fresh copy of the sources, one shell per
# block, each block in the state the blocks before it left; a block that
# fails fails the run. The README's source says what this is to do besides,
# in an HTML comment on the line just before a fence:
#
#   <!-- readme-test: skip REASON -->   before a ```sh block that cannot run
#                                       here: listed as skipped, with REASON
#   <!-- readme-test: lock -->          before a ```sh block that sends to
#                                       port 52032: run holding the port's
#                                       lock, as the tests hold it
#   <!-- readme-test: output -->        before a plain ``` block: what the sh
#                                       block above prints (stdout and stderr
#                                       together), line for line, once the
#                                       times in both are made TIME, and
#                                       the MQTT payload's ids ID
#
#   run_readme.sh SOURCE_DIR WORK_DIR [FIRST_LINE]
#
# FIRST_LINE, when given, skips the blocks above that line of the README
# (for working on one block; a block may need what those before it made).
set -euo pipefail

src=$(cd "$1" && pwd)
work=$2
first=${3:-0}
rm -rf "$work"
mkdir -p "$work/blocks" "$work/home"
work=$(cd "$work" && pwd)

# A fresh copy of the sources: what git holds, no build trees, as a
# clone would be.
copy=$work/src
mkdir "$copy"
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
   while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
   tar --null -T - -cf -) | tar -C "$copy" -xf -
# A git repository, as a clone is: the recipes' tests copy what git holds.
(cd "$copy" && git init -q && git add -A)

# Each block as a file: N.sh (a shell block, N its fence's line), N.skip
# (its reason), N.expect (the output shown below it).
awk -v dir="$work/blocks" '
  function marker(line) {
    if (line ~ /^<!-- readme-test: skip /) {
      sub(/^<!-- readme-test: skip /, "", line); sub(/ *-->$/, "", line)
      return "skip " line
    }
    if (line ~ /^<!-- readme-test: output -->$/) return "output"
    if (line ~ /^<!-- readme-test: lock -->$/) return "lock"
    return ""
  }
  !in_block && /^```/ {
    in_block = 1; kind = substr($0, 4); start = NR; mark = marker(prev)
    if (kind == "sh") {
      last_sh = start; file = dir "/" start ".sh"
      if (mark ~ /^skip /) print substr(mark, 6) > (dir "/" start ".skip")
      if (mark == "lock") printf "" > (dir "/" start ".lock")
    } else if (mark == "output" && last_sh) {
      file = dir "/" last_sh ".expect"
    } else {
      file = ""
    }
    if (file != "") printf "" > file
    prev = $0; next
  }
  in_block && /^```$/ { in_block = 0; if (file != "") close(file); prev = $0; next }
  in_block { if (file != "") print >> file; prev = $0; next }
  { prev = $0 }
  END { if (in_block) { print "README.md: a block opened on line " start " is not closed" > "/dev/stderr"; exit 1 } }
' "$copy/README.md"

# Times as the tools print them (RFC 3339, any fraction, Z or an offset);
# a wait for the port's lock, which depends on who else runs.
normalise() {
  sed -E -e '/^(demo: )?waiting (up to [0-9]+ s )?for .*\.lock: /d' \
    -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})/TIME/g' \
    -e 's/"(device|run)": "[0-9a-f]{32}"/"\1": "ID"/g' "$1"
}

lock=/tmp/ce-events-port-52032.lock

export HOME=$work/home
export LC_ALL=C  # the order of ls and sort, the messages of the tools
# The installed names of the programs (ce-listen, ce-send) are the build
# tree's, once a block has built it.
export PATH=$copy/build/default/bin:$PATH
failed=0 ran=0 skipped=0
for block in $(ls "$work/blocks"/*.sh | sort -t/ -k1 -V); do
  line=$(basename "$block" .sh)
  [ "$line" -ge "$first" ] || continue
  if [ -f "$work/blocks/$line.skip" ]; then
    echo "README.md:$line: skipped: $(cat "$work/blocks/$line.skip")"
    skipped=$((skipped + 1))
    continue
  fi
  echo "README.md:$line: running"
  sed 's/^/    /' "$block"
  out=$work/blocks/$line.out
  status=0
  # The block's own background jobs are waited for, so that what they
  # print at their end (ce-listen's summary) is in its output.
  (
    cd "$copy"
    if [ -f "$work/blocks/$line.lock" ]; then
      exec 9>>"$lock"
      if ! flock -n 9; then
        echo "waiting for $lock: another test run is using port 52032" >&2
        flock 9
      fi
    fi
    # timeout runs the block in a process group of its own: what the block
    # started and left behind (a broker, after a command that failed) ends
    # with it.
    timeout --kill-after=10 900 bash -e -c "$(cat "$block")
wait" &
    group=$!
    code=0
    wait "$group" || code=$?
    kill -TERM -- "-$group" 2>/dev/null || true
    exit "$code"
  ) >"$out" 2>&1 </dev/null || status=$?
  ran=$((ran + 1))
  if [ "$status" -ne 0 ]; then
    echo "README.md:$line: FAILED with exit $status; its output:"
    sed 's/^/  | /' "$out"
    failed=$((failed + 1))
    continue
  fi
  if [ -f "$work/blocks/$line.expect" ]; then
    if ! diff -u <(normalise "$work/blocks/$line.expect") <(normalise "$out") \
         >"$work/blocks/$line.diff"; then
      echo "README.md:$line: its output is not what the README shows (- shown, + printed):"
      sed 's/^/  | /' "$work/blocks/$line.diff"
      failed=$((failed + 1))
      continue
    fi
    echo "README.md:$line: output as shown"
  fi
done
echo "README.md: $ran blocks run, $skipped skipped, $failed failed"
[ "$failed" -eq 0 ]
