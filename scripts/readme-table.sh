#!/usr/bin/env bash
# Puts a table into README.md between its markers, in place of what stood
# there: scripts/readme-table.sh NAME FILE replaces the lines between
# "<!-- NAME -->" and "<!-- /NAME -->" with FILE's lines. The table is read
# from the file as it is (no escapes taken), and README.md is written whole
# or not at all.
set -euo pipefail
cd "$(dirname "$0")/.."
name="$1" file="$2"
start="<!-- $name -->" end="<!-- /$name -->"
grep -qxF "$start" README.md && grep -qxF "$end" README.md || {
  echo "readme-table.sh: README.md has no $start ... $end markers" >&2
  exit 1
}
new="$(mktemp README.md.XXXXXX)"
trap 'rm -f "$new"' EXIT
awk -v start="$start" -v end="$end" -v table="$file" '
  $0 == start { print; while ((getline line < table) > 0) print line; skip = 1; next }
  $0 == end { skip = 0 }
  !skip { print }
' README.md >"$new"
chmod --reference=README.md "$new"
mv "$new" README.md
trap - EXIT
echo "README.md: $name updated" >&2
