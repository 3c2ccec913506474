#!/usr/bin/env bash
# Installs what is missing, builds (warnings are errors), and runs every test:
# the unit, GUI and CLI tests through CTest, the length of the product's
# functions (scripts/function-size.sh), the same unit and CLI tests built
# with AddressSanitizer and UBSan, the Debian package build and its checks
# (lintian among them), then the module fuzzer for about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
scripts/build.sh
# The tests over real modules read the folder TARVEX_CORPUS names: the
# corpus beside the checkout when it is there and no other is named.
if [ -z "${TARVEX_CORPUS:-}" ] && [ -d ../shared/corpus ]; then
  TARVEX_CORPUS="$(cd ../shared/corpus && pwd)"
  export TARVEX_CORPUS
fi
(cd build && ctest --output-on-failure -j"$(nproc)")
# No product function over 80 lines (clang-tidy).
scripts/function-size.sh
scripts/sanitize.sh
scripts/package.sh
scripts/fuzz.sh "${TARVEX_FUZZ_SECONDS:-60}"
