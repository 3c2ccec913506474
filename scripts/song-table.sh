#!/usr/bin/env bash
# Measures what each rate rule does to the songs of the corpus: compresses
# every real module at -q 0, -q 3, --target-snr 20 and --target-nmr -1 (the
# perceptual target's default) with the encoder told
# each sample's header rate (nominal) or the rate the song plays it at (at
# most 22050 Hz, the default), has
# tarvex-cli --verify render the first 60 seconds of the original and the
# output with libopenmpt, and sums up the output bytes, the song SNR (median
# and worst), the worst quarter second and the octave bands' losses. Prints a
# Markdown table; with --update-readme it also writes it into README.md.
#   scripts/song-table.sh [--update-readme] [--all-rules | --rules "RULE..."]
# --all-rules adds the rules measured against each other; --rules names them.
set -euo pipefail
cd "$(dirname "$0")/.."

update_readme=0
rules=(nominal lowest-cap22050)
while (($#)); do
  case "$1" in
    --update-readme) update_readme=1 ;;
    --all-rules) rules=(nominal lowest weighted cap48000 lowest-cap32000 lowest-cap22050) ;;
    --rules) read -r -a rules <<<"${2:?--rules needs rule names}"; shift ;;
    *) echo "usage: scripts/song-table.sh [--update-readme] [--all-rules | --rules \"RULE...\"]" >&2; exit 2 ;;
  esac
  shift
done
command -v jq >/dev/null || { echo "song-table.sh: jq is missing; run scripts/install-deps.sh" >&2; exit 1; }
[ -x build/tarvex-cli ] || scripts/build.sh >/dev/null
corpus="${TARVEX_CORPUS:-../shared/corpus}/real"
modules=("$corpus"/*.xm)
[ -e "${modules[0]}" ] || { echo "song-table.sh: no modules in $corpus" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-song-XXXXXX")"
trap 'rm -rf "$work"' EXIT

declare -A rule_name=(
  [nominal]="header rate (\`--nominal-rate\`)"
  [lowest]="lowest played note"
  [weighted]="mean played note"
  [cap48000]="header rate, at most 48000 Hz"
  [lowest-cap32000]="lowest played note, at most 32000 Hz"
  [lowest-cap22050]="lowest played note, at most 22050 Hz (default)"
)

table="| Setting | Encoder told | Output bytes | Song SNR median | worst | Worst quarter second | Worst band loss | Songs losing > 1 dB in a band | > 2 dB |
| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
for setting in "-q 0" "-q 3" "--target-snr 20" "--target-nmr -1"; do
  for rule in "${rules[@]}"; do
    rm -rf "$work/out" && mkdir -p "$work/out"
    # shellcheck disable=SC2086  # the setting is an option and its value
    build/tarvex-cli compress $setting --rate-rule "$rule" --verify --seconds 60 --json -d "$work/out" "${modules[@]}" \
      >"$work/run.json" || true
    bytes="$(find "$work/out" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')"
    row="$(jq -rs --arg setting "$setting" --arg rule "${rule_name[$rule]}" --arg bytes "$bytes" '
      [.[] | select(.song)] as $files
      | ([.[] | select(.error)] | length) as $failed
      | ($files | map(.song.snr_db) | sort) as $snr
      | ($snr | length) as $n
      | (if $n % 2 == 1 then $snr[($n - 1) / 2] else ($snr[$n / 2 - 1] + $snr[$n / 2]) / 2 end) as $median
      | def db: if . >= 999 then "exact" else "\(. * 10 | round / 10) dB" end;
      "| `\($setting)` | \($rule) | \($bytes) | \($median | db) | \($snr | min | db) | "
      + "\($files | map(.song.worst_window_snr_db) | min | db) | \($files | map(.song.worst_band_loss_db) | min | db) | "
      + "\($files | map(select(.song.worst_band_loss_db < -1)) | length) | "
      + "\($files | map(select(.song.worst_band_loss_db < -2)) | length) |"
      + (if $failed > 0 then " (\($failed) files failed)" else "" end)' "$work/run.json")"
    table+=$'\n'"$row"
    # The songs that lose most, for the notes below the table.
    jq -rs --arg setting "$setting" --arg rule "$rule" '
      .[] | select(.song and .song.worst_band_loss_db < -1)
      | "\($setting) \($rule): \(.file | split("/") | last) \(.song.worst_band_loss_db) dB"' "$work/run.json" >&2
  done
done
table+=$'\n\n'"Over the ${#modules[@]} real modules of the corpus, the first 60 s of each song rendered by libopenmpt"
table+=$'\n'"(44.1 kHz stereo) from the original and from the output. A band loss is the level change of an octave"
table+=$'\n'"band (16 kHz halved downwards, and 16–22.05 kHz) that holds at least 0.1% of the song's energy."
echo "$table"

if ((update_readme)); then
  echo "$table" >"$work/table.md"
  scripts/readme-table.sh song-table "$work/table.md"
fi
