#!/usr/bin/env bash
# How far the per-sample grades predict the song's grade: compresses every
# corpus module that -q 3 stores with any Ogg sample (real/ and songs/) and
# the generated rate cases at several qualities, with each sample's
# bitstream graded by PEAQ as the song plays it (the rows' grade) and the
# song's first 30 seconds rendered by libopenmpt and graded against the
# original (--verify). Prints a Markdown table: per quality, the rank
# correlation (Spearman) of the song's grade with its worst sample's grade
# and with the sample grades' mean weighted by notes played, and how often
# "every sample at least -0.5" and "the song at least -0.5" agree. With
# --update-docs it also writes the table into docs/measurements.md (markers
# sample-grade-agreement).
#   scripts/sample-grade-agreement.sh [--update-docs] [--qualities "Q..."]
set -euo pipefail
cd "$(dirname "$0")/.."
qualities=(0 3 6)
update_docs=0
while (($#)); do
  case "$1" in
    --update-docs) update_docs=1 ;;
    --qualities) read -r -a qualities <<<"${2:?--qualities needs qualities}"; shift ;;
    *) echo "usage: scripts/sample-grade-agreement.sh [--update-docs] [--qualities \"Q...\"]" >&2; exit 2 ;;
  esac
  shift
done
((update_docs == 0)) || scripts/docs-table.sh --check docs/measurements.md sample-grade-agreement
[ -x build/tarvex-cli ] && [ -x build/tarvex-make-modules ] || scripts/build.sh >/dev/null
corpus="${TARVEX_CORPUS:-../shared/corpus}"
[ -d "$corpus/real" ] || { echo "sample-grade-agreement.sh: no corpus at $corpus" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-agree-XXXXXX")"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/probe" "$work/generated"
build/tarvex-cli compress -q 3 --no-sample-grades -d "$work/probe" "$corpus"/real/*.xm "$corpus"/songs/*.xm >/dev/null 2>&1 || true
songs=()
for f in "$corpus"/real/*.xm "$corpus"/songs/*.xm; do
  [ -e "$work/probe/$(basename "$f" .xm).oxm" ] && songs+=("$f")
done
build/tarvex-make-modules rate-cases "$work/generated"
songs+=("$work"/generated/*.xm)

for q in "${qualities[@]}"; do
  rm -rf "$work/out" && mkdir -p "$work/out"
  build/tarvex-cli compress -q "$q" --verify --seconds 30 --json -d "$work/out" "${songs[@]}" >"$work/q$q.json" || true
done

python3 - "$work" "${qualities[@]}" >"$work/table.md" <<'PY'
import json, sys
work, qualities = sys.argv[1], sys.argv[2:]

def ranks(xs):
    order = sorted(range(len(xs)), key=lambda i: xs[i])
    r = [0.0] * len(xs)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and xs[order[j + 1]] == xs[order[i]]:
            j += 1
        for k in range(i, j + 1):
            r[order[k]] = (i + j) / 2 + 1
        i = j + 1
    return r

def spearman(a, b):
    ra, rb = ranks(a), ranks(b)
    n = len(a)
    ma, mb = sum(ra) / n, sum(rb) / n
    cov = sum((x - ma) * (y - mb) for x, y in zip(ra, rb))
    va = sum((x - ma) ** 2 for x in ra) ** 0.5
    vb = sum((y - mb) ** 2 for y in rb) ** 0.5
    return cov / (va * vb) if va and vb else float("nan")

print("| Quality | Songs | Spearman: song and worst sample | Spearman: song and mean sample (by notes) "
      "| Every sample >= -0.5: song >= -0.5 | A sample < -0.5: song < -0.5 |")
print("| ---: | ---: | ---: | ---: | ---: | ---: |")
for q in qualities:
    song, worst, mean = [], [], []
    both_pass = all_pass = both_fail = any_fail = 0
    for line in open(f"{work}/q{q}.json"):
        f = json.loads(line)
        if not f.get("song") or f["song"].get("odg") is None:
            continue
        rows = [s for s in f["samples"] if s.get("stored") == "ogg" and s.get("odg") is not None
                and s.get("played", {}).get("notes", 0) > 0]
        if not rows:
            continue
        g = f["song"]["odg"]
        w = min(s["odg"] for s in rows)
        notes = sum(s["played"]["notes"] for s in rows)
        m = sum(s["odg"] * s["played"]["notes"] for s in rows) / notes
        song.append(g); worst.append(w); mean.append(m)
        if w >= -0.5:
            all_pass += 1; both_pass += g >= -0.5
        else:
            any_fail += 1; both_fail += g < -0.5
    print(f"| {q} | {len(song)} | {spearman(song, worst):.2f} | {spearman(song, mean):.2f} "
          f"| {both_pass} of {all_pass} | {both_fail} of {any_fail} |")
PY
cat "$work/table.md"
((update_docs == 0)) || scripts/docs-table.sh docs/measurements.md sample-grade-agreement "$work/table.md"
