#!/usr/bin/env bash
# Builds the project and runs every test: once in a normal build and once
# under AddressSanitizer + UndefinedBehaviorSanitizer; the concurrency and
# shutdown tests also run under ThreadSanitizer.
# Set KAVEX_QUICK=1 to run only the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1 sanitize=$2 filter=$3
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVEX_SANITIZE="$sanitize" \
    -DKAVEX_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests: ${sanitize:-normal} build"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" $filter
}

run_suite build "" ""
if [[ "${KAVEX_QUICK:-0}" != 1 ]]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite build-asan address ""
  export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1"
  run_suite build-tsan thread "-L concurrency"
fi
