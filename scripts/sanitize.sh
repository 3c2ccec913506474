#!/usr/bin/env bash
# Builds the core, the CLI and the unit tests with AddressSanitizer and UBSan
# in build-asan/ (warnings are errors) and runs them through CTest, the kept
# fuzz findings (fuzz/regressions/) among them. Any finding fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON -DTARVEX_WERROR=ON \
  -DTARVEX_GUI=OFF -DTARVEX_BENCH=OFF -DBUILD_TESTING=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
# Sizes no memory can hold are refused by the code under test, not by the
# sanitizer's allocator; libvorbisfile's own leak is known (fuzz/lsan.supp).
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp"
(cd build-asan && ctest --output-on-failure -j"$(nproc)")
