#!/usr/bin/env python3
"""Prints the ratio table of a benchmark run from its JSON files.

Usage: bench_table.py RESULTS_DIR

Reads storage.json, keyexpr.json and datainfo.json from RESULTS_DIR. Every
ratio is higher-is-better: reference time / plug-in time (so 1.0 means as
fast as the reference, 0.9 means 10 % slower).
"""

import json
import os
import sys


def load(path):
    """Benchmark name -> entry (the median aggregate when there are repetitions)."""
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            out[b["run_name"]] = {"error": b.get("error_message", "error")}
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        out[b["run_name"]] = b
    return out


UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def ns_per_op(entry):
    """Real time of one operation in ns."""
    if entry is None or "error" in entry:
        return None
    if "items_per_second" in entry:
        return 1e9 / entry["items_per_second"]
    return entry["real_time"] * UNIT[entry["time_unit"]]


def find(results, prefix):
    """The entry whose name is prefix or prefix followed by "/<options>"."""
    for name, entry in results.items():
        if name == prefix or name.startswith(prefix + "/"):
            return entry
    return None


def fmt_ns(ns):
    if ns is None:
        return "-"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.1f} ns"


class Table:
    def __init__(self):
        self.rows = []
        self.notes = []

    def add(self, row, plugin, reference, goal):
        ratio = reference / plugin if plugin and reference else None
        met = "-" if goal is None or ratio is None else ("yes" if ratio >= goal else "NO")
        self.rows.append([row, fmt_ns(plugin), fmt_ns(reference),
                          "-" if ratio is None else f"{ratio:.2f}",
                          "report" if goal is None else f">= {goal:.2f}", met])

    def add_raw(self, row, plugin, reference, ratio, goal, met):
        self.rows.append([row, plugin, reference, ratio, goal, met])

    def print(self):
        header = ["row", "plug-in", "reference", "ratio", "goal", "met"]
        widths = [max(len(str(r[i])) for r in self.rows + [header]) for i in range(len(header))]
        line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
        print(line(header))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(line(r))
        for n in self.notes:
            print(n)


def storage_rows(t, s):
    rows = [
        ("ingest, 1 writer, Get misses", "ingest_misses", 0.90),
        ("ingest, 1 writer, overwrites", "ingest_overwrites", 0.90),
        ("ingest, 4 concurrent writers", "ingest_4_writers", 0.85),
        ("exact query", "exact_query", 0.90),
    ]
    for label, name, goal in rows:
        t.add(label, ns_per_op(find(s, "storage/" + name)), ns_per_op(find(s, "raw/" + name)), goal)

    # The durability setting: each write waits for the log's fsync.
    ps, pd = ns_per_op(find(s, "storage/ingest_misses_sync")), ns_per_op(find(s, "storage/ingest_misses"))
    rs = ns_per_op(find(s, "raw/ingest_misses_sync"))
    if ps and pd and rs:
        t.add_raw('ingest, 1 writer, "sync": true', fmt_ns(ps), fmt_ns(rs), f"{rs / ps:.2f}", "report", "-")
        t.notes.append(f'"sync": true: {fmt_ns(ps)} per write against {fmt_ns(pd)} by default ({ps / pd:.0f}x)')

    for label, name in [("ingest misses", "ingest_misses"), ("ingest overwrites", "ingest_overwrites"),
                        ("ingest 4 writers", "ingest_4_writers"), ("exact query", "exact_query"),
                        ("wildcard query", "wildcard_query")]:
        p, r = find(s, "storage/" + name), find(s, "raw/" + name)
        if p and r and "allocs/op" in p and "allocs/op" in r:
            extra = ""
            if "input_allocs/op" in p:
                extra = f" (of which building the Sample: {p['input_allocs/op']:.1f})"
            t.notes.append(f"allocations/op, {label}: plug-in {p['allocs/op']:.1f}, reference "
                           f"{r['allocs/op']:.1f}, difference {p['allocs/op'] - r['allocs/op']:+.1f}{extra}")


def count_text(n):
    return f"{n / 1e6:g} M" if n >= 1e6 else f"{n / 1e3:g} k"


def at_most(value, goal):
    return "-" if value is None else ("yes" if value <= goal else "NO")


