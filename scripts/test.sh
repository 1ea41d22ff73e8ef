#!/usr/bin/env bash
# Builds the project and runs every test: in a normal build with g++ (the
# release compiler), in a normal build with clang 19 (a second compiler's
# warnings and code generation), and under AddressSanitizer +
# UndefinedBehaviorSanitizer; the concurrency and shutdown tests (CTest label
# "concurrency") run under ThreadSanitizer too, and each fuzz target runs for a
# short fixed time.
#
#   bash scripts/test.sh                 # everything
#   KAVEX_QUICK=1 bash scripts/test.sh   # only the normal build's tests
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
# Tests run two per core: much of their time is spent waiting for child
# processes, sockets and timers, not computing.
test_jobs=$((2 * jobs))
source scripts/configure.sh

echo "== normal build"
configure_normal
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$test_jobs"

[[ "${KAVEX_QUICK:-0}" == 1 ]] && exit 0

echo "== clang 19 build"
# The compiler is fixed when the directory is first configured. Unoptimised:
# clang's warnings do not depend on optimisation, and -O0 builds in little more
# than half the time -O2 takes, which keeps CI within its time on two cores.
CC=clang-19 CXX=clang++-19 configure build-clang Debug "" "-O0"
cmake --build build-clang -j "$jobs"
ctest --test-dir build-clang --output-on-failure -j "$test_jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
# intercept_tls_get_addr=0: g++ 12's LeakSanitizer reads the dynamic TLS
# blocks of dlopen'd libraries wrongly on this glibc ("Tracer caught signal 11",
# "LeakSanitizer has encountered a fatal error" at exit of a kavex-host that
# loaded the plug-in); without the interception it scans them as heap blocks.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Unoptimised: the checks do not depend on optimisation (g++ 12's coroutine
# temporaries go wrong at -O0 as at -O2), and -O0 builds in half the time -O1
# takes under the sanitizers, the longest part of CI on two cores.
configure build-asan Debug address "-O0 -g1"
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$test_jobs"

echo "== ThreadSanitizer build (concurrency tests)"
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1"
configure build-tsan Debug thread
# Only the binaries that hold tests labelled "concurrency" (CMake lists them).
mapfile -t tsan_targets < build-tsan/concurrency_targets.txt
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" -L concurrency

echo "== fuzzing"
bash scripts/fuzz.sh
