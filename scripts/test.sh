#!/usr/bin/env bash
# Installs what is missing, builds (warnings are errors), and runs every test:
# the unit, GUI and CLI tests through CTest, the length of the product's
# functions (scripts/function-size.sh), the same unit and CLI tests built
# with AddressSanitizer and UBSan, the Debian package build and its checks
# (lintian among them), then the module fuzzer for about a minute. Each stage
# is named as it starts and timed as it ends; a summary of the times closes
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=()
run_start=$SECONDS
# stage NAME COMMAND...: runs one stage, saying which it is and how long it took.
stage() {
  local name="$1" start=$SECONDS
  shift
  echo "== test.sh: $name" >&2
  if ! "$@"; then
    echo "== test.sh: $name failed after $((SECONDS - start)) s" >&2
    exit 1
  fi
  stages+=("$(printf '%-28s %5d s' "$name" $((SECONDS - start)))")
  echo "== test.sh: $name took $((SECONDS - start)) s" >&2
}

# The tests over real modules read the folder TARVEX_CORPUS names: the
# corpus beside the checkout when it is there and no other is named.
if [ -z "${TARVEX_CORPUS:-}" ] && [ -d ../shared/corpus ]; then
  TARVEX_CORPUS="$(cd ../shared/corpus && pwd)"
  export TARVEX_CORPUS
fi

ctest_plain() { (cd build && ctest --output-on-failure -j"$(nproc)"); }

stage "packages" scripts/install-deps.sh --test
stage "build" scripts/build.sh
stage "ctest" ctest_plain
# No product function over 80 lines (clang-tidy).
stage "function size" scripts/function-size.sh
stage "sanitizers (build and ctest)" scripts/sanitize.sh
stage "package" scripts/package.sh
stage "fuzzer" scripts/fuzz.sh "${TARVEX_FUZZ_SECONDS:-60}"

echo "== test.sh: every stage passed in $((SECONDS - run_start)) s:"
printf '   %s\n' "${stages[@]}"
