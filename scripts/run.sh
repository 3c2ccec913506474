#!/usr/bin/env bash
# Installs what is missing, builds, and starts Tarvex on a generated example
# module (or on the files given).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
if (($#)); then
  exec build/window/tarvex "$@"
fi
build/tarvex-make-modules example build/example.xm
exec build/window/tarvex build/example.xm