def scale_rows(t, s, keys):
    """Rows of the data sets of N and 10 N records (1 % markers), goals at 10 N."""
    if not keys:
        return
    sizes = [("", count_text(keys), False), ("_10x", count_text(10 * keys), True)]
    t.add_raw(f"-- scale rows: N = {count_text(keys)}, 10 N = {count_text(10 * keys)} records --",
              "", "", "", "", "")
    counter = lambda e, name: None if not e or "error" in e or name not in e else e[name]

    for x, n, big in sizes:
        p, r = find(s, "storage/gc_pass" + x), find(s, "raw/gc_pass" + x)
        t.add(f"GC pass, 1 % markers, {n}", ns_per_op(p), ns_per_op(r), 0.80)
        hold, raw_hold = counter(p, "lock_hold_ms"), counter(r, "lock_hold_ms")
        if hold is not None:
            p99 = counter(p, "lock_hold_p99_ms")
            t.add_raw(f"GC pass lock hold (max; p99 of probes), {n}",
                      f"{hold:.2f} ms; {p99:.2f} ms" if p99 is not None else f"{hold:.2f} ms",
                      "-" if raw_hold is None else f"{raw_hold:.2f} ms",
                      "-" if not raw_hold else f"{raw_hold / hold:.2f}",
                      "<= 5 ms" if big else "report", at_most(hold, 5.0) if big else "-")
        first, first_hold = counter(p, "first_pass_ms"), counter(p, "first_pass_lock_hold_ms")
        if first is not None:
            t.add_raw(f"GC first pass (fills the marker index), {n}", f"{first:.0f} ms",
                      "-", "-", f"hold {first_hold:.2f} ms", "-")

    for x, n, big in sizes:
        p, r = find(s, "storage/ingest_latency" + x), find(s, "raw/ingest_latency" + x)
        vals = [counter(p, k) for k in ("p50_us", "p99_us", "max_us")]
        refs = [counter(r, k) for k in ("p50_us", "p99_us", "max_us")]
        text = lambda v: "-" if None in v else f"{v[0] / 1e3:.2f}/{v[1] / 1e3:.2f}/{v[2] / 1e3:.1f} ms"
        met = "-"
        if big and None not in vals:
            met = "yes" if vals[1] <= 1000 and vals[2] <= 20000 else "NO"
        t.add_raw(f"ingest p50/p99/max at 1000/s, GC on (ref: off), {n}", text(vals), text(refs),
                  "-" if None in vals or None in refs else f"{refs[1] / vals[1]:.2f} (p99)",
                  "p99 <= 1 ms, max <= 20 ms" if big else "report", met)
        # Where the slow samples' time went, and the machine's own wake-up tail.
        split_keys = ("slow", "slow_sender", "slow_dispatch", "slow_storage", "storage_p99_us", "idle_p99_us")
        split = lambda e: None if None in [counter(e, k) for k in split_keys] else (
            f"{counter(e, 'slow'):.0f}: {counter(e, 'slow_sender'):.0f}/{counter(e, 'slow_dispatch'):.0f}/"
            f"{counter(e, 'slow_storage'):.0f}; {counter(e, 'storage_p99_us') / 1e3:.2f}; "
            f"{counter(e, 'idle_p99_us') / 1e3:.2f} ms")
        if split(p) is not None:
            t.add_raw(f"  > 1 ms: sender/dispatch/storage; storage p99; idle p99, {n}", split(p),
                      split(r) or "-", "-", "report", "-")

    for x, n, big in sizes:
        # One row times both sides in pairs; its counters hold the medians.
        p = find(s, "storage/enumeration" + x)
        mine, ref, ratio = (counter(p, k) for k in ("plugin_ns/entry", "raw_ns/entry", "raw/plugin"))
        low, high = counter(p, "raw/plugin_min"), counter(p, "raw/plugin_max")
        if ratio is None:
            t.add(f"enumeration (freeing included), {n}", ns_per_op(p), None, 0.70)
        else:
            spread = "" if low is None or high is None else f" ({low:.2f}-{high:.2f})"
            t.add_raw(f"enumeration (freeing included; median of pairs), {n}", fmt_ns(mine), fmt_ns(ref),
                      f"{ratio:.2f}{spread}", ">= 0.70", "yes" if ratio >= 0.70 else "NO")
        mine, ref, ratio = (counter(p, k) for k in ("plugin_cpu_ns/entry", "raw_cpu_ns/entry", "raw/plugin_cpu"))
        if ratio is not None:
            t.add_raw(f"enumeration, CPU time of the working threads, {n}", fmt_ns(mine), fmt_ns(ref),
                      f"{ratio:.2f}", "report", "-")
        hold = counter(p, "lock_hold_ms")
        if hold is not None:
            t.add_raw(f"enumeration lock hold (max), {n}", f"{hold:.2f} ms", "-", "-",
                      "<= 5 ms" if big else "report", at_most(hold, 5.0) if big else "-")
        ratio, own = counter(p, "peak/own"), counter(p, "own_bytes/entry")
        if ratio is not None:
            t.add_raw(f"enumeration peak heap / entries' own bytes, {n}",
                      f"{ratio:.2f} ({own:.0f} B/entry)", "-", "-",
                      "<= 1.30" if big else "report", at_most(ratio, 1.30) if big else "-")

    for x, n, big in sizes:
        t.add(f"wildcard query, 1k matches, {n}", ns_per_op(find(s, "storage/wildcard_query" + x)),
              ns_per_op(find(s, "raw/wildcard_query" + x)), 1.0)
    p1, p10 = ns_per_op(find(s, "storage/wildcard_query")), ns_per_op(find(s, "storage/wildcard_query_10x"))
    if p1 and p10:
        t.add(f"wildcard growth N -> 10 N (ref: plug-in at N; ratio t(N)/t(10 N))", p10, p1, 0.80)

    for x, n, big in sizes:
        t.add(f"ingest of new keys into {n}", ns_per_op(find(s, "storage/ingest_new_keys" + x)),
              ns_per_op(find(s, "raw/ingest_new_keys" + x)), None)
    p1, p10 = ns_per_op(find(s, "storage/ingest_new_keys")), ns_per_op(find(s, "storage/ingest_new_keys_10x"))
    if p1 and p10:
        t.add(f"ingest of new keys, N -> 10 N (ref: plug-in at N; ratio rate(10 N)/rate(N))", p10, p1, 0.80)


