#!/usr/bin/env bash
# Checks the outputs of the corpus's real modules in libxmp 4.5 (Debian's xmp)
# at each setting: how many it refuses, the bytes saved, and how each OXM
# output sounds in libxmp against the original next to how it sounds in
# libopenmpt (whole-song SNR of the output's render against the original's,
# first 30 s; within 3 dB counts as alike). Prints a Markdown table (with
# --update-docs also into docs/players.md); the details of each OXM go to
# standard error.
#   scripts/corpus-players.sh [--update-docs] [SETTING...]   (default: the settings below)
set -euo pipefail
cd "$(dirname "$0")/.."

update_docs=0
if [ "${1:-}" = "--update-docs" ]; then
  update_docs=1
  shift
fi

((update_docs == 0)) || scripts/docs-table.sh --check docs/players.md corpus-players
for tool in openmpt123 xmp jq; do
  command -v "$tool" >/dev/null || { echo "corpus-players.sh: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
[ -x build/tarvex-cli ] && [ -x build/tarvex-render-compare ] || scripts/build.sh >/dev/null
corpus="${TARVEX_CORPUS:-../shared/corpus}/real"
modules=("$corpus"/*.xm)
[ -e "${modules[0]}" ] || { echo "corpus-players.sh: no modules in $corpus" >&2; exit 1; }

settings=("$@")
if ((${#settings[@]} == 0)); then
  # The wide-residue rows tell the encoder the header's rates: at the song's
  # rates (at most 22050 Hz) it writes no stream libxmp 4.5 refuses.
  settings=("-q 3" "-q 0" "-q -1" "--target-snr 15" "--target-snr 20" "--nominal-rate --target-snr 15"
            "--nominal-rate --target-snr 15 --allow-wide-residues" "--nominal-rate --target-snr 20"
            "--nominal-rate --target-snr 20 --allow-wide-residues" "--for-libxmp-4.5 -q 3"
            "--for-libxmp-4.5 --target-snr 15" "--for-libxmp-4.5 --target-snr 20")
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-corpus-players-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The same render settings as scripts/players.sh. Neither player sets its exit
# status when a module fails to load: its log says so.
render_openmpt() {  # IN OUT
  local log="$2.log"
  cp "$1" "$2.in"
  openmpt123 --render --output-type wav --force --no-progress --no-meters --samplerate 44100 --channels 1 \
    --no-float --dither 0 --filter 2 --end-time 30 -- "$2.in" >"$log" 2>&1 || return 1
  ! grep -q "^errors\? \(loading\|playing\) " "$log" || return 1
  mv "$2.in.wav" "$2"
}
render_xmp() {  # IN OUT
  xmp --norc --nocmd -f 44100 -m -i linear -t 30 -d wav -o "$2" -- "$1" >"$2.log" 2>&1 || return 1
  ! grep -q "^xmp: " "$2.log"
}
xmp_loads() { ! xmp --load-only -- "$1" 2>&1 | grep -q "^xmp: "; }
whole_snr() {  # REFERENCE TEST
  build/tarvex-render-compare "$1" "$2" | sed -n 's/.*whole: SNR \([-0-9.inf]*\) dB.*/\1/p' || true
}

{
echo "| Setting | Outputs | Refused by libxmp 4.5 | Bytes saved | Saved | libxmp within 3 dB of libopenmpt |"
echo "| --- | ---: | ---: | ---: | ---: | --- |"
for setting in "${settings[@]}"; do
  rm -rf "$work/out" && mkdir -p "$work/out"
  # shellcheck disable=SC2086  # the setting is options and their values
  build/tarvex-cli compress $setting --json -d "$work/out" "${modules[@]}" >"$work/run.json" 2>/dev/null || true
  read -r raw saved < <(jq -rs '[.[] | select(.samples)] | "\([.[].raw_total] | add) \([.[] | .raw_total - .stored_total] | add)"' "$work/run.json")
  outputs=0 refused=0 compared=0 within=0 worst=""
  for out in "$work"/out/*; do
    outputs=$((outputs + 1))
    if ! xmp_loads "$out"; then
      refused=$((refused + 1))
      echo "  refused: $(basename "$out") ($setting)" >&2
      continue
    fi
    [[ "$out" == *.oxm ]] || continue
    original="$corpus/$(basename "${out%.*}").xm"
    render_xmp "$original" "$work/a.xmp.wav" && render_xmp "$out" "$work/b.xmp.wav" || continue
    render_openmpt "$original" "$work/a.mpt.wav" && render_openmpt "$out" "$work/b.mpt.wav" || continue
    x="$(whole_snr "$work/a.xmp.wav" "$work/b.xmp.wav")"
    o="$(whole_snr "$work/a.mpt.wav" "$work/b.mpt.wav")"
    [ -n "$x" ] && [ -n "$o" ] || continue
    compared=$((compared + 1))
    gap="$(awk -v x="$x" -v o="$o" 'BEGIN { d = x - o; if (d < 0) d = -d; print d }')"
    if awk -v g="$gap" 'BEGIN { exit !(g <= 3) }'; then within=$((within + 1)); fi
    echo "  $(basename "$out") ($setting): libxmp $x dB, libopenmpt $o dB" >&2
    worst="$(awk -v w="${worst:-0}" -v g="$gap" 'BEGIN { print (g > w ? g : w) }')"
  done
  cell="-"
  ((compared > 0)) && cell="$within of $compared (largest gap ${worst} dB)"
  echo "| \`$setting\` | $outputs | $refused | $saved | $(awk -v s="$saved" -v r="$raw" 'BEGIN { printf "%.1f%%", 100 * s / r }') | $cell |"
done
} | tee "$work/table.md"

if ((update_docs)); then
  scripts/docs-table.sh docs/players.md corpus-players "$work/table.md"
fi
