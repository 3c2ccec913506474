#!/usr/bin/env bash
# Configures and builds Tarvex (window, CLI, tests, benchmarks) in build/;
# warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DTARVEX_BENCH=ON -DTARVEX_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
