#!/usr/bin/env bash
# Installs what running needs when it is missing, builds the window and
# tarvex-cli (and the generator of the example module), and starts Tarvex on
# a generated example module (or on the files given). Without a display it
# says so and points to tarvex-cli.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --run
# A plain configure builds neither tests nor benchmarks (which need the test
# packages); a build folder already set up by scripts/build.sh keeps its
# options.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j"$(nproc)" --target tarvex tarvex-cli tarvex-make-modules
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: there is no display to open Tarvex's window on (DISPLAY and WAYLAND_DISPLAY are not set)." >&2
  echo "run.sh: tarvex-cli works without one, e.g.: build/tarvex-cli compress FILE.xm -o FILE.oxm (build/tarvex-cli --help)" >&2
  exit 1
fi
if (($#)); then
  exec build/window/tarvex "$@"
fi
build/tarvex-make-modules example build/example.xm
exec build/window/tarvex build/example.xm
