#!/usr/bin/env bash
# Compares one quality for every sample with quality by target over the real
# modules of the corpus: for -q 0, -q 3, -q 6, SNR targets of 15, 20 and 25 dB
# and perceptual targets of -1 dB (the default) and -6 dB, the bytes saved,
# the worst stored sample's SNR and mean NMR, the stored samples under 15, 20
# and 25 dB SNR and the encoder runs. Prints a Markdown table; with
# --update-docs it also writes the table into docs/measurements.md.
#   scripts/quality-table.sh [--update-docs]
set -euo pipefail
cd "$(dirname "$0")/.."

update_docs=0
case "${1:-}" in
  "") ;;
  --update-docs) update_docs=1 ;;
  *) echo "usage: scripts/quality-table.sh [--update-docs]" >&2; exit 2 ;;
esac
((update_docs == 0)) || scripts/docs-table.sh --check docs/measurements.md quality-table
command -v jq >/dev/null || { echo "quality-table.sh: jq is missing; run scripts/install-deps.sh" >&2; exit 1; }
[ -x build/tarvex-cli ] || scripts/build.sh >/dev/null
corpus="${TARVEX_CORPUS:-../shared/corpus}/real"
modules=("$corpus"/*.xm)
[ -e "${modules[0]}" ] || { echo "quality-table.sh: no modules in $corpus" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-quality-XXXXXX")"
trap 'rm -rf "$work"' EXIT

table="| Setting | Bytes saved | Saved | Stored as Ogg | Worst stored SNR | Worst stored NMR | Stored under 15 dB | under 20 dB | under 25 dB | Encoder runs |
| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
for setting in "-q 0" "-q 3" "-q 6" "--target-snr 15" "--target-snr 20" "--target-snr 25" "--target-nmr -1" "--target-nmr -6"; do
  mkdir -p "$work/out"
  # shellcheck disable=SC2086  # the setting is an option and its value
  build/tarvex-cli compress $setting --json -d "$work/out" "${modules[@]}" >"$work/run.json"
  rm -rf "$work/out"
  row="$(jq -rs --arg setting "$setting" '
    [.[] | select(.samples)] as $files
    | ([$files[].raw_total] | add) as $raw
    | ([$files[] | .raw_total - .stored_total] | add) as $saved
    | [$files[].samples[] | select(.stored == "ogg")] as $stored
    | [$stored[] | .snr_db // 1000] as $snr
    | [$stored[] | .nmr_db // -1000] as $nmr
    | def under($t): [$snr[] | select(. < $t)] | length;
    "| `\($setting)` | \($saved) | \($saved * 1000 / $raw | round / 10)% | \($stored | length) | "
    + (if ($snr | length) == 0 then "-" else "\($snr | min | . * 10 | round / 10) dB" end)
    + " | " + (if ($nmr | length) == 0 then "-" else "\($nmr | max | . * 10 | round / 10) dB" end)
    + " | \(under(15)) | \(under(20)) | \(under(25)) | \([$files[].samples[].encodes] | add) |"' "$work/run.json")"
  table+=$'\n'"$row"
done
echo "$table"

if ((update_docs)); then
  echo "$table" >"$work/table.md"
  scripts/docs-table.sh docs/measurements.md quality-table "$work/table.md"
fi
