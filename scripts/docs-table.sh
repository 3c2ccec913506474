#!/usr/bin/env bash
# Puts a table into a page of the documentation between its markers, in place
# of what stood there: scripts/docs-table.sh PAGE NAME FILE replaces the lines
# of PAGE (docs/measurements.md, say) between "<!-- NAME -->" and
# "<!-- /NAME -->" with FILE's lines. The table is read from the file as it is
# (no escapes taken), and PAGE is written whole or not at all.
# scripts/docs-table.sh --check PAGE NAME only checks that PAGE has the
# markers: the measuring scripts run it before they measure, so that an hour's
# run does not end on a page without them.
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
page="${1:?usage: scripts/docs-table.sh [--check] PAGE NAME [FILE]}"
name="${2:?usage: scripts/docs-table.sh [--check] PAGE NAME [FILE]}"
start="<!-- $name -->" end="<!-- /$name -->"
[ -f "$page" ] && grep -qxF "$start" "$page" && grep -qxF "$end" "$page" || {
  echo "docs-table.sh: $page has no $start ... $end markers" >&2
  exit 1
}
((check)) && exit 0
file="${3:?usage: scripts/docs-table.sh PAGE NAME FILE}"
new="$(mktemp "$page.XXXXXX")"
trap 'rm -f "$new"' EXIT
awk -v start="$start" -v end="$end" -v table="$file" '
  $0 == start { print; while ((getline line < table) > 0) print line; skip = 1; next }
  $0 == end { skip = 0 }
  !skip { print }
' "$page" >"$new"
chmod --reference="$page" "$new"
mv "$new" "$page"
trap - EXIT
echo "$page: $name updated" >&2
