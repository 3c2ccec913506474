#!/usr/bin/env bash
# Takes a screenshot of the real window, with the example module open, under
# Xvfb: scripts/screenshot.sh [OUT.png]. Needs build/ (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/screenshot.png}"
build/tarvex-make-modules example build/example.xm
xvfb-run -a -s "-screen 0 1024x800x24" bash -c '
  build/window/tarvex build/example.xm & pid=$!
  sleep 4
  import -window root -crop 570x650+222+170 "'"$out"'"
  kill $pid'
echo "$out"
