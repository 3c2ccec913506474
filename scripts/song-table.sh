#!/usr/bin/env bash
# Grades what each rate rule does to songs: compresses every corpus module
# that -q 3 stores with any Ogg sample (real/ and songs/), and the generated
# songs that show the told rate's two ways of losing (tarvex-make-modules
# rate-cases: hats.xm, bass.xm, eight-bit.xm), at several qualities with each
# rule, has tarvex-cli --verify render the first 30 seconds of the original
# and the output with libopenmpt at 48 kHz and grade them by PEAQ, and sums
# up the bytes and the grades. Prints a Markdown table; with --update-docs
# it also writes it into docs/measurements.md (markers song-table).
#   scripts/song-table.sh [--update-docs] [--rules "RULE..."] [--qualities "Q..."]
set -euo pipefail
cd "$(dirname "$0")/.."

update_docs=0
rules=(lowest-cap22050 nominal highest-open header-or-lower)
qualities=(2 3 4 10)
while (($#)); do
  case "$1" in
    --update-docs) update_docs=1 ;;
    --rules) read -r -a rules <<<"${2:?--rules needs rule names}"; shift ;;
    --qualities) read -r -a qualities <<<"${2:?--qualities needs qualities}"; shift ;;
    *) echo "usage: scripts/song-table.sh [--update-docs] [--rules \"RULE...\"] [--qualities \"Q...\"]" >&2; exit 2 ;;
  esac
  shift
done
((update_docs == 0)) || scripts/docs-table.sh --check docs/measurements.md song-table
command -v jq >/dev/null || { echo "song-table.sh: jq is missing; run scripts/install-deps.sh" >&2; exit 1; }
[ -x build/tarvex-cli ] && [ -x build/tarvex-make-modules ] || scripts/build.sh >/dev/null
corpus="${TARVEX_CORPUS:-../shared/corpus}"
[ -d "$corpus/real" ] || { echo "song-table.sh: no corpus at $corpus" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-song-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The songs: those -q 3 stores with an Ogg sample, and the generated cases.
mkdir -p "$work/probe" "$work/generated"
build/tarvex-cli compress -q 3 --no-sample-grades -d "$work/probe" "$corpus"/real/*.xm "$corpus"/songs/*.xm >/dev/null 2>&1 || true
songs=()
for f in "$corpus"/real/*.xm "$corpus"/songs/*.xm; do
  [ -e "$work/probe/$(basename "$f" .xm).oxm" ] && songs+=("$f")
done
build/tarvex-make-modules rate-cases "$work/generated"
generated=("$work"/generated/*.xm)

declare -A rule_name=(
  [nominal]="header rate (\`--nominal-rate\`)"
  [lowest-cap22050]="lowest played note, at most 22050 Hz"
  [highest-open]="highest played note, low-pass of the lowest"
  [header-or-lower]="header rate, or the highest played note when lower; low-pass of the lowest (default)"
)

table="| Quality | Encoder told | Output bytes | Mean grade, all | real and game songs | hats.xm | bass.xm | eight-bit.xm | Songs below -1 |
| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
for q in "${qualities[@]}"; do
  for rule in "${rules[@]}"; do
    rm -rf "$work/out" && mkdir -p "$work/out"
    build/tarvex-cli compress -q "$q" --rate-rule "$rule" --no-sample-grades --verify --seconds 30 --json \
      -d "$work/out" "${songs[@]}" "${generated[@]}" >"$work/run.json" || true
    row="$(jq -rs --arg q "$q" --arg rule "${rule_name[$rule]:-$rule}" '
      [.[] | select(.song)] as $files
      | def name: .file | split("/") | last;
        def g(n): ([$files[] | select(name == n) | .song.odg] | first) as $x | if $x == null then "-" else ($x * 100 | round / 100 | tostring) end;
        def mean: if length == 0 then 0 else add / length end;
      ([$files[] | .song.odg | select(. != null)]) as $all
      | ([$files[] | select(name | IN("hats.xm", "bass.xm", "eight-bit.xm") | not) | .song.odg | select(. != null)]) as $real
      | ([$files[] | .stored_total + 0] | add) as $bytes
      | "| `-q \($q)` | \($rule) | \($bytes) | \($all | mean * 100 | round / 100) | \($real | mean * 100 | round / 100) | \(g("hats.xm")) | \(g("bass.xm")) | \(g("eight-bit.xm")) | \([$all[] | select(. < -1)] | length) |"
    ' "$work/run.json")"
    table+=$'\n'"$row"
  done
done
table+=$'\n\n'"${#songs[@]} corpus songs that \`-q 3\` stores with an Ogg sample and 3 generated ones; the first 30 s of"
table+=" each rendered by libopenmpt at 48 kHz from the original and from the output and graded by PEAQ"
table+=" (\`tarvex-cli compress --verify\`). Output bytes: the stored sample data (\`stored_total\`)."
printf '%s\n' "$table"
if ((update_docs)); then
  printf '%s\n' "$table" >"$work/table.md"
  scripts/docs-table.sh docs/measurements.md song-table "$work/table.md"
fi
