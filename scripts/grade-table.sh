#!/usr/bin/env bash
# Compressing to a grade against uniform qualities: over the game songs of
# the corpus (songs/), its real modules that -q 3 stores with an Ogg sample,
# and generated songs (tarvex-make-modules rate-cases and large-song), runs
# -q 3 and -q 6 (each output's whole song graded by compress --verify) and
# --target-snr 20 and --target-nmr -1 (graded the same way) and
# --target-odg -0.5 (graded by its own search), on two workers, and prints
# the bytes, the grades, the renders and the time. With --update-docs it
# writes the tables into docs/measurements.md (markers grade-table).
#   scripts/grade-table.sh [--update-docs] [--target G]
set -euo pipefail
cd "$(dirname "$0")/.."
update_docs=0
target=-0.5
while (($#)); do
  case "$1" in
    --update-docs) update_docs=1 ;;
    --target) target="${2:?--target needs a grade}"; shift ;;
    *) echo "usage: scripts/grade-table.sh [--update-docs] [--target G]" >&2; exit 2 ;;
  esac
  shift
done
((update_docs == 0)) || scripts/docs-table.sh --check docs/measurements.md grade-table
command -v jq >/dev/null || { echo "grade-table.sh: jq is missing; run scripts/install-deps.sh" >&2; exit 1; }
[ -x build/tarvex-cli ] && [ -x build/tarvex-make-modules ] || scripts/build.sh >/dev/null
corpus="${TARVEX_CORPUS:-../shared/corpus}"
[ -d "$corpus/songs" ] || { echo "grade-table.sh: no corpus at $corpus" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-grade-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cli=build/tarvex-cli

mkdir -p "$work/probe" "$work/generated"
$cli compress -q 3 --no-sample-grades -d "$work/probe" "$corpus"/real/*.xm >/dev/null 2>&1 || true
songs=("$corpus"/songs/*.xm)
for f in "$corpus"/real/*.xm; do [ -e "$work/probe/$(basename "$f" .xm).oxm" ] && songs+=("$f"); done
build/tarvex-make-modules rate-cases "$work/generated"
build/tarvex-make-modules large-song "$work/generated/large-song.xm"
songs+=("$work"/generated/*.xm)

run() {  # run NAME OPTIONS...: the JSON of a batch into $work/NAME.json, its wall time into $work/NAME.time
  local name=$1; shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  local start end
  start=$(date +%s.%N)
  $cli compress "$@" --no-sample-grades -j 2 --json -d "$work/out" "${songs[@]}" >"$work/$name.json" || true
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }' >"$work/$name.time"
}
run q3 -q 3 --verify
run q6 -q 6 --verify
run snr --target-snr 20 --verify
run nmr --target-nmr -1 --verify
run target --target-odg "$target"

jq -s '[.[] | select(.file) | {key: (.file | split("/") | last), value: {bytes: .stored_total, odg: (.song.odg // .grade.odg // 0.2), raw: .raw_total, grade: .grade}}] | from_entries' "$work/q3.json" >"$work/q3.map"
for name in q6 snr nmr; do
  jq -s '[.[] | select(.file) | {key: (.file | split("/") | last), value: {bytes: .stored_total, odg: (.song.odg // 0.2)}}] | from_entries' "$work/$name.json" >"$work/$name.map"
done
jq -s '[.[] | select(.file) | {key: (.file | split("/") | last), value: {bytes: .stored_total, odg: (if .grade.graded_seconds > 0 then .grade.odg else 0.2 end), reached: .grade.grade_reached, q10: .grade.q10_odg, renders: .grade.renders, encodes: .grade.encodes, samples: .sample_count, seconds: .grade.graded_seconds}}] | from_entries' "$work/target.json" >"$work/target.map"

table="$(jq -rn --slurpfile q3 "$work/q3.map" --slurpfile q6 "$work/q6.map" --slurpfile t "$work/target.map" \
  --slurpfile snr "$work/snr.map" --slurpfile nmr "$work/nmr.map" \
  --arg target "$target" --arg t3 "$(cat "$work/q3.time")" --arg t6 "$(cat "$work/q6.time")" --arg tt "$(cat "$work/target.time")" \
  --arg ts "$(cat "$work/snr.time")" --arg tn "$(cat "$work/nmr.time")" '
  ($q3[0]) as $a | ($q6[0]) as $b | ($t[0]) as $c | ($snr[0]) as $s | ($nmr[0]) as $n
  | ($c | keys) as $names
  | [$names[] | select($c[.].reached)] as $reachable
  | def sum(f): map(f) | add // 0;
    def pct(x): (x * 100 | round / 100 | tostring);
    def r2: . * 100 | round / 100;
  ($reachable | sum($c[.].bytes)) as $tb | ($reachable | sum($a[.].bytes)) as $ab | ($reachable | sum($b[.].bytes)) as $bb
  | ($names | sum($c[.].seconds)) as $songSeconds
  | "| Setting | Bytes, reachable songs | x uniform -q 6 | x uniform -q 3 | Songs at or above \($target) | Median grade | Renders a module | Wall time, 2 workers |",
    "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
    "| `-q 3` | \($ab) | \(pct($ab / $bb)) | 1 | \([$names[] | select($a[.].odg >= ($target | tonumber))] | length) of \($names | length) | \([$names[] | $a[.].odg] | sort | .[length / 2 | floor] | r2) | 2 | \($t3 | tonumber | r2) s (with --verify) |",
    "| `-q 6` | \($bb) | 1 | \(pct($bb / $ab)) | \([$names[] | select($b[.].odg >= ($target | tonumber))] | length) of \($names | length) | \([$names[] | $b[.].odg] | sort | .[length / 2 | floor] | r2) | 2 | \($t6 | tonumber | r2) s (with --verify) |",
    "| `--target-snr 20` | \($reachable | sum($s[.].bytes)) | \(pct(($reachable | sum($s[.].bytes)) / $bb)) | \(pct(($reachable | sum($s[.].bytes)) / $ab)) | \([$names[] | select($s[.].odg >= ($target | tonumber))] | length) of \($names | length) | \([$names[] | $s[.].odg] | sort | .[length / 2 | floor] | r2) | 2 | \($ts | tonumber | r2) s (with --verify) |",
    "| `--target-nmr -1` | \($reachable | sum($n[.].bytes)) | \(pct(($reachable | sum($n[.].bytes)) / $bb)) | \(pct(($reachable | sum($n[.].bytes)) / $ab)) | \([$names[] | select($n[.].odg >= ($target | tonumber))] | length) of \($names | length) | \([$names[] | $n[.].odg] | sort | .[length / 2 | floor] | r2) | 2 | \($tn | tonumber | r2) s (with --verify) |",
    "| `--target-odg \($target)` | \($tb) | \(pct($tb / $bb)) | \(pct($tb / $ab)) | \([$names[] | select($c[.].odg >= ($target | tonumber))] | length) of \($names | length) | \([$names[] | $c[.].odg] | sort | .[length / 2 | floor] | r2) | \(($names | sum($c[.].renders)) / ($names | length) | r2) | \($tt | tonumber | r2) s |",
    "",
    "Encodes per sample: \(($names | sum($c[.].encodes)) / ($names | sum($c[.].samples)) | r2); \($tt | tonumber / ($songSeconds / 60) | r2) s of wall time per minute of song graded (\($songSeconds / 60 | r2) minutes over \($names | length) songs).",
    "",
    "| Song | -q 3: bytes, grade | -q 6: bytes, grade | --target-odg: bytes, grade, renders |",
    "| --- | ---: | ---: | ---: |",
    ($names[] | "| \(.)\(if $c[.].reached then "" else " (misses \($target) at q10: \($c[.].q10 | r2))" end) | \($a[.].bytes), \($a[.].odg | r2) | \($b[.].bytes), \($b[.].odg | r2) | \($c[.].bytes), \($c[.].odg | r2), \($c[.].renders) |")
  ')"
printf '%s\n' "$table"
if ((update_docs)); then
  printf '%s\n' "$table" >"$work/table.md"
  scripts/docs-table.sh docs/measurements.md grade-table "$work/table.md"
fi
