#!/usr/bin/env bash
# Measures which installed players play Tarvex's OXM files: generates small
# songs, compresses them with tarvex-cli, renders the XM and the OXM with each
# player and compares the two renders. Prints a Markdown table; with
# --update-readme it also writes the table into README.md.
#   scripts/players.sh [--update-readme] [--keep DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

update_readme=0
keep=""
while (($#)); do
  case "$1" in
    --update-readme) update_readme=1 ;;
    --keep) keep="${2:?--keep needs a folder}"; shift ;;
    *) echo "usage: scripts/players.sh [--update-readme] [--keep DIR]" >&2; exit 2 ;;
  esac
  shift
done

for tool in openmpt123 xmp oggenc dpkg-query; do
  command -v "$tool" >/dev/null || { echo "players.sh: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
if [ ! -x build/tarvex-cli ] || [ ! -x build/tarvex-make-modules ] || [ ! -x build/tarvex-render-compare ]; then
  scripts/build.sh >/dev/null
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-players-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The songs (tests/make_modules.cpp) and the column each one stands for.
cases=(all-ogg mixed many-samples tiny)
declare -A title=(
  [all-ogg]="all-Ogg OXM"
  [mixed]="mixed Ogg and delta samples"
  [many-samples]="more than 16 samples in an instrument"
  [tiny]="samples of 1–7 bytes"
)

# Every player renders with the same settings: 44.1 kHz, mono, 16-bit, linear
# interpolation, no dither, at most 30 seconds. Neither sets its exit status
# when a module fails to load, so the render fails when the log says so; the
# last line of the log is then the player's message.
rate=44100
render_openmpt() {  # IN OUT LOG
  openmpt123 --render --output-type wav --force --no-progress --no-meters --samplerate "$rate" --channels 1 \
    --no-float --dither 0 --filter 2 --end-time 30 -- "$1" >"$3" 2>&1 || return 1
  if grep -q "^errors\? \(loading\|playing\) " "$3"; then
    grep "^errors\? \(loading\|playing\) " "$3" | tail -1 >>"$3"
    return 1
  fi
  mv "$1.wav" "$2"
}
render_xmp() {  # IN OUT LOG
  xmp --norc --nocmd -f "$rate" -m -i linear -t 30 -d wav -o "$2" -- "$1" >"$3" 2>&1 || return 1
  ! grep -q "^xmp: " "$3"
}
# The player's message without the file's path.
message() {  # LOG
  tail -1 "$1" | sed "s|$work/||g"
}

openmpt_version="$(openmpt123 --short-version 2>/dev/null | cut -d' ' -f1)"
libopenmpt_version="$(dpkg-query -W -f='${Version}' libopenmpt0 2>/dev/null || echo "?")"
xmp_version="$(xmp --version 2>/dev/null | grep -o '[0-9][0-9.]*' | head -1)"
libxmp_version="$(dpkg-query -W -f='${Version}' libxmp4 2>/dev/null || echo "?")"
players=(openmpt xmp)
declare -A label=(
  [openmpt]="openmpt123 $openmpt_version (libopenmpt $libopenmpt_version)"
  [xmp]="xmp $xmp_version (libxmp $libxmp_version)"
)

build/tarvex-make-modules players "$work"

# Checks that Tarvex wrote the OXM the column is about, so that a wrong shape
# is reported as Tarvex's fault and not the player's.
shape_ok() {  # CASE
  local json ogg delta
  json="$(build/tarvex-cli info --json "$work/$1.oxm")"
  ogg="$(grep -o '"form":"ogg"' <<<"$json" | wc -l)"
  delta="$(grep -o '"form":"delta"' <<<"$json" | wc -l)"
  case "$1" in
    all-ogg) ((ogg > 0 && delta == 0)) ;;
    mixed | tiny) ((ogg > 0 && delta > 0)) ;;
    many-samples) ((ogg > 16)) ;;
  esac
}

declare -A cell
notes=()
for c in "${cases[@]}"; do
  build/tarvex-cli compress -q 3 "$work/$c.xm" -o "$work/$c.oxm" >"$work/$c.compress.log"
  if ! shape_ok "$c"; then
    echo "players.sh: Tarvex did not write the OXM that '${title[$c]}' needs:" >&2
    build/tarvex-cli info "$work/$c.oxm" >&2
    exit 1
  fi
  for p in "${players[@]}"; do
    if ! "render_$p" "$work/$c.xm" "$work/$c.xm.$p.wav" "$work/$c.xm.$p.log"; then
      cell[$p,$c]="refuses the XM too"
      notes+=("${label[$p]}, ${title[$c]}: refuses the original XM as well: $(message "$work/$c.xm.$p.log")")
      continue
    fi
    if ! "render_$p" "$work/$c.oxm" "$work/$c.oxm.$p.wav" "$work/$c.oxm.$p.log"; then
      cell[$p,$c]="refuses"
      notes+=("${label[$p]}, ${title[$c]}: plays the XM, refuses the OXM: $(message "$work/$c.oxm.$p.log")")
      continue
    fi
    status=0
    figures="$(build/tarvex-render-compare "$work/$c.xm.$p.wav" "$work/$c.oxm.$p.wav")" || status=$?
    ((status <= 1)) || exit 1
    worst="$(sed -n 's/.*worst of [0-9]* windows: SNR \([-0-9.]*\) dB.*/\1/p' <<<"$figures")"
    cell[$p,$c]="$([ "$status" -eq 0 ] && echo plays || echo misplays) ($worst dB)"
    notes+=("${label[$p]}, ${title[$c]}: ${figures%; *}")
  done
done
if [ -n "$keep" ]; then mkdir -p "$keep" && cp "$work"/* "$keep"/; fi

table() {
  local header="| Player |" rule="| --- |" row
  for c in "${cases[@]}"; do header+=" ${title[$c]} |"; rule+=" --- |"; done
  echo "$header"
  echo "$rule"
  for p in "${players[@]}"; do
    row="| ${label[$p]} |"
    for c in "${cases[@]}"; do row+=" ${cell[$p,$c]} |"; done
    echo "$row"
  done
  echo
  echo "Each song is rendered from the XM and from the OXM by the same player; the figure in a cell is the"
  echo "signal-to-noise ratio of the OXM render against the XM render in its worst quarter second. A player"
  echo "plays an OXM when that ratio, and the one over the whole song, are at least 10 dB and the level stays"
  echo "within 1.5 dB; Ogg Vorbis at quality 3 gives about 30 dB."
  echo
  for n in "${notes[@]}"; do echo "- $n"; done
}

table | tee "$work/table.md"

if ((update_readme)); then
  start='<!-- players-table -->'
  end='<!-- /players-table -->'
  grep -qF "$start" README.md && grep -qF "$end" README.md || {
    echo "players.sh: README.md has no $start ... $end markers" >&2
    exit 1
  }
  awk -v start="$start" -v end="$end" -v table="$work/table.md" '
    $0 == start { print; while ((getline line < table) > 0) print line; skip = 1; next }
    $0 == end { skip = 0 }
    !skip { print }
  ' README.md >"$work/README.md"
  cp "$work/README.md" README.md
  echo "players.sh: README.md updated" >&2
fi
