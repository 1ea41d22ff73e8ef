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
    HEADER = ["row", "plug-in", "reference", "ratio", "goal", "met", "GC in row", "the reference does"]

    def __init__(self):
        self.rows = []
        self.notes = []

    def add(self, row, plugin, reference, goal, gc="-", does="-"):
        ratio = reference / plugin if plugin and reference else None
        met = "-" if goal is None or ratio is None else ("yes" if ratio >= goal else "NO")
        self.rows.append([row, fmt_ns(plugin), fmt_ns(reference),
                          "-" if ratio is None else f"{ratio:.2f}",
                          "report" if goal is None else f">= {goal:.2f}", met, gc, does])

    def add_raw(self, row, plugin, reference, ratio, goal, met, gc="-", does="-"):
        self.rows.append([row, plugin, reference, ratio, goal, met, gc, does])

    def print(self):
        header = self.HEADER
        rows = [r + [""] * (len(header) - len(r)) for r in self.rows]
        widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
        line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
        print(line(header))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in rows:
            print(line(r))
        for n in self.notes:
            print(n)


def counter(entry, name):
    return None if not entry or "error" in entry or name not in entry else entry[name]


def gc_text(entry):
    """Collection passes that ended inside a row, and the one it started."""
    passes = counter(entry, "gc_passes")
    if passes is None:
        return "-"
    took, inside = counter(entry, "gc_pass_ms"), counter(entry, "gc_pass_inside")
    if took is None:
        return f"{passes:.0f} passes"
    return f"{passes:.0f}; pass {took:.0f} ms{'' if inside else ' (ended after)'}"


def add_paired(t, label, entry, goal, does):
    """A paired row: medians of the blocks of each side, the median ratio of the pairs and its spread."""
    mine, ref, ratio = (counter(entry, k) for k in ("plugin_ns/op", "raw_ns/op", "raw/plugin"))
    if ratio is None:
        t.add_raw(label, "error" if entry and "error" in entry else "-", "-", "-",
                  "report" if goal is None else f">= {goal:.2f}", "-", "-", does)
        return
    low, high = counter(entry, "raw/plugin_min"), counter(entry, "raw/plugin_max")
    met = "-" if goal is None else ("yes" if ratio >= goal else "NO")
    t.add_raw(label, fmt_ns(mine), fmt_ns(ref), f"{ratio:.2f} ({low:.2f}-{high:.2f})",
              "report" if goal is None else f">= {goal:.2f}", met, gc_text(entry), does)


GET_AND_BATCH = "Get of the record, then one batch of payload and record, per sample"
EXACT = ("a Get of the payload and a Get of the record; both sides settled first "
         "(first pass ended, same markers deleted, no compaction pending)")


def storage_rows(t, s):
    rows = [
        ("ingest, 1 writer, Get misses", "ingest_misses", 0.90, GET_AND_BATCH),
        ("ingest, 1 writer, overwrites", "ingest_overwrites", 0.90, GET_AND_BATCH),
        ('ingest, 1 writer, "sync": true', "ingest_misses_sync", None, GET_AND_BATCH + ", fsync each"),
        ("ingest, 4 concurrent writers", "ingest_4_writers", 0.90,
         "4 threads, each Get + batch, no lock of their own (RocksDB's write group)"),
        ("ingest, 16 concurrent writers (3-thread runtime, as serve)", "ingest_16_writers", None,
         "16 threads, each Get + batch, no lock of their own (RocksDB's write group)"),
        ("import, batches of 512 in 32 lanes", "import_batches", None,
         "per 512 samples one MultiGet and one batch of the 1 024 puts"),
        ("exact query", "exact_query", 0.95, EXACT),
    ]
    for label, name, goal, does in rows:
        add_paired(t, label, find(s, "storage/" + name), goal, does)

    for label, name in [("ingest misses", "ingest_misses"), ("ingest overwrites", "ingest_overwrites"),
                        ("ingest 4 writers", "ingest_4_writers"), ("import batches", "import_batches"),
                        ("exact query", "exact_query"), ("wildcard query", "wildcard_query")]:
        p = find(s, "storage/" + name)
        mine, ref = counter(p, "allocs/op"), counter(p, "raw_allocs/op")
        if mine is not None and ref is not None:
            t.notes.append(f"allocations/op, {label}: plug-in {mine:.1f}, reference {ref:.1f}, "
                           f"difference {mine - ref:+.1f}")


