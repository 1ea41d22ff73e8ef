#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and runs the installed
# kavex-host; builds the Debian package and checks what it holds (the
# copyright file, the maintainer scripts, the service's sandbox), then runs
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
  "bin/kavex-host lib/kavex/libkbackend_rocksdb.so share/bash-completion/completions/kavex-host share/doc/kavex-host/copyright share/man/man1/kavex-host.1.gz share/zsh/vendor-completions/_kavex-host" \
  "$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ' | sed 's/ $//')"

export KBACKEND_ROCKSDB_ROOT=$tmp/root
check "installed tool finds the installed plug-in" \
  "$prefix/lib/kavex/libkbackend_rocksdb.so" \
  "$("$prefix/bin/kavex-host" --version | python3 -c 'import json,sys; print(json.load(sys.stdin)["plugin_path"])')"
check "installed tool stores" '"Stored"' "$("$prefix/bin/kavex-host" put demo/a hello --timestamp 5/1)"
check "installed tool reads back" "hello 5" \
  "$("$prefix/bin/kavex-host" get 'demo/**' | python3 -c 'import json,sys; r=json.load(sys.stdin)[0]; print(r["value"], r["timestamp"]["time"])')"
check "manual page has its sections" "NAME|SYNOPSIS|DESCRIPTION|OPTIONS|COMMANDS|ENVIRONMENT|FILES|EXIT STATUS|SEE ALSO" \
  "$(zcat "$prefix/share/man/man1/kavex-host.1.gz" | grep '^\.SH ' | sed 's/^\.SH //; s/"//g' | tr '\n' '|' | sed 's/|$//')"
check "manual page has a section per command" "serve put get list completion" \
  "$(zcat "$prefix/share/man/man1/kavex-host.1.gz" | sed -n 's/^\.SS "\(put\|get\|list\|serve\|completion\)"$/\1/p' | tr '\n' ' ' | sed 's/ $//')"
check "manual page renders without warnings" "" \
  "$(zcat "$prefix/share/man/man1/kavex-host.1.gz" | groff -man -ww -z -Tutf8 2>&1)"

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
  "./etc/kavex-host/config.json ./lib/systemd/system/kavex-host.service ./usr/bin/kavex-host ./usr/lib/kavex/libkbackend_rocksdb.so ./usr/share/bash-completion/completions/kavex-host ./usr/share/doc/kavex-host/copyright ./usr/share/man/man1/kavex-host.1.gz ./usr/share/zsh/vendor-completions/_kavex-host" \
  "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ' | sed 's/ $//')"
check "package name and version" "kavex-host $version" "$(dpkg-deb -f "$deb" Package Version | awk '{print $2}' | tr '\n' ' ' | sed 's/ $//')"
check "package depends on RocksDB" "librocksdb" "$(dpkg-deb -f "$deb" Depends | grep -o 'librocksdb' | head -1)"
mkdir "$tmp/control"
dpkg-deb -e "$deb" "$tmp/control"
check "configuration is a conffile" "/etc/kavex-host/config.json" "$(cat "$tmp/control/conffiles")"
check "maintainer scripts, executable" "postinst rwxr-xr-x prerm rwxr-xr-x postrm rwxr-xr-x" \
  "$(for f in postinst prerm postrm; do echo "$f $(stat -c %A "$tmp/control/$f" 2>/dev/null | cut -c2-)"; done | tr '\n' ' ' | sed 's/ $//')"
for f in usr/bin/kavex-host usr/lib/kavex/libkbackend_rocksdb.so; do
  check "packaged $f is stripped" "stripped" \
    "$(dpkg-deb --fsys-tarfile "$deb" | tar -x -O "./$f" | file -b - | grep -o 'not stripped\|stripped$')"
done

dpkg-deb -x "$deb" "$tmp/fs"
unit=$tmp/fs/lib/systemd/system/kavex-host.service
check "unit runs serve on the packaged configuration" \
  "ExecStart=/usr/bin/kavex-host --config /etc/kavex-host/config.json serve --listen 127.0.0.1:8000" \
  "$(grep '^ExecStart=' "$unit")"
check "unit keeps the data under /var/lib" "Environment=KBACKEND_ROCKSDB_ROOT=/var/lib/kavex-host StateDirectory=kavex-host" \
  "$(grep -E '^(Environment|StateDirectory)=' "$unit" | tr '\n' ' ' | sed 's/ $//')"
# The sandbox's score (0 to 10, lower is safer) and misspelt or unknown
# directives, which systemd ignores with a warning.
exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 | sed -n 's/^→ Overall exposure level for kavex-host.service: \([0-9.]*\).*/\1/p')
check "unit's exposure (systemd-analyze security) is at most 3" "yes" \
  "$(awk -v e="$exposure" 'BEGIN { print (e != "" && e + 0 <= 3) ? "yes" : "no: \"" e "\"" }')"
sed "s|^ExecStart=/usr/bin/kavex-host |ExecStart=$tmp/fs/usr/bin/kavex-host |" "$unit" > "$tmp/kavex-host.service"
check "unit file is valid (systemd-analyze verify)" "" "$(systemd-analyze verify --man=no "$tmp/kavex-host.service" 2>&1)"

