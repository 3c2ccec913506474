#!/usr/bin/env bash
# Takes a screenshot of the real window under Xvfb with the example module
# open, after its compression pass, with the first row selected (details and
# waveform): scripts/screenshot.sh [OUT.png]. Needs build/ (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/screenshot.png}"
build/tarvex-make-modules example build/example.xm
# Xvfb has no window manager: the client area stands at the window's place,
# 232,180; the crop keeps 10 px of the background around it.
xvfb-run -a -s "-screen 0 1024x900x24" bash -c '
  build/window/tarvex build/example.xm --select 0 & pid=$!
  sleep 5
  import -window root -crop 570x728+222+170 "'"$out"'"
  kill $pid'
echo "$out"
