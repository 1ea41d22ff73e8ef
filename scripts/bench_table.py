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
        ("wildcard query, 1k matches", "wildcard_query", 0.65),
        ("wildcard query, 1k matches, DB 10x", "wildcard_query_10x", 0.65),
        ("enumeration", "enumeration", 0.70),
        ("GC pass, 1 % markers", "gc_pass", 0.80),
    ]
    for label, name, goal in rows:
        t.add(label, ns_per_op(find(s, "storage/" + name)), ns_per_op(find(s, "raw/" + name)), goal)

    # Flatness: time per query at 1x over time at 10x, on each side.
    p1, p10 = ns_per_op(find(s, "storage/wildcard_query")), ns_per_op(find(s, "storage/wildcard_query_10x"))
    r1, r10 = ns_per_op(find(s, "raw/wildcard_query")), ns_per_op(find(s, "raw/wildcard_query_10x"))
    if p1 and p10 and r1 and r10:
        flat = p1 / p10
        t.add_raw("wildcard query growth 1x -> 10x (t1/t10)", f"{flat:.2f}", f"{r1 / r10:.2f}", f"{flat:.2f}",
                  ">= 0.80", "yes" if flat >= 0.80 else "NO")

    # The durability setting: each write waits for the log's fsync.
    ps, pd = ns_per_op(find(s, "storage/ingest_misses_sync")), ns_per_op(find(s, "storage/ingest_misses"))
    rs = ns_per_op(find(s, "raw/ingest_misses_sync"))
    if ps and pd and rs:
        t.add_raw('ingest, 1 writer, "sync": true', fmt_ns(ps), fmt_ns(rs), f"{rs / ps:.2f}", "report", "-")
        t.notes.append(f'"sync": true: {fmt_ns(ps)} per write against {fmt_ns(pd)} by default ({ps / pd:.0f}x)')

    pg, rg = find(s, "storage/gc_pass"), find(s, "raw/gc_pass")
    if pg and rg and "lock_hold_ms" in pg and "lock_hold_ms" in rg:
        t.add_raw("GC pass lock hold", f"{pg['lock_hold_ms']:.2f} ms", f"{rg['lock_hold_ms']:.2f} ms",
                  f"{rg['lock_hold_ms'] / pg['lock_hold_ms']:.2f}", "report", "-")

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
    storage_rows(t, load(os.path.join(results, "storage.json")))
    keyexpr_rows(t, load(os.path.join(results, "keyexpr.json")))
    datainfo_rows(t, load(os.path.join(results, "datainfo.json")))
    t.print()


if __name__ == "__main__":
    main()
