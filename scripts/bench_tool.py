#!/usr/bin/env python3
"""Measures kavex-host end to end and prints each figure beside its goal.

Usage: bench_tool.py BUILD_DIR RESULTS_DIR

BUILD_DIR holds bin/kavex-host, the plug-in next to it,
bench/storage_benchmark (for the raw RocksDB reference and the storage's
in-process rate, measured in the same run) and bench/bench_server (the bare
HTTP ceiling; without it those ratio rows are left out). Every server this
starts listens on 127.0.0.1 only; every load is bounded in requests or
seconds. Writes RESULTS_DIR/tool.json and prints the
table. Run it on at least four cores of its own (scripts/bench.sh: under
`flock /tmp/kavex-bench.lock taskset -c 10-14`): servers then run on the
first two of them, curl, wrk and the measuring clients on the others. The
soft limit of open files is raised to the hard one (the idle-connection row
holds 11 000 connections; fewer when the limit is lower).

Environment: KAVEX_BENCH_IMPORT_LINES (default 1000000) and
KAVEX_BENCH_SHELL_LINES (default 60000) scale the data sets,
KAVEX_BENCH_ROUNDS (default 3) the alternating rounds of the paired rows;
KAVEX_BENCH_PEER names a peer key-value service's binary (etcd, whose HTTP
gateway takes the same load in the same run: the HTTP rows then also give the
ratio to it). Without it those ratio rows are left out.
"""

import base64
import collections
import contextlib
import http.client
import json
import multiprocessing
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BUILD, RESULTS = sys.argv[1], sys.argv[2]
HOST = os.path.join(BUILD, "bin", "kavex-host")
STORAGE_BENCH = os.path.join(BUILD, "bench", "storage_benchmark")
BENCH_SERVER = os.path.join(BUILD, "bench", "bench_server")
IMPORT_LINES = int(os.environ.get("KAVEX_BENCH_IMPORT_LINES", "1000000"))
PEER = os.environ.get("KAVEX_BENCH_PEER", "")
SHELL_LINES = int(os.environ.get("KAVEX_BENCH_SHELL_LINES", "60000"))
ROUNDS = int(os.environ.get("KAVEX_BENCH_ROUNDS", "3"))
GROUPS = 5  # keys bench/gN/...: one group is a fifth of the entries

# Servers on two of the cores this runs on, their load on the others.
_CPUS = sorted(os.sched_getaffinity(0))
SERVER_CPUS, LOAD_CPUS = (_CPUS[:2], _CPUS[2:]) if len(_CPUS) >= 4 else (_CPUS, _CPUS)
# The threads of kavex-host serve's runtime on SERVER_CPUS: 3, or 2 on 2 CPUs
# or fewer (host_runtime_threads, src/async/runtime.h).
RUNTIME_THREADS = min(3, max(2, len(SERVER_CPUS)))


def on_cpus(cpus, args):
    return ["taskset", "-c", ",".join(map(str, cpus))] + list(args)


@contextlib.contextmanager
def on_load_cpus():
    """Runs the calling thread, and the threads and processes it starts, on
    LOAD_CPUS (off the servers' cores)."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, LOAD_CPUS)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def raise_fd_limit():
    """The soft limit of open files raised to the hard one (servers started
    later inherit it); returns it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = hard if hard != resource.RLIM_INFINITY else 1 << 20
    if soft != target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return target

rows = []


def row(name, measured, unit, goal, ok, note=""):
    rows.append({"row": name, "measured": measured, "unit": unit, "goal": goal, "meets": ok, "note": note})
    print(f"  {name}: {number(measured)} {unit} (goal {goal}){' ' + note if note else ''}", file=sys.stderr)


def rounds_row(name, values, unit, goal, meets, note=""):
    """A row of the median of per-round `values`; the note gives how many
    rounds meet the goal on their own, and each round's value."""
    passed = sum(1 for v in values if meets(v))
    median = statistics.median(values)
    row(name, median, unit, goal, meets(median),
        f"({passed}/{len(values)} rounds meet; rounds {fmt(values)}{'; ' + note if note else ''})")


def timed(args, env, stdin=None, stdout=subprocess.DEVNULL):
    """Runs a command under /usr/bin/time; returns (seconds, peak RSS in MB)."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.monotonic()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + args, env=env, stdin=stdin,
                       stdout=stdout, stderr=subprocess.DEVNULL, check=True)
        seconds = time.monotonic() - start
        peak_kb = int(report.read().strip().splitlines()[-1])
    return seconds, peak_kb / 1024


def raw_listed_keys_ns(keys_file):
    """Per entry, the storage benchmark's raw ingest step (a Get of the record,
    then one batch of payload and record, the plug-in's options) over the
    keys and values of `keys_file` in its order, into a new database."""
    out = subprocess.run([STORAGE_BENCH, "--benchmark_filter=^raw/ingest_listed_keys/", "--benchmark_format=json"],
                         env=dict(os.environ, KAVEX_BENCH_RAW_KEYS=keys_file), check=True, capture_output=True,
                         text=True).stdout
    entry = json.loads(out)["benchmarks"][0]
    return 1e9 / entry["items_per_second"]


def peak_rss_mb(pid, field="VmHWM"):
    """The peak resident memory of a running process (or with field="VmRSS",
    the present one), in MB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


