#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a fixed time,
# starting from the committed seed corpus (fuzz/corpus/<target>) and the saved
# reproducers (fuzz/regressions/<target>). New corpus entries go to the build
# directory, never into the source tree; inputs that fail a check are written
# to build-fuzz/fuzz/artifacts/<target>/.
#
#   bash scripts/fuzz.sh                    # 20 s per target
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh   # a longer run
#   FUZZ_TARGETS="keyexpr_pair_fuzzer" bash scripts/fuzz.sh
#
# Exits non-zero when any target found an input that fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
targets=${FUZZ_TARGETS:-"keyexpr_canon_fuzzer keyexpr_pair_fuzzer datainfo_decode_fuzzer http_request_fuzzer"}
build=${FUZZ_BUILD_DIR:-build-fuzz}

CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVEX_BUILD_FUZZERS=ON -DKAVEX_BUILD_TESTS=OFF -DKAVEX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
for target in $targets; do
  work="$build/fuzz/work/$target"
  artifacts="$build/fuzz/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  corpora=("$work" "fuzz/corpus/$target")
  [[ -d "fuzz/regressions/$target" ]] && corpora+=("fuzz/regressions/$target")
  log="$build/fuzz/$target.log"
  echo "== $target: ${seconds} s"
  status=0
  TIMEFORMAT='%U %S'
  { time "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${corpora[@]}" >"$log" 2>&1; } 2>"$log.time" || status=$?
  cpu=$(awk '{ printf "%.1f", $1 + $2 }' "$log.time")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(find "$artifacts" -type f | wc -l)
  echo "   executions: ${execs:-?}  CPU seconds: ${cpu:-?}  exit: $status  inputs saved in $artifacts: $found"
  if ((status != 0)); then
    failed=1
    grep -E "ERROR|property violated|SUMMARY|Test unit written" "$log" | head -20 || true
    echo "   full log: $log"
  fi
done
exit $failed
