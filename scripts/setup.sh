#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and
# non-interactive: packages already present are left alone, and apt is only
# called when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  librocksdb-dev libasio-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libcli11-dev libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev  # Beast's HTTP parser (header-only), in src/http/request_parser.cc
  clang-19 libclang-rt-19-dev libmosquitto-dev libedit-dev libssl-dev openssl curl python3
  python3-prometheus-client  # the metrics test parses a scrape with it
  wrk time  # the host tool's benchmark
  groff-base dpkg-dev file systemd chromium  # groff: the manual page's check; file: cpack -G DEB; systemd: systemd-analyze in the package test
  zsh  # the completion test parses and runs the zsh script
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq </dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
