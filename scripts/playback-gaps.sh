#!/usr/bin/env bash
# Whether the window's song playback drops out while a grade pass runs on a
# machine kept busy by other work. Run by hand, never by scripts/test.sh or
# CTest: it plays real sound for RUNS x SECONDS seconds.
#   scripts/playback-gaps.sh [MODULE] [RUNS] [SECONDS]
# MODULE defaults to game_rili_jeu2.xm of the corpus (TARVEX_CORPUS, else
# ../shared/corpus), RUNS to 5, SECONDS to 30. Each run starts a PulseAudio
# server of its own with a null sink, two processes that keep both cores busy,
# and the window (offscreen) with "Compress to grade" chosen and --play-song,
# then records SECONDS of the null sink's monitor with parecord. A run fails
# when the recording has a silent 10 ms window where openmpt123's render of
# the same stretch has none (or the window ended before the recording did).
# Exits 0 when every run passes. Needs pulseaudio, pulseaudio-utils and
# openmpt123 (scripts/install-deps.sh --test) and a build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
corpus="${TARVEX_CORPUS:-$root/../shared/corpus}"
module="${1:-$corpus/songs/game_rili_jeu2.xm}"
runs="${2:-5}"
seconds="${3:-30}"
tarvex="$root/build/window/tarvex"

for tool in pulseaudio parecord openmpt123 python3; do
  command -v "$tool" >/dev/null || { echo "playback-gaps: $tool is missing (scripts/install-deps.sh --test)" >&2; exit 2; }
done
[ -x "$tarvex" ] || { echo "playback-gaps: build the window first ($tarvex)" >&2; exit 2; }
[ -f "$module" ] || { echo "playback-gaps: no module $module" >&2; exit 2; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The reference: the song as openmpt123 renders it, as 16-bit stereo at 48 kHz.
cp "$module" "$work/reference.xm"
openmpt123 --quiet --render --output-type wav --samplerate 48000 --no-float --end-time "$((seconds + 5))" \
  "$work/reference.xm" >/dev/null 2>&1
reference="$work/reference.xm.wav"
[ -f "$reference" ] || { echo "playback-gaps: openmpt123 rendered nothing" >&2; exit 2; }

# The window's settings: the grade pass chosen, nothing else kept.
mkdir -p "$work/config/Tarvex"
printf '[compress]\npass=grade\n' >"$work/config/Tarvex/Tarvex.conf"

one_run() {
  local run="$1" pulse="$work/pulse-$run" wav="$work/run-$run.wav"
  mkdir -p "$pulse"
  export PULSE_RUNTIME_PATH="$pulse" PULSE_SERVER="unix:$pulse/native" XDG_RUNTIME_DIR="$pulse"
  # At real-time priority, as a desktop's sound server runs (rtkit): the
  # question is whether Tarvex feeds it in time, not whether it is fed itself.
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n --realtime=yes --high-priority=yes \
    --load="module-native-protocol-unix socket=$pulse/native auth-anonymous=1" \
    --load="module-null-sink sink_name=tarvex_null rate=48000" \
    --load="module-always-sink" >"$pulse/log" 2>&1 &
  local server=$!
  pids+=("$server")
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl set-default-sink tarvex_null
  # Two processes that keep both cores busy, as a compile in the background would.
  local busy=()
  for _ in 1 2; do
    sh -c 'while :; do :; done' &
    busy+=($!)
    pids+=($!)
  done
  XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen "$tarvex" --play-song "$module" >"$work/tarvex-$run.log" 2>&1 &
  local window=$!
  pids+=("$window")
  # Recorded from the first sound on (the silence before it is cut off below).
  timeout "$((seconds + 10))" parecord --device=tarvex_null.monitor --rate=48000 --channels=2 --format=s16le \
    --file-format=wav "$wav" &
  local recorder=$!
  pids+=("$recorder")
  wait "$recorder" 2>/dev/null || true
  local alive=yes
  kill -0 "$window" 2>/dev/null || alive=no
  kill "$window" "${busy[@]}" "$server" 2>/dev/null || true
  wait "$window" "${busy[@]}" "$server" 2>/dev/null || true
  python3 - "$reference" "$wav" "$seconds" "$run" <<'EOF'
import array, sys, wave

def frames(path):
    with wave.open(path) as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 2 and w.getframerate() == 48000, path
        data = array.array("h", w.readframes(w.getnframes()))
    return data

reference, recording, seconds, run = frames(sys.argv[1]), frames(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
window = 480 * 2        # 10 ms of stereo values
quiet = 2               # |value| at most this counts as silence (16-bit)

def first_sound(values):
    for i, v in enumerate(values):
        if abs(v) > quiet:
            return i - i % 2
    return len(values)

def silent(values, at):
    block = values[at:at + window]
    return len(block) == window and max(block) <= quiet and -min(block) <= quiet

ref = reference[first_sound(reference):]
rec = recording[first_sound(recording):]
heard = min(len(rec), int(seconds * 48000 * 2)) - 48000 * 2  # the last second may be cut by the recorder's end
gaps = []
for at in range(0, heard - window, window // 2):
    # A gap: silent here, while the reference sounds here and a window either side.
    if silent(rec, at) and not any(silent(ref, at + shift) for shift in (-window, 0, window)):
        start = at / 96000
        if gaps and start - gaps[-1][1] <= 0.011:
            gaps[-1][1] = start + 0.01
        else:
            gaps.append([start, start + 0.01])
print(f"run {run}: {heard / 96000:.1f} s heard, " +
      (f"{len(gaps)} gaps: " + ", ".join(f"{a:.2f}-{b:.2f} s" for a, b in gaps[:10]) if gaps else "no gap"))
sys.exit(1 if gaps or heard < (seconds - 2) * 96000 else 0)
EOF
  local verdict=$?
  if [ "$alive" = no ]; then echo "run $run: the window ended before the recording did (see $work/tarvex-$run.log)"; return 1; fi
  return "$verdict"
}

passed=0
for run in $(seq "$runs"); do
  if one_run "$run"; then passed=$((passed + 1)); fi
done
echo "playback-gaps: $passed of $runs runs without a gap ($(basename "$module"), ${seconds} s each, load $(cut -d' ' -f1-3 /proc/loadavg))"
[ "$passed" -eq "$runs" ]
