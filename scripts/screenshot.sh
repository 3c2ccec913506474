#!/usr/bin/env bash
# Screenshots of the real window under Xvfb: scripts/screenshot.sh [OUT.png].
#   OUT.png       the example module open, its pass done, the first row
#                 selected: the table, the player and the picture, the
#                 Compress, Module and Sample Data boxes (docs/screenshot.png
#                 in the README is one)
#   OUT-pass.png  a large module's pass on its way: the progress, the rows
#                 being encoded highlighted, Stop, the pass's controls off
# Builds what it runs into build/ when it is not there (as scripts/build.sh
# configures it). Needs xvfb-run, xauth and ImageMagick's import:
# scripts/install-deps.sh --test installs them.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/screenshot.png}"
pass="${out%.png}-pass.png"
for tool in xvfb-run xauth import; do
  command -v "$tool" >/dev/null || { echo "screenshot.sh: $tool is missing (scripts/install-deps.sh --test)" >&2; exit 1; }
done
if [ ! -x build/window/tarvex ] || [ ! -x build/tarvex-make-modules ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DTARVEX_BENCH=ON \
        -DTARVEX_WERROR=ON >/dev/null
  cmake --build build -j"$(nproc)" --target tarvex tarvex-make-modules
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
build/tarvex-make-modules example "$tmp/example.xm"
build/tarvex-make-modules large "$tmp/large.xm"
# The window's first layout, whatever a user's own runs kept.
export XDG_CONFIG_HOME="$tmp/config"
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
