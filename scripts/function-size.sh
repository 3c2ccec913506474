#!/usr/bin/env bash
# Lists the functions of the product code (core/, render/, cli/, window/ and
# their headers; not tests/, bench/ or fuzz/) longer than 80 lines, as
# clang-tidy's readability-function-size counts them (the body from its
# opening to its closing brace, blank lines and comments included), one line
# each: FILE:LINE: NAME: N lines. Exits 1 when there is any, 2 when clang-tidy
# could not read a file.
#   scripts/function-size.sh [BUILD_DIR]
# BUILD_DIR (default build/) holds compile_commands.json; it is configured as
# scripts/build.sh does when it has none (nothing needs building). A table of
# constants may be exempted with
#   // NOLINT(readability-function-size): why it is a table
# on the line of the function's name; code may not.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${1:-build}"
limit=80

command -v run-clang-tidy >/dev/null || {
  echo "function-size.sh: run-clang-tidy is missing (Debian package clang-tidy; scripts/install-deps.sh --test)" >&2
  exit 2
}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DTARVEX_BENCH=ON \
    -DTARVEX_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi

# The checkout's path as a regular expression (any of its characters that
# are special in one escaped).
root_re="$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')"
product="$root_re/(core|render|cli|window)/"
config="{Checks: '-*,readability-function-size', CheckOptions: [{key: readability-function-size.LineThreshold, value: $limit}]}"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
# run-clang-tidy prints each file's findings together, in colour whatever the
# output is; the colour is stripped before reading them.
run-clang-tidy -quiet -p "$build" -j"$(nproc)" -config="$config" -header-filter="^$product" "^$product.*\.cpp\$" \
  2>&1 | sed 's/\x1b\[[0-9;]*m//g' >"$log" || status=$?

# A finding is a warning naming the function followed by a note with its
# length; a header's finding comes once for every file that includes it.
found="$(awk -v root="$root/" '
  / warning: function .* exceeds recommended size\/complexity thresholds \[readability-function-size\]/ {
    split($0, at, ": warning: ")
    where = at[1]
    sub(/:[0-9]+$/, "", where)
    if (index(where, root) == 1) where = substr(where, length(root) + 1)
    name = $0
    sub(/^.*warning: function \047/, "", name)
    sub(/\047 exceeds.*$/, "", name)
    next
  }
  name != "" && / note: [0-9]+ lines including whitespace and comments/ {
    lines = $0
    sub(/^.* note: /, "", lines)
    sub(/ lines.*$/, "", lines)
    print where ": " name ": " lines " lines"
    name = ""
  }
' "$log" | sort -t: -k1,1 -k2,2n -u)"

if grep -q ' error: ' "$log"; then
  grep ' error: ' "$log" | sort -u >&2
  echo "function-size.sh: clang-tidy could not read every file" >&2
  exit 2
fi
if [ -n "$found" ]; then
  echo "$found"
  echo "$(grep -c . <<<"$found") function(s) over $limit lines" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "function-size.sh: run-clang-tidy failed (exit $status)" >&2
  exit 2
fi
echo "No product function over $limit lines"
