#!/usr/bin/env bash
# Builds the module fuzzer with clang, AddressSanitizer and UBSan, seeds it
# with generated modules (OXMs made by the real encoder among them, and
# crafted blocks that claim more than they hold) and
# runs it for the given number of seconds (default 60), starting from the
# findings kept in fuzz/regressions/ as well. Needs build/ first.
# A finding is kept as fuzz/regressions/WHAT-IT-SHOWS.xm (or .oxm): CTest
# replays every file there (FuzzRegression.*), also under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTARVEX_FUZZ=ON -DTARVEX_GUI=OFF -DTARVEX_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzz_module -j"$(nproc)" >/dev/null
seeds=build-fuzz/seeds
work=build-fuzz/corpus
rm -rf "$seeds" && mkdir -p "$seeds" "$work"
build/tarvex-make-modules seeds "$seeds"
build/tarvex-cli compress "$seeds/tone.xm" -o "$seeds/tone.oxm" >/dev/null
# Memory stays in proportion to the input: anything near 2 GiB is a finding.
LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp" build-fuzz/fuzz/fuzz_module -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix=build-fuzz/ \
  -print_final_stats=1 "$work" "$seeds" fuzz/regressions 2>build-fuzz/fuzz.log || {
  tail -60 build-fuzz/fuzz.log
  echo "fuzz: keep the input named above (build-fuzz/crash-* or leak-*, oom-*, slow-unit-*) as" \
    "fuzz/regressions/WHAT-IT-SHOWS.xm once it is fixed" >&2
  exit 1
}
grep -E '^stat::number_of_executed_units' build-fuzz/fuzz.log | sed 's/^/fuzz: /'
echo "fuzz: no crash, leak or undefined behaviour found in ${seconds}s"
