#!/usr/bin/env bash
# Screenshots of the real window under Xvfb: scripts/screenshot.sh [OUT.png].
#   OUT.png       the example module open, its pass done, the first row
#                 selected: details, the player's controls and the picture
#   OUT-pass.png  a large module's pass on its way: the progress, the rows
#                 being encoded highlighted, Stop, the pass buttons off
# Needs build/ (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/screenshot.png}"
pass="${out%.png}-pass.png"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
build/tarvex-make-modules example "$tmp/example.xm"
build/tarvex-make-modules large "$tmp/large.xm"
# Xvfb has no window manager: the client area stands at the window's place,
# 232,180; the crop keeps 10 px of the background around it (981 x 708).
crop="1001x728+222+170"
# The real window on the X server, whatever platform the caller's shell names.
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x960x24" bash -c '
  build/window/tarvex "$0/example.xm" --select 0 2>/dev/null & pid=$!
  sleep 5
  import -window root -crop '"$crop"' "$1"
  kill $pid
  build/window/tarvex "$0/large.xm" 2>/dev/null & pid=$!
  sleep 2.5
  import -window root -crop '"$crop"' "$2"
  kill $pid' "$tmp" "$out" "$pass"
echo "$out"
echo "$pass"
