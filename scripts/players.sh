#!/usr/bin/env bash
# Measures which installed players play Tarvex's OXM files: generates small
# songs, compresses each at several settings with tarvex-cli, renders the XM
# and each output with each player and compares the renders. The players are
# openmpt123, xmp with Debian's libxmp, where ../shared/players holds its
# source (TARVEX_PLAYERS names another folder) xmp with libxmp 4.7.1 built in
# a temporary folder, and through small renderers of Tarvex's own
# (tarvex-modplug-render, tarvex-dumb-render) libmodplug, libopenmpt's library
# of libmodplug's interface and DUMB; a player whose renderer or library is
# missing is left out, saying so. Prints a Markdown table; with
# --update-docs it also writes the table into docs/players.md.
#   scripts/players.sh [--update-docs] [--keep DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

update_docs=0
keep=""
while (($#)); do
  case "$1" in
    --update-docs) update_docs=1 ;;
    --keep) keep="${2:?--keep needs a folder}"; shift ;;
    *) echo "usage: scripts/players.sh [--update-docs] [--keep DIR]" >&2; exit 2 ;;
  esac
  shift
done

((update_docs == 0)) || scripts/docs-table.sh --check docs/players.md players-table
for tool in openmpt123 xmp oggenc dpkg-query; do
  command -v "$tool" >/dev/null || { echo "players.sh: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
if [ ! -x build/tarvex-cli ] || [ ! -x build/tarvex-make-modules ] || [ ! -x build/tarvex-render-compare ]; then
  scripts/build.sh >/dev/null
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-players-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The songs (tests/make_modules.cpp) and the row each one stands for.
cases=(all-ogg mixed many-samples tiny adpcm wide cut xm102)
declare -A title=(
  [all-ogg]="all samples shrink"
  [mixed]="short samples that stay deltas beside Ogg ones"
  [many-samples]="more than 16 samples in an instrument"
  [tiny]="samples of 1–7 bytes"
  [adpcm]="ADPCM samples beside Ogg ones"
  [wide]="44.6 kHz samples told their header's rate (wide residue ranges below q0)"
  [cut]="the file ends inside the last instrument's header"
  [xm102]="an XM 1.02 module"
)
# Options a song adds to every setting: the 44.6 kHz tones keep their
# header's rate, at which the encoder writes the wide ranges (the song's own
# rate rule tells it at most 22050 Hz, where it writes none).
declare -A case_options=([wide]="--nominal-rate")
# The settings, one column each.
settings=("-q 3" "--target-snr 15" "--target-snr 15 --allow-wide-residues" "--for-libxmp-4.5 -q 3"
          "--players libmodplug,dumb -q 3")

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
render_xmp47() {  # IN OUT LOG
  LD_LIBRARY_PATH="$libxmp47" render_xmp "$@"
}
render_modplug() {  # IN OUT LOG
  build/tarvex-modplug-render libmodplug.so.1 "$1" "$2" 30 >"$3" 2>&1
}
render_openmpt_modplug() {  # IN OUT LOG
  build/tarvex-modplug-render libopenmpt_modplug.so.1 "$1" "$2" 30 >"$3" 2>&1
}
render_dumb() {  # IN OUT LOG
  build/tarvex-dumb-render "$1" "$2" 30 >"$3" 2>&1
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

# libxmp 4.7.1 from its source, when it is there and builds; never required.
source_folder="${TARVEX_PLAYERS:-../shared/players}"
libxmp47=""
if [ -f "$source_folder/libxmp-4.7.1.tar.gz" ] && command -v cmake >/dev/null; then
  mkdir -p "$work/libxmp"
  if tar xzf "$source_folder/libxmp-4.7.1.tar.gz" -C "$work/libxmp" &&
    cmake -S "$work/libxmp/libxmp-4.7.1" -B "$work/libxmp/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_STATIC=OFF >"$work/libxmp.log" 2>&1 &&
    cmake --build "$work/libxmp/build" -j"$(nproc)" >>"$work/libxmp.log" 2>&1; then
    libxmp47="$work/libxmp/build"
    players+=(xmp47)
    label[xmp47]="xmp $xmp_version (libxmp 4.7.1, built from source)"
  else
    echo "players.sh: libxmp 4.7.1 did not build (see its log with --keep); measuring without it" >&2
  fi
fi

# The players that decode no Ogg, through the renderers built where their
# development packages are (scripts/install-deps.sh --test); each is left out,
# saying so, where its renderer or its library is missing.
declare -A decodes_no_ogg=([modplug]=1 [dumb]=1)
package_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "?"; }
build/tarvex-make-modules players "$work"
probe="$work/all-ogg.xm"
if [ ! -x build/tarvex-modplug-render ]; then
  echo "players.sh: build/tarvex-modplug-render is not built (libmodplug-dev is missing); measuring without libmodplug" >&2
else
  for p in modplug openmpt_modplug; do
    if "render_$p" "$probe" "$work/probe.wav" "$work/probe.log"; then
      players+=("$p")
    else
      echo "players.sh: $(message "$work/probe.log"); measuring without it" >&2
    fi
  done
  label[modplug]="libmodplug (libmodplug1 $(package_version libmodplug1))"
  label[openmpt_modplug]="libopenmpt-modplug (libopenmpt-modplug1 $(package_version libopenmpt-modplug1))"
fi
if [ ! -x build/tarvex-dumb-render ]; then
  echo "players.sh: build/tarvex-dumb-render is not built (libdumb1-dev is missing); measuring without DUMB" >&2
else
  players+=(dumb)
  label[dumb]="DUMB (libdumb1 $(package_version libdumb1))"
fi

# Checks that Tarvex wrote, at -q 3, the OXM the row is about, so that a
# wrong shape is reported as Tarvex's fault and not the player's.
shape_ok() {  # CASE FILE
  local json ogg delta
  json="$(build/tarvex-cli info --json "$2")"
  ogg="$(grep -o '"stored":"ogg"' <<<"$json" | wc -l)"
  delta="$(grep -o '"stored":"delta"' <<<"$json" | wc -l)"
  case "$1" in
    all-ogg | wide | xm102) ((ogg > 0 && delta == 0)) ;;
    mixed | tiny) ((ogg > 0 && delta > 0)) ;;
    many-samples) ((ogg > 16)) ;;
    cut) ((ogg > 0 && delta == 0)) ;;
    adpcm) ((ogg > 0)) && grep -q '"stored":"adpcm"' <<<"$json" ;;
  esac
}
is_plain() {  # FILE
  ! build/tarvex-cli info --json "$1" | grep -q '"stored":"ogg"'
}