class Server:
    """kavex-host serve on a free loopback port."""

    def __init__(self, env, extra=()):
        self.proc = subprocess.Popen(on_cpus(SERVER_CPUS, [HOST, "serve", "--listen", "127.0.0.1:0", *extra]), env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.port = int(json.loads(line)["listening"].rsplit(":", 1)[1])
        self.url = f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


class BareServer(Server):
    """bench_server `ours` (src/http/bench_server.cc): the same HTTP library
    as serve with a constant reply ("Stored") and no storage, on as many
    threads as serve's runtime, on the servers' cores: the ceiling of the
    transport."""

    def __init__(self):
        self.proc = subprocess.Popen(on_cpus(SERVER_CPUS, [BENCH_SERVER, "ours", "0", str(RUNTIME_THREADS)]),
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.url = f"http://127.0.0.1:{self.port}"


def put_value(url, key, value="value"):
    subprocess.run(["curl", "-sf", "-o", "/dev/null", "-X", "PUT", "-H", "Content-Type: text/plain", "--data-binary",
                    value, f"{url}/{key}"], check=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Peer:
    """etcd on free loopback ports, its data in `work`; its HTTP gateway takes
    the same PUT and GET load as kavex-host serve."""

    def __init__(self, work, data_dir):
        client, peer = free_port(), free_port()
        self.url = f"http://127.0.0.1:{client}"
        peer_url = f"http://127.0.0.1:{peer}"
        self.proc = subprocess.Popen(on_cpus(SERVER_CPUS, [
            PEER, "--data-dir", data_dir, "--listen-client-urls", self.url, "--advertise-client-urls", self.url,
            "--listen-peer-urls", peer_url, "--initial-advertise-peer-urls", peer_url,
            "--initial-cluster", f"default={peer_url}"]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while subprocess.run(["curl", "-sf", "-o", "/dev/null", "-X", "POST", self.url + "/v3/kv/put", "-d",
                              json.dumps({"key": b64("bench/g0/0000000"), "value": b64("value")})]).returncode:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the peer did not start")
            time.sleep(0.1)
        # The same keys as the PUT load on kavex-host: /http/N, N below 50 000.
        self.put_lua = os.path.join(work, "peer-put.lua")
        with open(self.put_lua, "w") as f:
            f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nlocal keys = {\n')
            f.write(",\n".join(f'"{b64(f"http/{n}")}"' for n in range(50000)))
            f.write('}\nlocal n = 0\nrequest = function()\n  n = n + 1\n'
                    '  return wrk.format(nil, "/v3/kv/put", nil, \'{"key":"\' .. keys[n % 50000 + 1] .. '
                    '\'","value":"\' .. "' + b64("value") + '" .. \'"}\')\nend\n')
        self.get_lua = os.path.join(work, "peer-get.lua")
        with open(self.get_lua, "w") as f:
            f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\n'
                    f'wrk.body = \'{{"key":"{b64("http/1")}"}}\'\n')

    def load(self, method):
        """(script, url) of the peer's request for `method` (PUT or GET)."""
        if method == "PUT":
            return self.put_lua, self.url + "/"
        return self.get_lua, self.url + "/v3/kv/range"

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


def write_put_lua(path, header="", body="value", new_keys=False):
    """A wrk script of PUTs of `body` (text/plain), `header` (Lua) added: to
    /http/N, N cycling through 50 000 keys, or with `new_keys` to a key no
    request wrote before (/put/THREAD/N)."""
    with open(path, "w") as f:
        f.write(f'wrk.method = "PUT"\nwrk.body = "{body}"\nwrk.headers["Content-Type"] = "text/plain"\n{header}'
                'local n = 0\n')
        if new_keys:
            f.write('local threads = 0\nsetup = function(thread)\n  threads = threads + 1\n'
                    '  thread:set("writer", threads)\nend\nrequest = function()\n  n = n + 1\n'
                    '  return wrk.format(nil, "/put/" .. writer .. "/" .. n)\nend\n')
        else:
            f.write('request = function()\n  n = n + 1\n  return wrk.format(nil, "/http/" .. (n % 50000))\nend\n')


def b64(text):
    return base64.b64encode(text.encode()).decode()


Load = collections.namedtuple("Load", "rate p50 p99 socket_errors")


def wrk_ms(out, percentile):
    """A latency percentile of wrk --latency's output, in ms."""
    found = re.search(percentile + r"%\s+([\d.]+)(us|ms|s)\b", out)
    return float(found.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[found.group(2)]


def wrk(url, connections, seconds, script=None):
    """A Load from wrk --latency: requests per second, p50 and p99 in ms, and
    its socket errors (connect, read, write, timeout; summed). Error replies
    fail the run."""
    args = on_cpus(LOAD_CPUS, ["wrk", f"-t{min(connections, len(LOAD_CPUS))}", f"-c{connections}",
                               f"-d{seconds}s", "--latency"])
    if script:
        args += ["-s", script]
    out = subprocess.run(args + [url], check=True, capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError(f"wrk saw {errors.group(1)} error replies: {out}")
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return Load(rate, wrk_ms(out, "50"), wrk_ms(out, "99"),
                sum(map(int, socket_errors.groups())) if socket_errors else 0)


NORMAL_REQUEST = b"GET /bench/g0/0000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def normal_client_latencies(port, requests, new_connection=False):
    """Latencies in ms of `requests` sequential GETs of one key on one
    kept-alive connection (with `new_connection`: each on a new one), and how
    many failed (no 200 within 5 s; their time counted)."""
    out, failures, sock = [], 0, None
    for _ in range(requests):
        start = time.monotonic()
        try:
            if sock is None:
                sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(NORMAL_REQUEST)
            if not read_reply(sock).startswith(b"HTTP/1.1 200"):
                failures += 1
        except OSError:
            failures += 1
            sock.close()
            sock = None
        out.append((time.monotonic() - start) * 1e3)
        if new_connection and sock is not None:
            sock.close()
            sock = None
    if sock is not None:
        sock.close()
    return out, failures


def read_reply(sock):
    """Reads one whole reply with a Content-Length; returns its head."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += received(sock)
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
    while len(body) < length:
        body += received(sock)
    return head


def received(sock):
    data = sock.recv(65536)
    if not data:
        raise ConnectionError("the server closed the connection")
    return data


def p99(values):
    return statistics.quantiles(values, n=100)[98]


def slow_clients(port, count, stop):
    """Half sit idle on open connections, half send a request one byte every 0.5 s."""
    socks = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        socks.append(s)
    request = NORMAL_REQUEST[:-2] + b"X-Padding: " + b"p" * 200 + b"\r\n\r\n"
    step = 0
    while not stop.wait(0.5):
        for i, s in enumerate(socks):
            if i % 2 == 1:
                try:
                    s.send(request[step % len(request):step % len(request) + 1])
                except OSError:
                    pass
        step += 1
    for s in socks:
        s.close()


def shell_rows(work, env):
    """The shell row: SHELL_LINES `put` lines with a timestamp each through
    one `kavex-host shell` process (its whole run, less that of an empty
    session), beside the raw ingest step over the same keys and values, in
    ROUNDS alternating rounds, each on a new root. Returns the raw step's
    median in ns."""
    shell_file = os.path.join(work, "shell.txt")
    keys_file = os.path.join(work, "shell-keys.tsv")
    with open(shell_file, "w") as shell, open(keys_file, "w") as keys:
        for i in range(SHELL_LINES):
            shell.write(f"put shell/k{i:06d} value-{i} --timestamp {1000 + i}/1\n")
            keys.write(f"shell/k{i:06d}\tvalue-{i}\n")
    print(f"== shell: {SHELL_LINES} put lines beside raw Get + batch, {ROUNDS} rounds", file=sys.stderr)
    shell_us, raw_us, ratios, empty_ms = [], [], [], []

    def shell_once():
        round_env = dict(env, KBACKEND_ROCKSDB_ROOT=tempfile.mkdtemp(prefix="shell-", dir=work))
        empty_s, _ = timed([HOST, "shell"], round_env, stdin=subprocess.DEVNULL)
        with open(shell_file) as f:
            whole_s, _ = timed([HOST, "shell"], round_env, stdin=f)
        shutil.rmtree(round_env["KBACKEND_ROCKSDB_ROOT"])
        empty_ms.append(empty_s * 1e3)
        return (whole_s - empty_s) / SHELL_LINES * 1e6

    for r in range(ROUNDS):
        if r % 2 == 0:
            shell_us.append(shell_once())
            raw_us.append(raw_listed_keys_ns(keys_file) / 1e3)
        else:
            raw_us.append(raw_listed_keys_ns(keys_file) / 1e3)
            shell_us.append(shell_once())
        ratios.append(raw_us[-1] / shell_us[-1])
    raw = statistics.median(raw_us)
    row("raw Get + batch of two puts, the shell's keys and values", raw, "us/op", "reference", True,
        f"(storage_benchmark raw/ingest_listed_keys, the plug-in's options; rounds {fmt(raw_us)})")
    ratio = statistics.median(ratios)
    row("shell put --timestamp, per line, x raw", ratio, "x", ">= 0.8", ratio >= 0.8,
        f"({statistics.median(shell_us):.2f} us a line, rounds {fmt(shell_us)} us, ratios {fmt(ratios)}; "
        f"empty session {fmt(empty_ms)} ms taken off)")
    return raw * 1e3


def number(value):
    return f"{value:.0f}" if abs(value) >= 1000 else f"{value:.4g}"


def fmt(values):
    return "/".join(map(number, values))


def put_loop(port, stop, latencies):
    """Sequential kept-alive PUTs of keys /during/N until `stop` is set; the
    latency of each in ms into `latencies`."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    n = 0
    while not stop.is_set():
        request = (f"PUT /during/{n % 1000} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                   f"Content-Length: 5\r\n\r\nvalue").encode()
        start = time.monotonic()
        sock.sendall(request)
        head = read_reply(sock)
        if not head.startswith(b"HTTP/1.1 2"):
            raise RuntimeError(f"PUT failed: {head!r}")
        latencies.append((time.monotonic() - start) * 1e3)
        n += 1
    sock.close()


def put_during_large_get_rows(server, matches):
    """A PUT loop on one connection while `GET /bench/**` streams every stored
    value (curl on the load's cores, reading as fast as it can), in ROUNDS
    rounds; beside it the same loop for as long with no GET running."""
    print(f"== PUT loop during GET of {matches} values, {ROUNDS} rounds", file=sys.stderr)
    during, alone, gets = [], [], []
    for _ in range(ROUNDS):
        stop = threading.Event()
        lat = []
        loop = threading.Thread(target=put_loop, args=(server.port, stop, lat))
        loop.start()
        start = time.monotonic()
        subprocess.run(on_cpus(LOAD_CPUS, ["curl", "-sf", "-o", "/dev/null", server.url + "/bench/**"]), check=True)
        took = time.monotonic() - start
        stop.set()
        loop.join()
        during.append(lat)
        gets.append(took * 1e3)
        stop = threading.Event()
        lat = []
        loop = threading.Thread(target=put_loop, args=(server.port, stop, lat))
        loop.start()
        time.sleep(took)
        stop.set()
        loop.join()
        alone.append(lat)
    maxes = [max(l) for l in during]
    p99s = [p99(l) for l in during]
    row(f"HTTP PUT during GET of {matches} values, longest", max(maxes), "ms", "<= 25 (then <= 10)",
        max(maxes) <= 25, f"(rounds {fmt(maxes)} ms; p99 {fmt(p99s)} ms; {sum(map(len, during))} PUTs; GET took "
        f"{fmt(gets)} ms; the same loop alone: longest {fmt([max(l) for l in alone])} ms, p99 "
        f"{fmt([p99(l) for l in alone])} ms)")
    row(f"HTTP PUT during GET of {matches} values, p99", max(p99s), "ms", "<= 25", max(p99s) <= 25)


def peer_rows(work):
    """HTTP PUT and GET at 16 connections against etcd's gateway with the
    durability matched both ways: kavex-host with `"sync": true` beside etcd
    with its data on disk (both wait for an fsync per write), and kavex-host
    by default beside etcd with its data on tmpfs (neither waits). Each side
    on a new database, in ROUNDS rounds alternating which side goes first."""
    for sync, peer_dir, label in ((True, work, '"sync": true vs etcd on disk'),
                                  (False, "/dev/shm", "default vs etcd on tmpfs")):
        print(f"== HTTP against etcd, {label}", file=sys.stderr)
        root = tempfile.mkdtemp(prefix="matched-", dir=work)
        config = os.path.join(root, "config.json")
        with open(config, "w") as f:
            json.dump({"storages": {"bench": {"key_expr": "**", "volume": {
                "id": "rocksdb", "dir": "bench", "create_db": True, "sync": sync}}}}, f)
        server = Server(dict(os.environ, KBACKEND_ROCKSDB_ROOT=root, KAVEX_CONFIG=config))
        peer_data = tempfile.mkdtemp(prefix="kavex-bench-peer-", dir=peer_dir)
        peer = Peer(work, peer_data)
        put_lua = os.path.join(work, "put.lua")
        try:
            for method in ("PUT", "GET"):
                ours, theirs = [], []
                for r in range(ROUNDS):
                    kavex = lambda: ours.append(wrk(server.url + ("/" if method == "PUT" else "/http/1"), 16, 5,
                                                    put_lua if method == "PUT" else None).rate)
                    etcd = lambda: theirs.append(wrk(peer.load(method)[1], 16, 5, peer.load(method)[0]).rate)
                    for side in ((kavex, etcd) if r % 2 == 0 else (etcd, kavex)):
                        side()
                ratios = [a / b for a, b in zip(ours, theirs)]
                ratio = statistics.median(ratios)
                row(f"HTTP {method}, 16 clients, ÷ etcd, {label}", ratio, "x", ">= 3", ratio >= 3,
                    f"(kavex-host {fmt(ours)} req/s, etcd {fmt(theirs)} req/s, ratios {fmt(ratios)})")
        finally:
            peer.stop()
            server.stop()
            shutil.rmtree(peer_data, ignore_errors=True)


def first_byte_cli(args, env):
    start = time.monotonic()
    proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    proc.stdout.read(1)
    first = time.monotonic() - start
    shutil.copyfileobj(proc.stdout, open(os.devnull, "wb"))
    proc.wait()
    return first * 1e3


def first_byte_http(url):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_starttransfer} %{time_total}", url],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]) * 1e3, float(out[1]) * 1e3


def access_rows(work, rounds=3, seconds=5):
    """PUT at 16 keep-alive clients with a bearer token, with /@metrics scraped
    every 100 ms, and over TLS, each beside the plain PUT of the same round (a
    fresh service and database per row, the rows of a round in rotating
    order); rows: the median of the rounds' ratios."""
    token = "bench-token-0123456789abcdef"
    digest = subprocess.run(["sha256sum"], input=token, capture_output=True, text=True, check=True).stdout.split()[0]
    tokens = os.path.join(work, "tokens")
    with open(tokens, "w") as f:
        f.write(f"write {digest} bench\n")
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    scripts = {}
    for name, header in (("plain", ""), ("token", f'wrk.headers["Authorization"] = "Bearer {token}"\n')):
        scripts[name] = os.path.join(work, f"put-{name}.lua")
        write_put_lua(scripts[name], header)
    modes = {"plain": ([], "plain", "http"), "token": (["--auth-file", tokens], "token", "http"),
             "scrape": ([], "plain", "http"), "tls": (["--tls-cert", cert, "--tls-key", key], "plain", "https")}
    rates = {mode: [] for mode in modes}
    order = list(modes)
    for r in range(rounds):
        for mode in order[r % len(order):] + order[:r % len(order)]:
            extra, script, scheme = modes[mode]
            env = dict(os.environ, KBACKEND_ROCKSDB_ROOT=os.path.join(work, f"access-{mode}-{r}"))
            server = Server(env, extra)
            stop = threading.Event()
            scraper = None
            try:
                url = f"{scheme}://127.0.0.1:{server.port}/"
                wrk(url, 16, 1, scripts[script])  # warm-up
                if mode == "scrape":
                    # One kept-alive connection, as a Prometheus server scrapes
                    # (a process per scrape would cost the load more than the
                    # scrape does).
                    def scrape(port=server.port):
                        connection = http.client.HTTPConnection("127.0.0.1", port)
                        while not stop.wait(0.1):
                            connection.request("GET", "/@metrics")
                            connection.getresponse().read()
                        connection.close()
                    scraper = threading.Thread(target=scrape)
                    scraper.start()
                rates[mode].append(wrk(url, 16, seconds, scripts[script]).rate)
            finally:
                stop.set()
                if scraper:
                    scraper.join()
                server.stop()
    plain = rates["plain"]
    for mode, name, goal, floor in (("token", "with a bearer token", ">= 0.95", 0.95),
                                    ("scrape", "with /@metrics scraped every 100 ms", ">= 0.98", 0.98),
                                    ("tls", "over TLS", ">= 0.6", 0.6)):
        ratio = statistics.median(m / p for m, p in zip(rates[mode], plain))
        row(f"HTTP PUT keep-alive, 16 clients, {name} ÷ plain (same rounds)", ratio, "x", goal, ratio >= floor,
            f"(median of {rounds} rounds; {statistics.median(rates[mode]):.0f} vs {statistics.median(plain):.0f} "
            "req/s)")


def in_process_ingest_rate():
    """Records per second of storage_benchmark's storage/ingest_16_writers on
    the servers' cores: 16 writer tasks on a runtime of as many threads as
    serve's there (RUNTIME_THREADS), new 16-byte keys, 64-byte values, no
    fsync (serve's default); the median of the plug-in's blocks."""
    out = subprocess.run(on_cpus(SERVER_CPUS, [STORAGE_BENCH, "--benchmark_filter=^storage/ingest_16_writers/",
                                               "--benchmark_format=json"]),
                         check=True, capture_output=True, text=True).stdout
    return 1e9 / json.loads(out)["benchmarks"][0]["plugin_ns/op"]


def http_loads(server, put_lua, seconds=5):
    """PUT at 16 keep-alive connections, then GET of /http/1 at 16 and 256."""
    return {"PUT 16": wrk(server.url + "/", 16, seconds, put_lua),
            "GET 16": wrk(server.url + "/http/1", 16, seconds),
            "GET 256": wrk(server.url + "/http/1", 256, seconds)}


def ceiling_rows(work):
    """The HTTP goals beside their references, in ROUNDS rounds rotating which
    side goes first: kavex-host serve on a new root per round; the bare
    ceiling (BareServer), the same loads; the storage's in-process rate with
    16 writers (in_process_ingest_rate). The PUTs write new keys with 64-byte
    values, as the in-process row does."""
    put_lua = os.path.join(work, "put-new-keys.lua")
    write_put_lua(put_lua, body="v" * 64, new_keys=True)
    bare = os.access(BENCH_SERVER, os.X_OK)
    print(f"== HTTP goals: serve{', bare ceiling' if bare else ''}, in-process ingest; {ROUNDS} rounds",
          file=sys.stderr)
    if not bare:
        print(f"  (no {BENCH_SERVER}: the rows against the bare ceiling are left out)", file=sys.stderr)
    served, ceiling, in_process, serve_mb = [], [], [], []

    def serve_side(r):
        root = tempfile.mkdtemp(prefix=f"goals-{r}-", dir=work)
        server = Server(dict(os.environ, KBACKEND_ROCKSDB_ROOT=root))
        try:
            put_value(server.url, "http/1")
            served.append(http_loads(server, put_lua))
            serve_mb.append(peak_rss_mb(server.proc.pid))
        finally:
            server.stop()
            shutil.rmtree(root)

    def bare_side(r):
        server = BareServer()
        try:
            ceiling.append(http_loads(server, put_lua))
        finally:
            server.stop()

    sides = [serve_side, lambda r: in_process.append(in_process_ingest_rate())] + ([bare_side] if bare else [])
    for r in range(ROUNDS):
        for side in sides[r % len(sides):] + sides[:r % len(sides)]:
            side(r)

    def of(loads, name, field):
        return [getattr(load[name], field) for load in loads]

    put_rates = of(served, "PUT 16", "rate")
    note = f"serve {fmt(put_rates)} req/s, peak memory {fmt(serve_mb)} MB"
    if bare:
        rounds_row("HTTP PUT, 16 keep-alive, ÷ the bare ceiling (same rounds)",
                   [a / b for a, b in zip(put_rates, of(ceiling, "PUT 16", "rate"))], "x", ">= 0.5",
                   lambda v: v >= 0.5, f"{note}; bare {fmt(of(ceiling, 'PUT 16', 'rate'))} req/s")
    rounds_row("HTTP PUT, 16 keep-alive, ÷ in-process ingest, 16 writers",
               [a / b for a, b in zip(put_rates, in_process)], "x", ">= 0.5", lambda v: v >= 0.5,
               f"{note}; storage/ingest_16_writers on the servers' cores {fmt(in_process)} rec/s")
    rounds_row("HTTP PUT, 16 keep-alive, p50", of(served, "PUT 16", "p50"), "ms", "<= 0.3", lambda v: v <= 0.3,
               f"p99 {fmt(of(served, 'PUT 16', 'p99'))} ms" +
               (f"; bare p50 {fmt(of(ceiling, 'PUT 16', 'p50'))} ms" if bare else ""))
    if bare:
        rounds_row("HTTP GET, 16 keep-alive, ÷ the bare ceiling (same rounds)",
                   [a / b for a, b in zip(of(served, "GET 16", "rate"), of(ceiling, "GET 16", "rate"))], "x",
                   ">= 0.7", lambda v: v >= 0.7,
                   f"serve {fmt(of(served, 'GET 16', 'rate'))} req/s, bare {fmt(of(ceiling, 'GET 16', 'rate'))}")
    rounds_row("HTTP GET, 256 keep-alive, p99", of(served, "GET 256", "p99"), "ms", "<= 10", lambda v: v <= 10,
               f"{fmt(of(served, 'GET 256', 'rate'))} req/s, p50 {fmt(of(served, 'GET 256', 'p50'))} ms, socket "
               f"errors {sum(of(served, 'GET 256', 'socket_errors'))}" +
               (f"; bare p99 {fmt(of(ceiling, 'GET 256', 'p99'))} ms" if bare else ""))


def hold_connections(port, idle, trickle, ready, stop):
    """(A child process on LOAD_CPUS.) Opens `idle` connections, each of
    which gets one GET answered and then stays open and quiet, and `trickle`
    connections each sending GETs a byte a second; sets `ready` once all are
    open and goes on until `stop`."""
    os.sched_setaffinity(0, LOAD_CPUS)
    held = []
    for _ in range(idle):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(NORMAL_REQUEST)
        read_reply(sock)
        held.append(sock)
    tricklers = [socket.create_connection(("127.0.0.1", port)) for _ in range(trickle)]
    ready.set()
    step = 0
    while not stop.wait(1.0):
        for sock in tricklers:
            try:
                sock.send(NORMAL_REQUEST[step % len(NORMAL_REQUEST):][:1])
            except OSError:
                pass
        step += 1
    for sock in held + tricklers:
        sock.close()


def idle_rows(work, fd_limit):
    """A normal client (GETs of one key, kept alive, then a new connection
    each) beside 10 000 idle keep-alive connections and 1 000 trickling a
    byte a second (held by another process on the load's cores; fewer if the
    open-file limit is lower), one run on a new root; serve's timeouts long
    enough to keep them all."""
    idle, trickle = 10000, 1000
    if fd_limit < idle + trickle + 256:
        idle, trickle = (fd_limit - 256) * 10 // 11, (fd_limit - 256) // 11
    print(f"== HTTP normal client beside {idle} idle and {trickle} trickling connections", file=sys.stderr)
    root = tempfile.mkdtemp(prefix="idle-", dir=work)
    server = Server(dict(os.environ, KBACKEND_ROCKSDB_ROOT=root),
                    ["--max-connections", str(idle + trickle + 100), "--idle-timeout-ms", "600000",
                     "--read-timeout-ms", "600000"])
    forked = multiprocessing.get_context("fork")
    ready, stop = forked.Event(), forked.Event()
    holder = forked.Process(target=hold_connections, args=(server.port, idle, trickle, ready, stop))
    try:
        put_value(server.url, "bench/g0/0000000")
        holder.start()
        opened = time.monotonic()
        if not ready.wait(300):
            raise RuntimeError("the idle connections did not open")
        opened = time.monotonic() - opened
        time.sleep(2.0)
        with on_load_cpus():
            kept, kept_failed = normal_client_latencies(server.port, 40000)
            new, new_failed = normal_client_latencies(server.port, 10000, new_connection=True)
        held_mb = peak_rss_mb(server.proc.pid, "VmRSS")
        peak_mb = peak_rss_mb(server.proc.pid)
    finally:
        stop.set()
        if holder.pid is not None:
            holder.join()
        server.stop()
        shutil.rmtree(root)
    name = f"HTTP normal client beside {idle} idle + {trickle} trickling"
    row(f"{name}, p99", max(p99(kept), p99(new)), "ms", "<= 10", max(p99(kept), p99(new)) <= 10,
        f"(one run; kept alive: {len(kept)} GETs, p50 {statistics.median(kept):.3f}, p99 {p99(kept):.2f}, max "
        f"{max(kept):.1f} ms; a new connection each: {len(new)}, p50 {statistics.median(new):.3f}, p99 "
        f"{p99(new):.2f}, max {max(new):.1f} ms; the connections opened in {opened:.1f} s)")
    row(f"{name}, failed requests", kept_failed + new_failed, "", "0", kept_failed + new_failed == 0)
    row(f"{name}, server peak memory", peak_mb, "MB", "<= 256", peak_mb <= 256, f"(resident while held: {held_mb:.0f} MB)")


def flood(port, head, piece, total):
    """Sends `head`, then `piece` until `total` bytes of it went, on a new
    connection; returns the reply's status code ("none" when none came)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        sock.sendall(head)
        sent = 0
        while sent < total:
            sock.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    try:
        status = sock.recv(100).split(b" ")[1].decode()
    except (OSError, IndexError):
        status = "none"
    sock.close()
    return status


def memory_rows(work):
    """Server peak memory under 64 concurrent requests with 45 MB of header
    fields each, then 64 concurrent 64 MiB PUTs, with the body budget given
    (the default's value) explicitly; one run on a new root."""
    budget_mb, clients = 256, 64
    print(f"== HTTP memory: {clients} x 45 MB of headers, {clients} x 64 MiB PUTs", file=sys.stderr)
    root = tempfile.mkdtemp(prefix="memory-", dir=work)
    server = Server(dict(os.environ, KBACKEND_ROCKSDB_ROOT=root),
                    ["--max-bodies-in-flight-bytes", str(budget_mb << 20)])

    def concurrently(job):
        statuses = [None] * clients

        def one(i):
            statuses[i] = job(i)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return ", ".join(f"{n} x {s}" for s, n in sorted(collections.Counter(statuses).items()))

    try:
        start_mb = peak_rss_mb(server.proc.pid)
        field = (b"X-Pad: " + b"a" * 1000 + b"\r\n") * 100
        with on_load_cpus():
            began = time.monotonic()
            headers = concurrently(lambda i: flood(server.port, b"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n", field,
                                                   45_000_000))
            headers_s = time.monotonic() - began
            headers_mb = peak_rss_mb(server.proc.pid)
            body = 64 << 20
            began = time.monotonic()
            puts = concurrently(lambda i: flood(
                server.port, f"PUT /big/{i} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                f"Content-Length: {body}\r\n\r\n".encode(), b"b" * (1 << 20), body))
            puts_s = time.monotonic() - began
        puts_mb = peak_rss_mb(server.proc.pid)
    finally:
        server.stop()
        shutil.rmtree(root)
    goal = budget_mb + 128
    row(f"HTTP {clients} requests with 45 MB of headers, server peak memory", headers_mb, "MB",
        f"<= {goal} (budget + 128)", headers_mb <= goal,
        f"(one run; replies {headers} in {headers_s:.1f} s; at start {start_mb:.0f} MB)")
    row(f"HTTP {clients} concurrent 64 MiB PUTs, server peak memory", puts_mb, "MB", f"<= {goal} (budget + 128)",
        puts_mb <= goal, f"(one run; body budget {budget_mb} MiB; replies {puts} in {puts_s:.1f} s)")


def import_rows(work, env, import_file, raw_ns):
    """Imports `import_file` into a new root, locally and through a running
    service, in ROUNDS rounds alternating which goes first, both on the same
    disk (roots in `work`) and the same configuration. The local import and
    the service run on the servers' cores, the service's client on the
    load's: the same ingest on the same cores. The local time includes its
    process's start and the open and close of the database, the served time
    the client's start. The first local import's root is env's, kept for
    the rows after it."""
    print(f"== import of {IMPORT_LINES} lines, locally and through a running service, {ROUNDS} rounds",
          file=sys.stderr)
    local_s, local_mb, served_s, server_mb, client_mb = [], [], [], [], []
    empty_root = tempfile.mkdtemp(prefix="empty-", dir=work)
    empty_file = os.path.join(empty_root, "empty.jsonl")
    open(empty_file, "w").close()
    empty_s, _ = timed(on_cpus(SERVER_CPUS, [HOST, "import", empty_file]), dict(env, KBACKEND_ROCKSDB_ROOT=empty_root))
    shutil.rmtree(empty_root)

    def local(r):
        round_env = env if r == 0 else dict(env, KBACKEND_ROCKSDB_ROOT=tempfile.mkdtemp(prefix="local-", dir=work))
        seconds, mb = timed(on_cpus(SERVER_CPUS, [HOST, "import", import_file]), round_env)
        if r != 0:
            shutil.rmtree(round_env["KBACKEND_ROCKSDB_ROOT"])
        local_s.append(seconds)
        local_mb.append(mb)

    def served(r):
        served_env = dict(env, KBACKEND_ROCKSDB_ROOT=tempfile.mkdtemp(prefix="served-", dir=work))
        server = Server(served_env)
        try:
            seconds, mb = timed(on_cpus(LOAD_CPUS, [HOST, "import", import_file]), served_env)
            server_mb.append(peak_rss_mb(server.proc.pid))
        finally:
            server.stop()
            shutil.rmtree(served_env["KBACKEND_ROCKSDB_ROOT"])
        served_s.append(seconds)
        client_mb.append(mb)

    for r in range(ROUNDS):
        for side in (local, served) if r % 2 == 0 else (served, local):
            side(r)
    rate = IMPORT_LINES / statistics.median(local_s)
    row("import, records/s", rate, "rec/s", ">= 100000", rate >= 100000,
        f"(on the servers' {len(SERVER_CPUS)} cores, median of rounds {fmt(local_s)} s; raw ingest alone: "
        f"{1e9 / raw_ns:.0f}/s)")
    row("import, peak memory", max(local_mb), "MB", "<= 64", max(local_mb) <= 64)
    rounds_row("import through a running service, x local", [a / b for a, b in zip(local_s, served_s)], "x",
               ">= 0.8", lambda v: v >= 0.8,
               f"served {fmt(served_s)} s; local and service on the servers' cores, the client on the load's; "
               f"a local import of nothing takes {empty_s * 1e3:.0f} ms; peak memory: service {fmt(server_mb)} MB, "
               f"client {fmt(client_mb)} MB")


def main():
    fd_limit = raise_fd_limit()
    work = tempfile.mkdtemp(prefix="kavex-bench-tool-")
    env = dict(os.environ, KBACKEND_ROCKSDB_ROOT=os.path.join(work, "root"))
    try:
        raw_ns = shell_rows(work, env)

        import_file = os.path.join(work, "import.jsonl")
        with open(import_file, "w") as f:
            for i in range(IMPORT_LINES):
                f.write(json.dumps({"key": f"bench/g{i % GROUPS}/{i:07d}", "value": f"value-{i}",
                                    "timestamp": {"time": 1000 + i, "id": "1"}}) + "\n")
        import_rows(work, env, import_file, raw_ns)

        print("== list and export of every entry", file=sys.stderr)
        list_s, list_mb = timed([HOST, "list", "--lines"], env)
        row("list, peak memory", list_mb, "MB", "<= 64", list_mb <= 64, f"({list_s:.1f} s)")
        export_s, export_mb = timed([HOST, "export", os.path.join(work, "export.jsonl")], env)
        row("export, peak memory", export_mb, "MB", "<= 64", export_mb <= 64, f"({export_s:.1f} s)")
        os.remove(os.path.join(work, "export.jsonl"))

        matches = IMPORT_LINES // GROUPS
        first_ms = first_byte_cli([HOST, "get", "bench/g0/**"], env)
        row(f"get of {matches} matches, first byte (from process start)", first_ms, "ms", "<= 100",
            first_ms <= 100)

        print("== HTTP", file=sys.stderr)
        server = Server(env)
        try:
            ttfb, total = first_byte_http(server.url + "/bench/g0/**")
            row(f"HTTP GET of {matches} matches, first byte", ttfb, "ms", "<= 100", ttfb <= 100,
                f"(whole reply {total:.0f} ms)")
            put_lua = os.path.join(work, "put.lua")
            write_put_lua(put_lua)
            for method, script, url in (("PUT", put_lua, server.url + "/"),
                                        ("GET", None, server.url + "/bench/g0/0000000")):
                one = wrk(url, 1, 5, script)
                row(f"HTTP {method} keep-alive, 1 client, p50", one.p50, "ms", "<= 0.5", one.p50 <= 0.5,
                    f"({one.rate:.0f} req/s)")
                rate16 = wrk(url, 16, 5, script).rate
                row(f"HTTP {method} keep-alive, 16 clients", rate16, "req/s", ">= 18000", rate16 >= 18000)
            put_during_large_get_rows(server, IMPORT_LINES)
            if PEER and os.access(PEER, os.X_OK):
                peer_rows(work)

            alone, _ = normal_client_latencies(server.port, 2000)
            stop = threading.Event()
            slow = threading.Thread(target=slow_clients, args=(server.port, 64, stop))
            slow.start()
            time.sleep(1.0)
            besieged, failures = normal_client_latencies(server.port, 2000)
            stop.set()
            slow.join()
            row("HTTP normal client beside 64 slow or idle ones, p99", p99(besieged), "ms", "<= 50",
                p99(besieged) <= 50, f"(alone in the same run: {p99(alone):.2f} ms; {failures} failed)")
        finally:
            server.stop()

        ceiling_rows(work)
        idle_rows(work, fd_limit)
        memory_rows(work)

        print("== HTTP access: tokens, metrics, TLS", file=sys.stderr)
        access_rows(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, "tool.json"), "w") as f:
        json.dump({"nproc": os.cpu_count(), "rows": rows}, f, indent=1)
    print()
    print(f"{'kavex-host':<62} {'measured':>12}  {'goal':<24} meets")
    for r in rows:
        print(f"{r['row']:<62} {number(r['measured']):>10} {r['unit']:<6} {r['goal']:<24} "
              f"{'yes' if r['meets'] else 'NO'} {r['note']}")
    print(f"nproc: {os.cpu_count()}")


if __name__ == "__main__":
    main()
