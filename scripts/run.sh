#!/usr/bin/env bash
# Builds the project in build/ and runs kavex-host with the given arguments.
# Without arguments, runs a short tour on the embedded default configuration
# (one storage on "**") in a temporary root, feeding commands to the shell.
set -euo pipefail

cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVEX_BUILD_BENCHMARKS=OFF >/dev/null
ninja -C build kavex-host kbackend_rocksdb >/dev/null

if (($# > 0)); then
  exec build/bin/kavex-host "$@"
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export KBACKEND_ROCKSDB_ROOT="$root"
echo "# kavex-host shell on the default configuration (databases in $root)" >&2
tour='put demo/greeting "hello, world"
put demo/answer 42 --encoding text/plain
get demo/**
list
delete demo/answer
list
status'
while IFS= read -r line; do echo "> $line" >&2; done <<<"$tour"
build/bin/kavex-host shell <<<"$tour"
