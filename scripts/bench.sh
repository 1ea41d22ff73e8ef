#!/usr/bin/env bash
# Builds the benchmarks optimised (-O2 -DNDEBUG; -g only for profilers) in build-bench, runs them
# with JSON output into bench-results/ and prints the ratio table.
#
#   scripts/bench.sh                 everything (the storage part took about 4 minutes on 15
#                                    cores with its data sets kept; building them adds a few)
#   KAVEX_BENCH_KEYS=100000 scripts/bench.sh
#                                    smaller data sets for the storage rows
#                                    (default 1000000; the "_10x" rows use 10x)
#   KAVEX_BENCH_DATA=DIR scripts/bench.sh
#                                    keep the data sets in DIR and reuse them in later runs
#   KAVEX_BENCH_100X=1 KAVEX_BENCH_DATA=DIR scripts/bench.sh
#                                    also the "_100x" rows (100 M records with the default N;
#                                    the set takes about a quarter of an hour to build, 1.2 GB)
#   BENCH_ONLY=keyexpr scripts/bench.sh
#                                    one binary: storage, keyexpr or datainfo
#   BENCH_ONLY=tool scripts/bench.sh
#                                    kavex-host end to end (scripts/bench_tool.py)
set -euo pipefail

cd "$(dirname "$0")/.."
build=build-bench
results=bench-results
jobs=${JOBS:-$(( $(nproc) < 6 ? $(nproc) : 6 ))}

generator=()
if [[ ! -f $build/CMakeCache.txt ]] && command -v ninja > /dev/null; then generator=(-G Ninja); fi
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG -g" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG -g" -DKAVEX_BUILD_BENCHMARKS=ON \
  > /dev/null
cmake --build "$build" -j "$jobs" --target storage_benchmark keyexpr_benchmark datainfo_benchmark

if [[ ${BENCH_ONLY:-} == tool ]]; then
  cmake --build "$build" -j "$jobs" --target kavex-host kbackend_rocksdb bench_server
  # The HTTP rows are measured beside a peer key-value service's HTTP gateway
  # in the same run: Debian's etcd-server, unpacked into the build directory
  # (nothing installed, no daemon started).
  peer=$build/peer/usr/bin/etcd
  if [[ ! -x $peer ]]; then
    rm -rf "$build/peer-download" && mkdir -p "$build/peer-download"
    if (cd "$build/peer-download" && apt-get download -qq etcd-server 2> /dev/null); then
      dpkg-deb -x "$build"/peer-download/etcd-server_*.deb "$build/peer"
    else
      echo "bench: could not fetch etcd-server; the HTTP rows run without their peer" >&2
    fi
    rm -rf "$build/peer-download"
  fi
  KAVEX_BENCH_PEER=$peer python3 scripts/bench_tool.py "$build" "$results"
  exit 0
fi

mkdir -p "$results"
run() {
  local name=$1
  shift
  if [[ -n ${BENCH_ONLY:-} && $BENCH_ONLY != "$name" ]]; then return; fi
  echo "== $name" >&2
  "$build/bench/${name}_benchmark" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" >&2
}
# The micro rows run three times; the table takes the medians.
run keyexpr --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
run datainfo --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
run storage

echo
echo "Ratios are reference time / plug-in time: higher is better, 1.00 is par."
python3 scripts/bench_table.py "$results"
echo "nproc: $(nproc)"