declare -A cell
notes=()
for c in "${cases[@]}"; do
  for k in "${!settings[@]}"; do
    out="$work/$c.$k.oxm"
    # shellcheck disable=SC2086  # the setting is options and their values
    build/tarvex-cli compress ${settings[$k]} ${case_options[$c]:-} "$work/$c.xm" -o "$out" >"$work/$c.$k.compress.log"
    if ((k == 0)) && ! shape_ok "$c" "$out"; then
      echo "players.sh: Tarvex did not write the OXM that '${title[$c]}' needs:" >&2
      build/tarvex-cli info "$out" >&2
      exit 1
    fi
  done
  for p in "${players[@]}"; do
    if ! "render_$p" "$work/$c.xm" "$work/$c.xm.$p.wav" "$work/$c.xm.$p.log"; then
      for k in "${!settings[@]}"; do cell[$c,$p,$k]="refuses the XM too"; done
      notes+=("${label[$p]}, ${title[$c]}: refuses the original XM as well: $(message "$work/$c.xm.$p.log")")
      continue
    fi
    if [ "$(build/tarvex-render-compare "$work/$c.xm.$p.wav" "$work/$c.xm.$p.wav")" = "the reference is silent" ]; then
      for k in "${!settings[@]}"; do cell[$c,$p,$k]="plays the XM silent"; done
      notes+=("${label[$p]}, ${title[$c]}: renders the original XM as silence")
      continue
    fi
    for k in "${!settings[@]}"; do
      out="$work/$c.$k.oxm"
      if is_plain "$out"; then
        cell[$c,$p,$k]="plain XM"
        continue
      fi
      if ! "render_$p" "$out" "$out.$p.wav" "$out.$p.log"; then
        cell[$c,$p,$k]="refuses"
        notes+=("${label[$p]}, ${title[$c]}, \`${settings[$k]}\`: plays the XM, refuses the OXM: $(message "$out.$p.log")")
        continue
      fi
      status=0
      figures="$(build/tarvex-render-compare "$work/$c.xm.$p.wav" "$out.$p.wav")" || status=$?
      ((status <= 1)) || exit 1
      worst="$(sed -n 's/.*worst of [0-9]* windows: SNR \([-0-9.inf]*\) dB.*/\1/p' <<<"$figures")"
      if ((status == 0)); then
        cell[$c,$p,$k]="plays ($worst dB)"
      else
        cell[$c,$p,$k]="misplays ($worst dB)"
        # Those that decode no Ogg misplay every Ogg sample: no note each.
        [ -n "${decodes_no_ogg[$p]:-}" ] || notes+=("${label[$p]}, ${title[$c]}, \`${settings[$k]}\`: ${figures%; *}")
      fi
    done
  done
done
if [ -n "$keep" ]; then mkdir -p "$keep" && cp "$work"/*.* "$keep"/; fi

table() {
  local header="| Song | Player |" rule="| --- | --- |" row
  for k in "${!settings[@]}"; do header+=" \`${settings[$k]}\` |"; rule+=" --- |"; done
  echo "$header"
  echo "$rule"
  for c in "${cases[@]}"; do
    for p in "${players[@]}"; do
      row="| ${title[$c]} | ${label[$p]} |"
      for k in "${!settings[@]}"; do row+=" ${cell[$c,$p,$k]} |"; done
      echo "$row"
    done
  done
  echo
  echo "Each song is rendered from the XM and from each output by the same player; the figure in a cell is the"
  echo "signal-to-noise ratio of the output's render against the XM's in its worst quarter second. A player"
  echo "plays an output when that ratio, and the one over the whole song, are at least 10 dB and the level"
  echo "stays within 1.5 dB (Ogg Vorbis at quality 3 gives about 30 dB). \"plain XM\": Tarvex kept every"
  echo "sample as deltas (the file plays as the original does). libmodplug, libopenmpt-modplug and DUMB"
  echo "render through Tarvex's own renderers (tarvex-modplug-render, tarvex-dumb-render); libmodplug and"
  echo "DUMB decode no Ogg samples, and their misplayed cells get no note below. Songs with options of"
  echo "their own: ${title[wide]}: \`${case_options[wide]}\` in every column."
  if ((${#notes[@]})); then
    echo
    for n in "${notes[@]}"; do echo "- $n"; done
  fi
}

table | tee "$work/table.md"

if ((update_docs)); then
  scripts/docs-table.sh docs/players.md players-table "$work/table.md"
fi
