#!/usr/bin/env bash
# Builds the project in build/ and runs kavex-host with the given arguments.
# Without arguments, runs a short tour on the embedded default configuration
# (one storage on "**") in a temporary root, feeding commands to the shell
# and printing each beside its answer.
set -euo pipefail

cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/configure.sh
configure_normal
# What the tool needs and what `cmake --install build` and cpack take.
ninja -C build installable >/dev/null

if (($# > 0)); then
  exec build/bin/kavex-host "$@"
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export KBACKEND_ROCKSDB_ROOT="$root"
echo "# kavex-host shell on the default configuration (databases in $root)" >&2
tour=(
  'put demo/greeting "hello, world"'
  'put demo/answer 42 --encoding text/plain'
  'get demo/**'
  'list'
  'delete demo/answer'
  'list'
  'status'
)
# On a pipe the shell answers each line with one line: each command is shown
# beside its answer.
coproc shell { build/bin/kavex-host shell; }
shell_pid=$shell_PID to_shell=${shell[1]} from_shell=${shell[0]}
for line in "${tour[@]}"; do
  echo "kavex> $line" >&2
  printf '%s\n' "$line" >&"$to_shell"
  if ! IFS= read -r -t 60 reply <&"$from_shell"; then
    echo "run.sh: no answer from the shell to: $line" >&2
    exit 1
  fi
  printf '%s\n' "$reply"
done
eval "exec $to_shell>&-"
wait "$shell_pid"
