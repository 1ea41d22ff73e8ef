#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and runs the installed
# kavex-host; builds the Debian package and checks what it holds, then runs
# the tool unpacked from it with its packaged configuration.
#   bash packaging/install_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [[ "$2" == "$3" ]]; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    echo "  expected: $2"
    echo "  actual:   $3"
    failures=$((failures + 1))
  fi
}

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
check "installed files" \
  "bin/kavex-host lib/kavex/libkbackend_rocksdb.so share/man/man1/kavex-host.1" \
  "$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ' | sed 's/ $//')"

export KBACKEND_ROCKSDB_ROOT=$tmp/root
check "installed tool finds the installed plug-in" \
  "$prefix/lib/kavex/libkbackend_rocksdb.so" \
  "$("$prefix/bin/kavex-host" --version | python3 -c 'import json,sys; print(json.load(sys.stdin)["plugin_path"])')"
check "installed tool stores" '"Stored"' "$("$prefix/bin/kavex-host" put demo/a hello --timestamp 5/1)"
check "installed tool reads back" "hello 5" \
  "$("$prefix/bin/kavex-host" get 'demo/**' | python3 -c 'import json,sys; r=json.load(sys.stdin)[0]; print(r["value"], r["timestamp"]["time"])')"
check "manual page has its sections" "NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES" \
  "$(grep '^\.SH ' "$prefix/share/man/man1/kavex-host.1" | grep -v 'EXIT STATUS' | sed 's/^\.SH //; s/"//g' | head -6 | tr '\n' ' ' | sed 's/ $//')"

# A copy of the tool without the plug-in says which file it looked for.
mkdir "$tmp/lone"
cp "$prefix/bin/kavex-host" "$tmp/lone/"
set +e
err=$("$tmp/lone/kavex-host" list 2>&1 >/dev/null)
code=$?
set -e
check "a lone copy fails" 1 "$code"
expected="Failed to load storage plug-in $tmp/lone/libkbackend_rocksdb.so: "
check "a lone copy names the plug-in it looked for" "$expected" "${err:0:${#expected}}"

# The package.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >/dev/null
deb=$tmp/pkg/kavex-host_${version}_$(dpkg --print-architecture).deb
check "package contents" \
  "./etc/kavex-host/config.json ./lib/systemd/system/kavex-host.service ./usr/bin/kavex-host ./usr/lib/kavex/libkbackend_rocksdb.so ./usr/share/man/man1/kavex-host.1" \
  "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ' | sed 's/ $//')"
check "package name and version" "kavex-host $version" "$(dpkg-deb -f "$deb" Package Version | awk '{print $2}' | tr '\n' ' ' | sed 's/ $//')"
check "package depends on RocksDB" "librocksdb" "$(dpkg-deb -f "$deb" Depends | grep -o 'librocksdb' | head -1)"
mkdir "$tmp/control"
dpkg-deb -e "$deb" "$tmp/control"
check "configuration is a conffile" "/etc/kavex-host/config.json" "$(cat "$tmp/control/conffiles")"

dpkg-deb -x "$deb" "$tmp/fs"
unit=$tmp/fs/lib/systemd/system/kavex-host.service
check "unit runs serve on the packaged configuration" \
  "ExecStart=/usr/bin/kavex-host --config /etc/kavex-host/config.json serve --listen 127.0.0.1:8000" \
  "$(grep '^ExecStart=' "$unit")"
check "unit keeps the data under /var/lib" "Environment=KBACKEND_ROCKSDB_ROOT=/var/lib/kavex-host StateDirectory=kavex-host" \
  "$(grep -E '^(Environment|StateDirectory)=' "$unit" | tr '\n' ' ' | sed 's/ $//')"
export KBACKEND_ROCKSDB_ROOT=$tmp/var
check "packaged tool with the packaged configuration" '"Stored"' \
  "$("$tmp/fs/usr/bin/kavex-host" --config "$tmp/fs/etc/kavex-host/config.json" put k v)"
check "packaged configuration's storage" '{"default":{"key_expr":"**","volume":{"create_db":true,"dir":"default","id":"rocksdb"}}}' \
  "$("$tmp/fs/usr/bin/kavex-host" --config "$tmp/fs/etc/kavex-host/config.json" status | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["storages"], separators=(",", ":"), sort_keys=True))')"

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