def count_text(n):
    return f"{n / 1e6:g} M" if n >= 1e6 else f"{n / 1e3:g} k"


def at_most(value, goal):
    return "-" if value is None else ("yes" if value <= goal else "NO")


WALK_IN_STEP = ("one snapshot, records and payloads walked side by side by two iterators, "
                "each record decoded, key and payload copied")


def scale_rows(t, s, keys):
    """Rows of the data sets of N, 10 N (and 100 N) records (1 % markers)."""
    if not keys:
        return
    sizes = [("", count_text(keys), 1), ("_10x", count_text(10 * keys), 10)]
    if any(name.endswith("_100x") or "_100x/" in name for name in s):
        sizes.append(("_100x", count_text(100 * keys), 100))
    t.add_raw(f"-- scale rows: N = {count_text(keys)} records, and 10 N"
              f"{', 100 N' if len(sizes) > 2 else ''} --", "", "", "", "", "")

    for x, n, scale in sizes:
        if scale != 1:
            add_paired(t, f"exact query, {n}", find(s, "storage/exact_query" + x), None,
                       EXACT)
    for x, n, scale in sizes:
        add_paired(t, f"wildcard query, 1k matches, {n}", find(s, "storage/wildcard_query" + x), 0.80, WALK_IN_STEP)
    for (x1, n1, _), (x2, n2, _) in zip(sizes, sizes[1:]):
        p1 = counter(find(s, "storage/wildcard_query" + x1), "plugin_ns/op")
        p2 = counter(find(s, "storage/wildcard_query" + x2), "plugin_ns/op")
        if p1 and p2:
            t.add(f"wildcard growth {n1} -> {n2} (ratio t({n1})/t({n2}))", p2, p1, 0.80,
                  does="the plug-in at the smaller size")
    for x, n, scale in sizes:
        add_paired(t, f"ingest of new keys into {n}", find(s, "storage/ingest_new_keys" + x), None, GET_AND_BATCH)
    for (x1, n1, _), (x2, n2, _) in zip(sizes, sizes[1:]):
        p1 = counter(find(s, "storage/ingest_new_keys" + x1), "plugin_ns/op")
        p2 = counter(find(s, "storage/ingest_new_keys" + x2), "plugin_ns/op")
        if p1 and p2:
            t.add(f"ingest of new keys, {n1} -> {n2} (ratio rate({n2})/rate({n1}))", p2, p1, 0.80,
                  does="the plug-in at the smaller size")

    for x, n, scale in sizes:
        # One row times both sides in pairs; its counters hold the medians.
        p = find(s, "storage/enumeration" + x)
        if p is None:
            continue
        mine, ref, ratio = (counter(p, k) for k in ("plugin_ns/entry", "raw_ns/entry", "raw/plugin"))
        low, high = counter(p, "raw/plugin_min"), counter(p, "raw/plugin_max")
        passes = counter(p, "gc_passes")
        gc = "-" if passes is None else f"{passes:.0f} passes"
        does = "an iterator over data_info, decode_timestamp of each record"
        if ratio is None:
            t.add_raw(f"enumeration (freeing included), {n}", "error" if p and "error" in p else "-", "-", "-",
                      ">= 0.85", "-", gc, does)
        else:
            spread = "" if low is None or high is None else f" ({low:.2f}-{high:.2f})"
            t.add_raw(f"enumeration (freeing included; median of pairs), {n}", fmt_ns(mine), fmt_ns(ref),
                      f"{ratio:.2f}{spread}", ">= 0.85", "yes" if ratio >= 0.85 else "NO", gc, does)
        mine, ref, ratio = (counter(p, k) for k in ("plugin_cpu_ns/entry", "raw_cpu_ns/entry", "raw/plugin_cpu"))
        if ratio is not None:
            t.add_raw(f"enumeration, CPU time of the working threads, {n}", fmt_ns(mine), fmt_ns(ref),
                      f"{ratio:.2f}", "report", "-", gc, does)
        hold = counter(p, "lock_hold_ms")
        if hold is not None:
            t.add_raw(f"enumeration lock hold (max), {n}", f"{hold:.2f} ms", "-", "-",
                      "<= 5 ms" if scale >= 10 else "report", at_most(hold, 5.0) if scale >= 10 else "-")
        ratio, own = counter(p, "peak/own"), counter(p, "own_bytes/entry")
        if ratio is not None:
            t.add_raw(f"enumeration peak heap / entries' own bytes, {n}",
                      f"{ratio:.2f} ({own:.0f} B/entry)", "-", "-",
                      "<= 1.30" if scale >= 10 else "report", at_most(ratio, 1.30) if scale >= 10 else "-")
    for x, n, scale in sizes:
        p = find(s, "storage/listing" + x)
        peak = counter(p, "peak_heap_mb")
        if peak is not None:
            t.add_raw(f"streamed listing, peak heap, {n}", f"{peak:.1f} MB ({fmt_ns(ns_per_op(p))}/entry)",
                      "-", "-", "report", "-")

    for x, n, scale in sizes:
        p, r = find(s, "storage/gc_pass" + x), find(s, "raw/gc_pass" + x)
        t.add(f"GC pass, 1 % markers, {n}", ns_per_op(p), ns_per_op(r), None,
              does="a walk of every record and one batch of the deletes, under a std::mutex")
        hold, p99 = counter(p, "lock_hold_ms"), counter(p, "lock_hold_p99_ms")
        if hold is not None:
            goal_met = "-"
            if scale >= 10:
                goal_met = "yes" if hold <= 2.0 and p99 <= 0.5 else "NO"
            t.add_raw(f"GC pass, writer's wait (max; p99), {n}, 2 000 writes/s", f"{hold:.2f} ms; {p99:.2f} ms",
                      "-", "-", "<= 2 ms; <= 0.5 ms" if scale >= 10 else "report", goal_met)
        first, first_hold = counter(p, "first_pass_ms"), counter(p, "first_pass_lock_hold_ms")
        first_p99 = counter(p, "first_pass_lock_hold_p99_ms")
        if first is not None:
            t.add_raw(f"GC first pass (fills the marker index), {n}", f"{first:.0f} ms", "-", "-",
                      "<= 3 s" if scale == 10 else "report", at_most(first, 3000) if scale == 10 else "-")
            t.add_raw(f"GC first pass, writer's wait (max; p99), {n}",
                      f"{first_hold:.2f} ms; {first_p99 or 0:.2f} ms", "-", "-", "report", "-")

    for x, n, scale in sizes:
        p, r = find(s, "storage/ingest_latency" + x), find(s, "raw/ingest_latency" + x)
        vals = [counter(p, k) for k in ("p50_us", "p99_us", "max_us")]
        refs = [counter(r, k) for k in ("p50_us", "p99_us", "max_us")]
        text = lambda v: "-" if None in v else f"{v[0] / 1e3:.2f}/{v[1] / 1e3:.2f}/{v[2] / 1e3:.1f} ms"
        met = "-"
        if scale == 10 and None not in vals:
            met = "yes" if vals[1] <= 1000 and vals[2] <= 20000 else "NO"
        passes = counter(p, "gc_passes")
        t.add_raw(f"ingest p50/p99/max at 1000/s, GC on, {n}", text(vals), text(refs),
                  "-" if None in vals or None in refs else f"{refs[1] / vals[1]:.2f} (p99)",
                  "p99 <= 1 ms, max <= 20 ms" if scale == 10 else "report", met,
                  "-" if passes is None else f"{passes:.0f} passes", "the same load with the collection off")
        # Where the slow samples' time went, and the machine's own wake-up tail.
        split_keys = ("slow", "slow_sender", "slow_dispatch", "slow_storage", "storage_p99_us", "idle_p99_us")
        split = lambda e: None if None in [counter(e, k) for k in split_keys] else (
            f"{counter(e, 'slow'):.0f}: {counter(e, 'slow_sender'):.0f}/{counter(e, 'slow_dispatch'):.0f}/"
            f"{counter(e, 'slow_storage'):.0f}; {counter(e, 'storage_p99_us') / 1e3:.2f}; "
            f"{counter(e, 'idle_p99_us') / 1e3:.2f} ms")
        if split(p) is not None:
            t.add_raw(f"  > 1 ms: sender/dispatch/storage; storage p99; idle p99, {n}", split(p),
                      split(r) or "-", "-", "report", "-")

    for x, n, scale in sizes:
        p = find(s, "storage/open" + x)
        mine, ref = counter(p, "open_ms"), counter(p, "raw_open_ms")
        if mine is not None:
            t.add_raw(f"open (and close), {n}", f"{mine:.0f} ms", "-" if ref is None else f"{ref:.0f} ms",
                      "-" if not ref else f"{ref / mine:.2f}", "report", "-",
                      does="DB::Open of a copy with the plug-in's settings, and close")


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
