#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit, GUI and
# CLI tests through CTest, the Debian package build and its checks, then the
# module fuzzer for about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
(cd build && ctest --output-on-failure -j"$(nproc)")
scripts/package.sh
scripts/fuzz.sh "${TARVEX_FUZZ_SECONDS:-60}"
