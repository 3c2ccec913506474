#!/usr/bin/env bash
# How far Tarvex's PEAQ (core/measure/Peaq.h, through tarvex-peaq-grade) agrees
# with another implementation of the basic version of ITU-R BS.1387-1 (the
# judge: a program printing the ODG of `JUDGE REFERENCE.wav TEST.wav`).
#   scripts/peaq-agreement.sh [--update-docs] [JUDGE]
# JUDGE defaults to $PEAQ_JUDGE. The pairs, all 48 kHz, 30 s at most:
#   - the songs of the corpus (songs/ and real/, from $TARVEX_CORPUS, default
#     ../shared/corpus) against themselves compressed by tarvex-cli at
#     several qualities, both rendered by openmpt123;
#   - synthetic cases made by sox from a few of those renders and a pink noise:
#     identical, white noise added at 6 levels, low-pass at 4 cut-offs, 1 dB
#     less gain, 10 ms dropped, pre-echo before clicks.
# Prints every pair's two grades and their difference, then the share within
# ±0.1 and the largest difference; with --update-docs it writes the summary
# table into docs/measurements.md (markers peaq-agreement).
set -euo pipefail
cd "$(dirname "$0")/.."

update_docs=0
if [ "${1:-}" = "--update-docs" ]; then
  update_docs=1
  shift