def dataset_keys(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        context = json.load(f).get("context", {})
    return int(context["dataset_keys"]) if "dataset_keys" in context else None


def keyexpr_rows(t, k):
    rows = [
        ("key vs a/*/c/d", "key_vs_a/*/c/d"),
        ("key vs a/**", "key_vs_a/**"),
        ("miss on last chunk", "miss_last_chunk"),
        ("35-byte key vs x/*/y/z", "real_vs_*"),
        ("35-byte key vs x/**", "real_vs_**"),
        ("35-byte key, miss on last chunk", "real_miss_last"),
        ("$* chunk: b$* vs fnmatch b*", "dollar_star_b$*"),
        ("$* chunks, 35-byte key", "dollar_star_real"),
        ("$* chunks, 35-byte key, miss", "dollar_star_miss"),
    ]
    for label, name in rows:
        mine = ns_per_op(k.get("intersects/" + name))
        for peer in ("mosquitto", "fnmatch"):
            other = ns_per_op(k.get(f"{peer}/{name}"))
            if other is not None:
                t.add(f"{label} (vs {peer})", mine, other, 1.0)
    for name, entry in k.items():
        if name.startswith("intersects_expr/") or name.startswith("adversarial/"):
            t.add(name, ns_per_op(entry), None, None)
    allocs = [e.get("allocs/op", 0) for n, e in k.items() if n.startswith("intersects/") and "error" not in e]
    if allocs:
        t.notes.append(f"allocations/op, intersects (all rows): at most {max(allocs):.1f}")


def datainfo_rows(t, d):
    for name, entry in d.items():
        if "error" in entry:
            continue
        t.add(f"record {name}", ns_per_op(entry), None, None)
        if "allocs_per_record" in entry:
            t.rows[-1][5] = f"allocs {entry['allocs_per_record']:.1f}"


def main():
    results = sys.argv[1]
    t = Table()
    storage = load(os.path.join(results, "storage.json"))
    storage_rows(t, storage)
    scale_rows(t, storage, dataset_keys(os.path.join(results, "storage.json")))
    keyexpr_rows(t, load(os.path.join(results, "keyexpr.json")))
    datainfo_rows(t, load(os.path.join(results, "datainfo.json")))
    t.print()


if __name__ == "__main__":
    main()
