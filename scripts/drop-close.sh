#!/usr/bin/env bash
# The real window under Xvfb: a module dropped on it as a file manager drops
# one, then a close as a window manager asks for one while the pass runs. The
# program must exit 0, soon after the close.
#   scripts/drop-close.sh [TARVEX XDND_HELPER MAKE_MODULES]   (default: build/)
set -euo pipefail
cd "$(dirname "$0")/.."
tarvex="${1:-build/window/tarvex}"
helper="${2:-build/tests/tarvex-xdnd-drop}"
make="${3:-build/tarvex-make-modules}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
"$make" large "$tmp/large.xm"
# The pass over it takes seconds (3 s of processor time); the close comes
# 0.3 s after the drop has been taken. The program is waited for however busy
# the machine is (the bound of four minutes only turns a hang into a failure);
# how soon it exits is printed, not judged.
# The real window on the X server, whatever platform the caller's shell names.
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" bash -c '
  "$0" & pid=$!
  "$1" Tarvex "$2/large.xm" 300 || { kill $pid; exit 1; }
  start=$(date +%s%N)
  for i in $(seq 1 4800); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
  if kill -0 $pid 2>/dev/null; then echo "drop-close.sh: tarvex still runs 4 minutes after the close" >&2; kill -9 $pid; exit 1; fi
  wait $pid && status=0 || status=$?
  echo "tarvex exited with status $status, $(( ($(date +%s%N) - start) / 1000000 )) ms after the close"
  exit $status
' "$tarvex" "$helper" "$tmp"