# The copyright file in Debian's machine-readable format: a header, every
# Files paragraph with its copyright and licence, every licence named with its text.
check "copyright file is machine-readable" "ok" "$(python3 - "$tmp/fs/usr/share/doc/kavex-host/copyright" <<'PY'
import re, sys
paragraphs = [p for p in re.split(r"\n\s*\n", open(sys.argv[1]).read().strip())]
def fields(p):
    out, name = {}, None
    for line in p.split("\n"):
        if line[:1] in (" ", "\t"):
            if name is None: return None
            out[name] += "\n" + line
        else:
            name, colon, value = line.partition(":")
            if not colon: return None
            out[name] = value.strip()
    return out
parsed = [fields(p) for p in paragraphs]
problems = []
if None in parsed: problems.append("a line that is neither a field nor a continuation")
else:
    if parsed[0].get("Format") != "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/":
        problems.append("no Format header")
    files = [p for p in parsed[1:] if "Files" in p]
    if not files: problems.append("no Files paragraph")
    texts = {p["License"].split("\n")[0] for p in parsed[1:] if "Files" not in p and "License" in p}
    for p in files:
        if not p.get("Copyright"): problems.append(f"Files {p['Files']}: no Copyright")
        head, _, text = p.get("License", "").partition("\n")
        if not head: problems.append(f"Files {p['Files']}: no License")
        elif not text and head not in texts: problems.append(f"licence {head} without its text")
print("; ".join(problems) or "ok")
PY
)"

# The maintainer scripts against stand-ins for systemctl and Debian's
# helpers, which log their calls; "systemd" runs them where
# /run/systemd/system exists, as on a booted system (a private /run), and
# "disabled" where an administrator disabled the service.
mkdir "$tmp/bin"
for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$tool" "$tmp/calls" > "$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done
printf 'if [ "$2" = was-enabled ] && [ -n "$KAVEX_TEST_DISABLED" ]; then exit 1; fi\n' >> "$tmp/bin/deb-systemd-helper"
if unshare -m true 2>/dev/null; then
  maintainer_cases=(
    # init | script | arguments | the calls it makes
    "systemd|postinst|configure|deb-systemd-helper unmask kavex-host.service; deb-systemd-helper --quiet was-enabled kavex-host.service; deb-systemd-helper enable kavex-host.service; systemctl --system daemon-reload; deb-systemd-invoke start kavex-host.service"
    "systemd|postinst|configure 0.6.0|deb-systemd-helper unmask kavex-host.service; deb-systemd-helper --quiet was-enabled kavex-host.service; deb-systemd-helper enable kavex-host.service; systemctl --system daemon-reload; deb-systemd-invoke restart kavex-host.service"
    "disabled|postinst|configure 0.6.0|deb-systemd-helper unmask kavex-host.service; deb-systemd-helper --quiet was-enabled kavex-host.service; deb-systemd-helper update-state kavex-host.service; systemctl --system daemon-reload; deb-systemd-invoke restart kavex-host.service"
    "none|postinst|configure|deb-systemd-helper unmask kavex-host.service; deb-systemd-helper --quiet was-enabled kavex-host.service; deb-systemd-helper enable kavex-host.service"
    "systemd|prerm|remove|deb-systemd-invoke stop kavex-host.service"
    "systemd|prerm|upgrade $version|"
    "none|prerm|remove|"
    "systemd|postrm|remove|systemctl --system daemon-reload"
    "systemd|postrm|purge|deb-systemd-helper purge kavex-host.service"
  )
  for case in "${maintainer_cases[@]}"; do
    IFS='|' read -r init script args expected <<<"$case"
    rm -f "$tmp/calls"
    disabled=""
    [[ $init == disabled ]] && disabled=1
    # shellcheck disable=SC2086  # the arguments are words
    PATH="$tmp/bin:$PATH" KAVEX_TEST_DISABLED=$disabled unshare -m sh -c 'mount -t tmpfs tmpfs /run && if [ "$1" != none ]; then mkdir -p /run/systemd/system; fi && shift && exec sh "$@"' \
      - "$init" "$tmp/control/$script" $args || echo "exit status $?" >> "$tmp/calls"
    check "$script $args ($init)" "$expected" "$(sed 's/$/; /' "$tmp/calls" 2>/dev/null | tr -d '\n' | sed 's/; $//')"
  done
else
  echo "skipped: the maintainer scripts' calls (unshare -m is not permitted here)"
fi

export KBACKEND_ROCKSDB_ROOT=$tmp/var
check "packaged tool with the packaged configuration" '"Stored"' \
  "$("$tmp/fs/usr/bin/kavex-host" --config "$tmp/fs/etc/kavex-host/config.json" put k v)"
check "packaged configuration's storage" '{"default":{"key_expr":"**","volume":{"create_db":true,"dir":"default","id":"rocksdb"}}}' \
  "$("$tmp/fs/usr/bin/kavex-host" --config "$tmp/fs/etc/kavex-host/config.json" status | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["storages"], separators=(",", ":"), sort_keys=True))')"

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