fi
judge="${1:-${PEAQ_JUDGE:-}}"
[ -n "$judge" ] && [ -x "$judge" ] || {
  echo "usage: scripts/peaq-agreement.sh [--update-docs] JUDGE (or PEAQ_JUDGE=JUDGE)" >&2
  exit 2
}
((update_docs == 0)) || scripts/docs-table.sh --check docs/measurements.md peaq-agreement
for tool in sox openmpt123; do
  command -v "$tool" >/dev/null || { echo "peaq-agreement.sh: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
[ -x build/tarvex-cli ] && [ -x build/tarvex-peaq-grade ] || scripts/build.sh >/dev/null
corpus="${TARVEX_CORPUS:-../shared/corpus}"
[ -d "$corpus/songs" ] && [ -d "$corpus/real" ] || { echo "peaq-agreement.sh: no corpus at $corpus" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-peaq-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# 48 kHz 16-bit stereo, the first 30 s.
render() {
  cp "$1" "$work/r.${1##*.}"
  openmpt123 --batch --quiet --render --samplerate 48000 --no-float --dither 0 --end-time 30 --force \
    "$work/r.${1##*.}" >/dev/null 2>&1
  mv "$work/r.${1##*.}.wav" "$2"
}

pairs=()  # "name|reference|test"
bases=()
for module in "$corpus"/songs/*.xm "$corpus"/real/*.xm; do
  name="$(basename "$module" .xm)"
  render "$module" "$work/$name.wav"
  # A silent render grades nothing.
  [ "$(sox "$work/$name.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')" != "0.000000" ] || continue
  case "$module" in
    */songs/*) qualities=(0 2 5) ;;
    *) qualities=(0 4) ;;
  esac
  for q in "${qualities[@]}"; do
    if build/tarvex-cli compress -q "$q" "$module" -o "$work/$name.q$q.oxm" >/dev/null 2>&1; then
      render "$work/$name.q$q.oxm" "$work/$name.q$q.wav"
      # Modules whose samples stay as they are (too short to gain) play
      # the same: the identical cases below stand for them.
      cmp -s "$work/$name.wav" "$work/$name.q$q.wav" ||
        pairs+=("$name -q $q|$work/$name.wav|$work/$name.q$q.wav")
    fi
  done
  case "$name" in game_rili_jeu1 | game_bomberclone_zb-tnt | ompt_finetune) bases+=("$work/$name.wav") ;; esac
done
# Pink noise up to 16 kHz (the judge grades nothing that fills the band above
# 21.6 kHz, which its bandwidth MOVs take as the noise floor).
sox -R -n -r 48000 -b 16 -c 2 "$work/pink.wav" synth 20 pinknoise vol 0.25 sinc -16000
bases+=("$work/pink.wav")

# Clicks for the pre-echo case: a short burst every half second over silence;
# the test smears each click's energy 20 ms before it.
sox -R -n -r 48000 -b 16 -c 2 "$work/click1.wav" synth 0.005 whitenoise vol 0.8 pad 0 0.495
sox "$work/click1.wav" "$work/clicks.wav" repeat 19
sox -R -n -r 48000 -b 16 -c 2 "$work/echo1.wav" synth 0.02 whitenoise vol 0.02 : synth 0.005 whitenoise vol 0.8 pad 0 0.475
sox -R -n -r 48000 -b 16 -c 2 "$work/silence.wav" trim 0 0.02
sox "$work/silence.wav" "$work/echo1.wav" "$work/echo1b.wav"
sox "$work/echo1b.wav" "$work/echo.wav" repeat 19 trim 0.02
pairs+=("clicks, pre-echo|$work/clicks.wav|$work/echo.wav")

for base in "${bases[@]}"; do
  b="$(basename "$base" .wav)"
  seconds="$(soxi -D "$base")"
  pairs+=("$b identical|$base|$base")
  for level in 0.0001 0.0003 0.001 0.003 0.006 0.01; do
    sox -R -n -r 48000 -b 16 -c 2 "$work/noise.wav" synth "$seconds" whitenoise vol "$level"
    sox -m -v 1 "$base" -v 1 "$work/noise.wav" "$work/$b.noise$level.wav" trim 0 "$seconds"
    pairs+=("$b + white noise $level|$base|$work/$b.noise$level.wav")
  done
  for cut in 3000 6000 10000 15000; do
    sox "$base" "$work/$b.lp$cut.wav" sinc -"$cut"
    pairs+=("$b low-pass $cut Hz|$base|$work/$b.lp$cut.wav")
  done
  sox "$base" "$work/$b.gain.wav" vol -1dB
  pairs+=("$b 1 dB quieter|$base|$work/$b.gain.wav")
  # 10 ms dropped at 5 s, the rest moved up; silence at the end keeps the length.
  sox "$base" "$work/head.wav" trim 0 5
  sox "$base" "$work/tail.wav" trim 5.01
  sox "$work/head.wav" "$work/tail.wav" "$work/$b.drop.wav" pad 0 0.01
  pairs+=("$b 10 ms dropped|$base|$work/$b.drop.wav")
done

printf '%-48s %8s %8s %8s\n' pair judge tarvex diff
results="$work/results.txt"
: >"$results"
skipped=0
for pair in "${pairs[@]}"; do
  IFS='|' read -r name ref test <<<"$pair"
  j="$("$judge" "$ref" "$test")"
  t="$(build/tarvex-peaq-grade "$ref" "$test")"
  # The judge gives no number (nan) where no frame has a reference
  # bandwidth above 8.1 kHz (its bandwidth averages divide by zero).
  if ! [[ "$j" =~ ^-?[0-9.]+$ ]]; then
    printf '%-48s %8s %8s %8s\n' "$name" "-" "$t" "(judge: $j)"
    skipped=$((skipped + 1))
    continue
  fi
  d="$(awk -v j="$j" -v t="$t" 'BEGIN { printf "%+.3f", t - j }')"
  printf '%-48s %8s %8s %8s\n' "$name" "$j" "$t" "$d"
  printf '%s|%s|%s|%s\n' "$name" "$j" "$t" "$d" >>"$results"
done

summary="$(awk -F'|' '
  { n++; d = $4 + 0; if (d < 0) d = -d; if (d <= 0.1) within++; if (d <= 0.25) near++; if (d > worst) { worst = d; which = $1 } }
  END {
    printf "| Pairs | Within ±0.1 | Within ±0.25 | Largest difference |\n| ---: | ---: | ---: | --- |\n"
    printf "| %d | %d (%.0f%%) | %d (%.0f%%) | %.3f (%s) |\n", n, within, 100 * within / n, near, 100 * near / n, worst, which
  }' "$results")"
echo
echo "$summary"
echo "Pairs the judge could not grade: $skipped"

if ((update_docs)); then
  echo "$summary" >"$work/table.md"
  scripts/docs-table.sh docs/measurements.md peaq-agreement "$work/table.md"
fi
