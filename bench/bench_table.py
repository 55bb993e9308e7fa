#!/usr/bin/env python3
"""Turns the JSON of one benchmark run (the files of vesk_bench_*) into one
Markdown table of figures, ratios to the alternative measured in the same run,
and the goals each ratio is held to. Usage: bench_table.py RESULT.json..."""
import json
import re
import sys


def load(paths):
    runs = {}
    context = None
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        context = context or data.get("context")
        for b in data["benchmarks"]:
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            name = re.sub(r"/real_time", "", b.get("run_name", b["name"]))
            threads = b.get("threads", 1)
            name = re.sub(r"/threads:\d+", "", name)
            b["_threads"] = threads
            runs[(name, threads)] = b
    return runs, context


def ns(b):
    unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * unit


def fmt_ns(v):
    if v is None:
        return "–"
    if v >= 1e6:
        return f"{v / 1e6:.2f} ms"
    if v >= 1e3:
        return f"{v / 1e3:.2f} µs"
    return f"{v:.0f} ns"


def fmt_us(v):
    return "–" if v is None else f"{v:.1f} µs"


def fmt_rate(v):
    if v is None:
        return "–"
    if v >= 1e6:
        return f"{v / 1e6:.2f} M/s"
    if v >= 1e3:
        return f"{v / 1e3:.1f} k/s"
    return f"{v:.0f} /s"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def fmt_ratio(r):
    return "–" if r is None else f"{r:.2f}"


def verdict(r, limit, upper=True):
    if r is None:
        return "no data"
    ok = r <= limit if upper else r >= limit
    return ("met" if ok else "**missed**") + f" ({'≤' if upper else '≥'} {limit})"


def get(runs, name, threads=1):
    return runs.get((name, threads))


def counter(b, key):
    return None if b is None else b.get(key)


def rtt_section(runs, out):
    out.append("### Round trip over IPC (library vs raw NNG, same socket design)\n")
    out.append("| case | p50 ours | p50 raw | ratio | p99 ours | p99 raw | ratio | req/s ours | req/s raw | ratio | heap calls/req ours / raw |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|")
    cases = []
    for place in ("in_process", "two_process"):
        cases.append((f"Rtt/sync/keepalive/{place}", f"sync keepalive, {place.replace('_', ' ')}"))
        cases.append((f"Rtt/async16/keepalive/{place}", f"16 outstanding keepalives, {place.replace('_', ' ')}"))
    sizes = sorted({int(m.group(1)) for (n, _) in runs for m in [re.match(r"Rtt/sync/store_secret_(\d+)/", n)] if m})
    for size in sizes:
        cases.append((f"Rtt/sync/store_secret_{size}/in_process", f"sync store-secret {size} B blob, in process"))
    goals = []
    for prefix, label in cases:
        ours, raw = get(runs, prefix + "/vesk"), get(runs, prefix + "/raw_nng")
        if ours is None or raw is None:
            continue
        p50 = ratio(counter(ours, "p50_us"), counter(raw, "p50_us"))
        p99 = ratio(counter(ours, "p99_us"), counter(raw, "p99_us"))
        rate = ratio(counter(ours, "items_per_second"), counter(raw, "items_per_second"))
        heap = f"{counter(ours, 'mallocs_per_op'):.1f} / {counter(raw, 'mallocs_per_op'):.1f}"
        out.append(f"| {label} | {fmt_us(counter(ours, 'p50_us'))} | {fmt_us(counter(raw, 'p50_us'))} | {fmt_ratio(p50)} "
                   f"| {fmt_us(counter(ours, 'p99_us'))} | {fmt_us(counter(raw, 'p99_us'))} | {fmt_ratio(p99)} "
                   f"| {fmt_rate(counter(ours, 'items_per_second'))} | {fmt_rate(counter(raw, 'items_per_second'))} "
                   f"| {fmt_ratio(rate)} | {heap} |")
        if "sync/keepalive" in prefix:
            goals.append((f"{label}: p50 latency ≤ 1.03 × raw", verdict(p50, 1.03)))
        if "async16" in prefix:
            goals.append((f"{label}: req/s ≥ 0.97 × raw", verdict(rate, 0.97, upper=False)))
    out.append("")
    two_ours = get(runs, "Rtt/sync/keepalive/two_process/vesk")
    two_raw = get(runs, "Rtt/sync/keepalive/two_process/raw_nng")
    if two_ours and two_raw:
        extra = counter(two_ours, "mallocs_per_op") - counter(two_raw, "mallocs_per_op")
        out.append(f"Heap calls per request that the client side adds beyond the baseline (two processes, client only): "
                   f"{extra:.1f} (the decoded reply, one block by design).\n")
    return goals


def coding_section(runs, out):
    out.append("### Coding round trip: size + encode + decode (+ free)\n")
    out.append("Two msgpack-c baselines: **msgpack-c nested** sizes the message in a counting pass, packs it "
               "in a second and nests the fields as the record nests them, unpacking through a fresh object "
               "zone; **msgpack-c flat** packs once into a buffer that is big enough, puts the fields in one "
               "flat array and keeps its object zone from message to message. Both decode into one heap "
               "record of the library's own types, as the library's decoder does.\n")
    out.append("| shape | wire bytes | ours | nanopb | msgpack-c nested | msgpack-c flat | memcpy | ours/nanopb "
               "| ours/msgpack nested | ours/msgpack flat | ours/memcpy | heap calls ours (size, encode, decode) |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
    shapes = [("store_secret_32", "store-secret, 32 B secret, 32-char group"),
              ("get_list_64", "get-list reply, 64 handles"),
              ("keepalive", "keepalive"),
              ("http_digest_client", "HTTP-digest client request"),
              ("store_secret_64k", "store-secret, 64 KiB blob")]
    goals = []
    for shape, label in shapes:
        b = {k: get(runs, f"Coding/{shape}/{k}") for k in ("vesk", "nanopb", "msgpack", "msgpack_flat", "memcpy")}
        if b["vesk"] is None:
            continue
        t = {k: (ns(v) if v else None) for k, v in b.items()}
        phases = [get(runs, f"CodingPhase/{shape}/{p}") for p in ("size", "encode", "decode")]
        heap = ", ".join("–" if p is None else f"{counter(p, 'mallocs_per_op'):.0f}" for p in phases)
        if all(p is None for p in phases):
            heap = f"round trip {counter(b['vesk'], 'mallocs_per_op'):.0f}"
        r_pb, r_mp = ratio(t["vesk"], t["nanopb"]), ratio(t["vesk"], t["msgpack"])
        r_mf, r_mc = ratio(t["vesk"], t["msgpack_flat"]), ratio(t["vesk"], t["memcpy"])
        out.append(f"| {label} | {counter(b['vesk'], 'wire_bytes'):.0f} | {fmt_ns(t['vesk'])} | {fmt_ns(t['nanopb'])} "
                   f"| {fmt_ns(t['msgpack'])} | {fmt_ns(t['msgpack_flat'])} | {fmt_ns(t['memcpy'])} | {fmt_ratio(r_pb)} "
                   f"| {fmt_ratio(r_mp)} | {fmt_ratio(r_mf)} | {fmt_ratio(r_mc)} | {heap} |")
        goals.append((f"coding {label}: faster than msgpack-c nested (two passes)", verdict(r_mp, 1.0)))
        goals.append((f"coding {label}: faster than msgpack-c flat (one pass)", verdict(r_mf, 1.0) + f", {fmt_ratio(r_mf)}"))
        goals.append((f"coding {label}: ≤ 0.5 × nanopb", verdict(r_pb, 0.5)))
        if shape == "store_secret_64k":
            goals.append((f"coding {label}: ≤ 2 × memcpy", verdict(r_mc, 2.0)))
    out.append("")
    phase_rows = [(n, b) for (n, _), b in sorted(runs.items()) if n.startswith("CodingPhase/")]
    if phase_rows:
        out.append("| phase (ours) | time | heap calls |")
        out.append("|---|---|---|")
        for n, b in phase_rows:
            out.append(f"| {n.split('/', 1)[1]} | {fmt_ns(ns(b))} | {counter(b, 'mallocs_per_op'):.0f} |")
        out.append("")
    return goals


def log_section(runs, out):
    out.append("### Logger: lines/s (level 1 writes standard error to /dev/null)\n")
    out.append("| ring on | threads | level 0 | level 1 | floor | level 0 / floor | level 1 / floor | heap calls/line |")
    out.append("|---|---|---|---|---|---|---|---|")
    goals = []
    rings = sorted({n.split("/")[2] for (n, _) in runs if n.startswith("Log/")})
    for ring in rings:
        one = None
        for threads in (1, 4, 8):
            l0 = get(runs, f"Log/vesk_level0/{ring}", threads)
            l1 = get(runs, f"Log/vesk_level1/{ring}", threads)
            fl = get(runs, f"Log/floor/{ring}", threads)
            if l0 is None:
                continue
            r0 = ratio(counter(l0, "items_per_second"), counter(fl, "items_per_second"))
            r1 = ratio(counter(l1, "items_per_second"), counter(fl, "items_per_second"))
            out.append(f"| {ring} | {threads} | {fmt_rate(counter(l0, 'items_per_second'))} "
                       f"| {fmt_rate(counter(l1, 'items_per_second'))} | {fmt_rate(counter(fl, 'items_per_second'))} "
                       f"| {fmt_ratio(r0)} | {fmt_ratio(r1)} | {counter(l0, 'mallocs_per_op'):.0f} |")
            if threads == 1:
                one = counter(l0, "items_per_second")
                if ring == "tmpfs":
                    goals.append(("logger level 0, 1 thread, tmpfs: ≥ 0.9 × floor", verdict(r0, 0.9, upper=False)))
            if threads == 8 and ring == "tmpfs":
                goals.append(("logger level 0, 8 threads, tmpfs: total ≥ 0.8 × 1 thread",
                              verdict(ratio(counter(l0, "items_per_second"), one), 0.8, upper=False)))
    out.append("")
    dump = get(runs, "DumpLogs/64_full_rings")
    if dump:
        out.append(f"`dump_logs` over 64 full ring files: {fmt_ns(ns(dump))} per call, "
                   f"{counter(dump, 'text_bytes'):.0f} text bytes, {counter(dump, 'mallocs_per_op'):.0f} heap calls per call.\n")
    return goals


def growth_section(runs, out):
    out.append("### Growth\n")
    out.append("| client threads | req/s ours | req/s raw | ratio |")
    out.append("|---|---|---|---|")
    for threads in (1, 2, 4, 8, 16):
        ours = get(runs, "RttThreads/keepalive/in_process/vesk", threads)
        raw = get(runs, "RttThreads/keepalive/in_process/raw_nng", threads)
        if ours is None:
            continue
        r = ratio(counter(ours, "items_per_second"), counter(raw, "items_per_second"))
        out.append(f"| {threads} | {fmt_rate(counter(ours, 'items_per_second'))} "
                   f"| {fmt_rate(counter(raw, 'items_per_second'))} | {fmt_ratio(r)} |")
    out.append("")
    out.append("| blob bytes | coding ours | nanopb | msgpack-c nested | msgpack-c flat | memcpy | ours/memcpy "
               "| round trip ours | round trip raw | ratio |")
    out.append("|---|---|---|---|---|---|---|---|---|---|")
    sizes = sorted({int(m.group(1)) for (n, _) in runs for m in [re.match(r"Coding/store_secret_blob_(\d+)/", n)] if m} | {65536})
    for size in sizes:
        shape = "store_secret_64k" if size == 65536 else f"store_secret_blob_{size}"
        t = {k: get(runs, f"Coding/{shape}/{k}") for k in ("vesk", "nanopb", "msgpack", "msgpack_flat", "memcpy")}
        if t["vesk"] is None:
            continue
        t = {k: (ns(v) if v else None) for k, v in t.items()}
        ro = get(runs, f"Rtt/sync/store_secret_{size}/in_process/vesk")
        rr = get(runs, f"Rtt/sync/store_secret_{size}/in_process/raw_nng")
        p_o, p_r = counter(ro, "p50_us"), counter(rr, "p50_us")
        out.append(f"| {size} | {fmt_ns(t['vesk'])} | {fmt_ns(t['nanopb'])} | {fmt_ns(t['msgpack'])} "
                   f"| {fmt_ns(t['msgpack_flat'])} | {fmt_ns(t['memcpy'])} "
                   f"| {fmt_ratio(ratio(t['vesk'], t['memcpy']))} | {fmt_us(p_o)} | {fmt_us(p_r)} | {fmt_ratio(ratio(p_o, p_r))} |")
    out.append("")


def median(values):
    values = sorted(v for v in values if v is not None)
    return values[len(values) // 2] if values else None


def fmt_kib(v):
    if v is None:
        return "–"
    return f"{v / 1024:.2f} MiB" if abs(v) >= 1024 else f"{v:.0f} KiB"


def fmt_threads(f):
    if f is None:
        return "–"
    nng = sum(n for name, n in f["threads_by_name"].items() if name.startswith("nng:"))
    return f"{f['threads']} ({nng} NNG)"


FOOTPRINT_NAME = re.compile(r"footprint-(tmpfs|shared|disk)-(\w+?)(?:-tasks(\d+))?-(\d+)\.json$")
RTT_NAME = re.compile(r"rtt-(\w+)-(\d+)\.json$")


def load_profiles(folder):
    """Footprint runs as {(ring, profile, daemon task threads): [run, ...]}, keepalive round trips
    as {profile: [runs, ...]} and the library sizes."""
    import glob
    import os
    footprints, rtts, sizes = {}, {}, None
    for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
        name = os.path.basename(path)
        if m := FOOTPRINT_NAME.match(name):
            with open(path) as f:
                footprints.setdefault((m.group(1), m.group(2), int(m.group(3) or 0)), []).append(json.load(f))
        elif m := RTT_NAME.match(name):
            rtts.setdefault(m.group(1), []).append(load([path])[0])
        elif name == "sizes.json":
            with open(path) as f:
                sizes = json.load(f)
    return footprints, rtts, sizes


def median_figures(runs, case, phase):
    """The median of each figure of `case` / `phase` over the runs."""
    found = [r["cases"][case][phase] for r in runs if case in r["cases"] and phase in r["cases"][case]]
    if not found:
        return None
    out = {"threads": found[0]["threads"], "threads_by_name": found[0]["threads_by_name"]}
    for key in ("rss_kib", "pss_kib", "pss_anon_kib", "private_kib", "vm_kib"):
        out[key] = median([f[key] for f in found])
    return out


def footprint_section(folder, out):
    footprints, rtts, sizes = load_profiles(folder)
    goals = []
    ring = "tmpfs" if any(k[0] == "tmpfs" for k in footprints) else "shared"
    default = footprints.get((ring, "default", 0), [])
    device = footprints.get((ring, "device", 0), [])
    if not default or not device:
        return goals
    cpus = default[0].get("cpus", "?")
    out.append(f"### Footprint: the host's thread pools (default profile) and the device's, side by side\n")
    out.append(f"Medians of {min(len(default), len(device))} alternating runs of each build on {cpus} CPUs, "
               f"/tmp (the logger's ring) on {'a private tmpfs' if ring == 'tmpfs' else 'the shared /tmp'}; "
               "memory from /proc/PID/smaps_rollup and status after the process has settled; "
               "the daemon under load at its peak.\n")
    out.append("| process | threads default | threads device | RSS default | RSS device | PSS default | PSS device "
               "| private default | private device | virtual default | virtual device "
               "| exec → first reply default | device |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    rows = [("bare process (links nothing)", "bare", "idle"), ("raw-NNG client", "raw_nng", "idle"),
            ("library client, watchdog running", "vesk", "idle"), ("daemon (`veskctl serve`), idle", "daemon", "idle"),
            ("daemon under 8×16 load (peak)", "daemon", "load")]
    fig = {}
    for label, case, phase in rows:
        d, v = median_figures(default, case, phase), median_figures(device, case, phase)
        fig[(case, phase)] = (d, v)
        start_d = median([r["cases"][case].get("start_us") for r in default]) if phase == "idle" else None
        start_v = median([r["cases"][case].get("start_us") for r in device]) if phase == "idle" else None
        ms = lambda us: "–" if us is None else f"{us / 1000:.2f} ms"  # noqa: E731
        out.append(f"| {label} | {fmt_threads(d)} | {fmt_threads(v)} | {fmt_kib(d['rss_kib'])} | {fmt_kib(v['rss_kib'])} "
                   f"| {fmt_kib(d['pss_kib'])} | {fmt_kib(v['pss_kib'])} | {fmt_kib(d['private_kib'])} "
                   f"| {fmt_kib(v['private_kib'])} | {fmt_kib(d['vm_kib'])} | {fmt_kib(v['vm_kib'])} "
                   f"| {ms(start_d)} | {ms(start_v)} |")
    out.append("")

    n = default[0].get("many_clients", 8)
    out.append(f"{n} processes of a kind at once, each beside the same daemon (sums over the {n}):\n")
    out.append(f"| {n} × | PSS default | PSS device | private default | private device | per process beyond bare, default | device |")
    out.append("|---|---|---|---|---|---|---|")
    many = {}
    for label, case in (("bare process", "bare"), ("raw-NNG client", "raw_nng"), ("library client", "vesk")):
        d, v = median_figures(default, case, "many"), median_figures(device, case, "many")
        many[case] = (d, v)
        bd, bv = many["bare"]
        out.append(f"| {label} | {fmt_kib(d['pss_kib'])} | {fmt_kib(v['pss_kib'])} | {fmt_kib(d['private_kib'])} "
                   f"| {fmt_kib(v['private_kib'])} | {fmt_kib((d['pss_kib'] - bd['pss_kib']) / n)} "
                   f"| {fmt_kib((v['pss_kib'] - bv['pss_kib']) / n)} |")
    out.append("")

    out.append("8 client processes with 16 keepalives outstanding each against the daemon (requests/s):\n")
    out.append("| /tmp (the daemon logs a line per request) | default | device | device / default "
               "| device, daemon asks for 8 task threads | / default |")
    out.append("|---|---|---|---|---|---|")
    load_ratio = None
    for where in (ring, "disk"):
        d = median([r["load"]["per_second"] for r in footprints.get((where, "default", 0), [])])
        v = median([r["load"]["per_second"] for r in footprints.get((where, "device", 0), [])])
        t = median([r["load"]["per_second"] for r in footprints.get((where, "device", 8), [])])
        if d is None:
            continue
        if where == ring:
            load_ratio = ratio(v, d)
        out.append(f"| {'private tmpfs' if where == 'tmpfs' else 'shared' if where == 'shared' else 'on the disk'} "
                   f"| {fmt_rate(d)} | {fmt_rate(v)} | {fmt_ratio(ratio(v, d))} | {fmt_rate(t)} | {fmt_ratio(ratio(t, d))} |")
    out.append("")

    rtt_ratios = {}
    if "default" in rtts and "device" in rtts:
        out.append(f"Keepalive round trips, library client and replier (medians of {min(len(rtts['default']), len(rtts['device']))} "
                   "alternating runs of vesk_bench_rtt):\n")
        out.append("| case | p50 default | p50 device | ratio | req/s default | req/s device | ratio |")
        out.append("|---|---|---|---|---|---|---|")
        for case, label in (("Rtt/sync/keepalive/in_process/vesk", "sync, in process"),
                            ("Rtt/sync/keepalive/two_process/vesk", "sync, two processes"),
                            ("Rtt/async16/keepalive/in_process/vesk", "16 outstanding, in process"),
                            ("Rtt/async16/keepalive/two_process/vesk", "16 outstanding, two processes")):
            p = {k: median([counter(get(r, case), "p50_us") for r in rtts[k]]) for k in ("default", "device")}
            q = {k: median([counter(get(r, case), "items_per_second") for r in rtts[k]]) for k in ("default", "device")}
            rtt_ratios[case] = (ratio(p["device"], p["default"]), ratio(q["device"], q["default"]))
            out.append(f"| {label} | {fmt_us(p['default'])} | {fmt_us(p['device'])} | {fmt_ratio(rtt_ratios[case][0])} "
                       f"| {fmt_rate(q['default'])} | {fmt_rate(q['device'])} | {fmt_ratio(rtt_ratios[case][1])} |")
        out.append("")

    if sizes:
        out.append("Stripped sizes:\n")
        out.append("| build | libveskutils.so.1 | libnng.so |")
        out.append("|---|---|---|")
        kb = lambda b: "–" if b is None else f"{b / 1024:.0f} KiB"  # noqa: E731
        host = sizes.get("host", {})
        out.append(f"| this machine | {kb(host.get('libveskutils.so.1'))} | {kb(host.get('libnng.so'))} |")
        if "target" in sizes:
            t = sizes["target"]
            out.append(f"| {sizes.get('target_name') or 'device'} ({sizes.get('target_build_type')}, "
                       f"{sizes.get('target_profile')} NNG pools) "
                       f"| {kb(t.get('libveskutils.so.1'))} | {kb(t.get('libnng.so'))} |")
        out.append("")
        if "target_missing" in sizes:
            out.append(f"Device build: {sizes['target_missing']}.\n")
        elif "qemu_daemon" in sizes:
            out.append(f"Under qemu (one host thread per guest thread, plus the emulator's own): daemon "
                       f"{sizes['qemu_daemon']['threads']} threads ({sizes['qemu_daemon']['nng']} NNG), client with the "
                       f"watchdog {sizes['qemu_client']['threads']} ({sizes['qemu_client']['nng']} NNG).\n")
        elif "target_threads_missing" in sizes:
            out.append(f"Device thread counts: {sizes['target_threads_missing']}.\n")

    d, v = fig[("vesk", "idle")]
    bd, bv = fig[("bare", "idle")]
    goals.append(("library client, device pools: ≤ 4 threads beyond its own (main)",
                  verdict(v["threads"] - 1, 4) + f", {v['threads'] - 1}"))
    goals.append(("library client, default pools: ≤ 4 threads beyond its own (main)",
                  verdict(d["threads"] - 1, 4) + f", {d['threads'] - 1}"))
    goals.append(("library client, device pools: PSS ≤ bare + 1 MiB",
                  verdict((v["pss_kib"] - bv["pss_kib"]) / 1024, 1.0) + f", {fmt_kib(v['pss_kib'] - bv['pss_kib'])}"))
    for case, label in (("Rtt/sync/keepalive/in_process/vesk", "sync keepalive, in process"),
                        ("Rtt/sync/keepalive/two_process/vesk", "sync keepalive, two processes")):
        if case in rtt_ratios:
            goals.append((f"device pools, {label}: p50 ≤ 1.05 × default", verdict(rtt_ratios[case][0], 1.05)))
    for case, label in (("Rtt/async16/keepalive/in_process/vesk", "16 outstanding, in process"),
                        ("Rtt/async16/keepalive/two_process/vesk", "16 outstanding, two processes")):
        if case in rtt_ratios:
            goals.append((f"device pools, {label}: req/s ≥ 0.95 × default", verdict(rtt_ratios[case][1], 0.95, upper=False)))
    goals.append(("device pools, 8×16 load: req/s ≥ 0.95 × default", verdict(load_ratio, 0.95, upper=False)))
    return goals


SCALE_DAEMONS = (("vesk", "library"), ("vesk_log", "library + log"), ("serve", "`veskctl serve`"))


def load_scale(path):
    with open(path) as f:
        return json.load(f)


def scale_points(data, set_name):
    return [p for p in data["points"] if p["set"] == set_name]


def callgrind_counts(path):
    """(instructions, replies) of one callgrind dump: its total, and its calls of REP's send, which
    every reply of every daemon passes once; None when the file is missing."""
    names, callee, total, replies = {}, None, None, 0
    try:
        lines = open(path).read().split("\n")
    except OSError:
        return None
    for line in lines:
        m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?", line)
        if m:
            kind, ident, name = m.groups()
            if name:
                names[ident] = name.strip()
            if kind == "cfn":
                callee = names.get(ident)
            continue
        if line.startswith("calls=") and callee == "rep0_ctx_send":
            replies += int(line.split("=")[1].split()[0])
        elif line.startswith(("summary:", "totals:")):
            total = int(line.split()[1])
    return (total, replies) if total and replies else None


def pools_section(data, out):
    """The host's two candidate pools side by side at N = 8: each daemon against raw NNG at the
    same pool, and each daemon with 3 task threads against itself with 2, all ratios within a
    round."""
    points = scale_points(data, "pools")
    if not points:
        return
    by = {(p["daemon"], p["task_threads"], p["round"]): p for p in points}
    rounds = sorted({p["round"] for p in points})
    ts = sorted({p["task_threads"] for p in points})
    kinds = [("raw", "raw NNG")] + list(SCALE_DAEMONS)

    def within(a, b):
        return median([ratio(by[a + (r,)]["per_second"], by[b + (r,)]["per_second"])
                       for r in rounds if a + (r,) in by and b + (r,) in by])

    out.append(f"N = 8, every daemon asking NNG for {' and '.join(str(t) for t in ts)} task threads, back to back "
               f"in each of {len(rounds)} rounds; medians over the rounds of each round's ratios.\n")
    out.append("| daemon | " + " | ".join(f"req/s, T = {t}" for t in ts) + " | " +
               " | ".join(f"/ raw NNG, T = {t}" for t in ts) + f" | T = {ts[-1]} / T = {ts[0]} |")
    out.append("|---|" + "---|" * (2 * len(ts) + 1))
    for kind, label in kinds:
        rates = [fmt_rate(median([by[(kind, t, r)]["per_second"] for r in rounds if (kind, t, r) in by])) for t in ts]
        vs_raw = [fmt_ratio(within((kind, t), ("raw", t))) for t in ts]
        out.append(f"| {label} | " + " | ".join(rates) + " | " + " | ".join(vs_raw) + " | " +
                   fmt_ratio(within((kind, ts[-1]), (kind, ts[0]))) + " |")
    out.append("")


def instructions_section(data, out):
    """Each daemon's user-space instructions per request at N = 8, counted under callgrind, which
    the machine's load does not move; {kind: instructions per request}."""
    counts = {}
    for p in scale_points(data, "instructions"):
        c = callgrind_counts(p.get("callgrind", ""))
        if c:
            counts[p["daemon"]] = c[0] / c[1]
    if "raw" not in counts:
        return counts
    out.append(f"Daemon user-space instructions per request, N = 8, {data.get('profile', '?')} pools (callgrind "
               "over one window, its count of REP sends as the requests; the daemon runs far slower under it, "
               "so only the count means anything). Where its task threads alone bound a daemon's rate, as 2 "
               "of them do at N = 8, it serves in about inverse proportion to this count: raw / daemon is the "
               "ratio the count predicts there; a further thread takes part of that bound away.\n")
    out.append("| daemon | instructions/request | beyond raw NNG | raw / daemon |")
    out.append("|---|---|---|---|")
    for kind, label in [("raw", "raw NNG")] + list(SCALE_DAEMONS):
        if kind in counts:
            out.append(f"| {label} | {counts[kind]:,.0f} | {counts[kind] - counts['raw']:+,.0f} | "
                       f"{counts['raw'] / counts[kind]:.2f} |")
    out.append("")
    return counts


def scale_section(data, out):
    """The scaling table of one pool profile: raw NNG's rate and each daemon's ratio to it,
    the median over rounds of the ratio within each round."""
    points = scale_points(data, "scale")
    if not points:
        return {}
    profile = data.get("profile", "?")
    rounds = sorted({p["round"] for p in points})
    ns = sorted({p["clients"] for p in points})
    by = {(p["daemon"], p["clients"], p["round"]): p for p in points}
    out.append(f"#### {profile} pools\n")
    out.append(f"Median over {len(rounds)} rounds of each round's ratio (every daemon of one N runs back to back); "
               "daemon CPU per request from /proc over the same window.\n")
    head = "| N | raw req/s | " + " | ".join(f"{label} / raw" for _, label in SCALE_DAEMONS)
    head += " | daemon CPU µs/req raw | " + " | ".join(label for _, label in SCALE_DAEMONS)
    head += " | daemon switches/req raw | " + " | ".join(label for _, label in SCALE_DAEMONS) + " |"
    out.append(head)
    out.append("|" + "---|" * (2 + 3 * len(SCALE_DAEMONS) + 2))
    ratios = {}
    for n in ns:
        raw = [by.get(("raw", n, r)) for r in rounds]
        row = [str(n), fmt_rate(median([p["per_second"] for p in raw if p]))]
        for kind, _ in SCALE_DAEMONS:
            rs = [ratio(by[(kind, n, r)]["per_second"], by[("raw", n, r)]["per_second"])
                  for r in rounds if (kind, n, r) in by and ("raw", n, r) in by]
            ratios[(kind, n)] = median(rs)
            row.append(fmt_ratio(ratios[(kind, n)]))
        for key, fmt in (("daemon_cpu_us_per_request", lambda v: "–" if v is None else f"{v:.1f}"),
                         ("daemon_switches_per_request", lambda v: "–" if v is None else f"{v:.2f}")):
            for kind in ["raw"] + [k for k, _ in SCALE_DAEMONS]:
                row.append(fmt(median([by[(kind, n, r)][key] for r in rounds if (kind, n, r) in by])))
        out.append("| " + " | ".join(row) + " |")
    out.append("")
    failed = sum(p["failed"] for p in points)
    if failed:
        out.append(f"**{failed} requests failed during these runs.**\n")
    return ratios


SWEEP_KINDS = (("raw", "sync", 0, "raw NNG (echo in the callback)"),
               ("vesk", "sync", 0, "synchronous, returns at once"),
               ("vesk", "async", 0, "asynchronous (16 workers), returns at once"),
               ("vesk", "sync", 1000, "synchronous, blocks 1 ms"),
               ("vesk", "async", 1000, "asynchronous (16 workers), blocks 1 ms"))


def sweep_section(data, out):
    points = scale_points(data, "sweep")
    if not points:
        return {}
    ts = sorted({p["task_threads"] for p in points})
    ns = sorted({p["clients"] for p in points})
    rounds = sorted({p.get("round", 1) for p in points})
    runs = {}
    for p in points:
        runs.setdefault((p["daemon"], p["handler"], p["block_us"], p["task_threads"], p["clients"]), []).append(p)
    # One cell: the medians over the rounds of its rate and of its daemon's CPU per request.
    by = {key: {"per_second": median([p["per_second"] for p in ps]),
                "daemon_cpu_us_per_request": median([p["daemon_cpu_us_per_request"] for p in ps])}
          for key, ps in runs.items()}
    out.append(f"Daemon asks NNG for T task threads (NNG never runs fewer than 2, so T = 1 runs 2); clients "
               f"on the {data.get('profile', '?')} pools; req/s, the median of {len(rounds)} "
               f"round{'s' if len(rounds) != 1 else ''} (each round runs every cell once, a row's cells back "
               "to back), the best of each row in bold, and the daemon's CPU µs per request at that best.\n")
    out.append("| handler | N | " + " | ".join(f"T = {t}" for t in ts) + " | CPU µs/req at best |")
    out.append("|---|---|" + "---|" * len(ts) + "---|")
    best = {}
    for kind, handler, block, label in SWEEP_KINDS:
        for n in ns:
            row = [by.get((kind, handler, block, t, n)) for t in ts]
            if not any(row):
                continue
            rates = [p["per_second"] if p else None for p in row]
            top = max(r for r in rates if r is not None)
            at = ts[rates.index(top)]
            best[(kind, handler, block, n)] = (at, top, dict(zip(ts, rates)))
            cells = [("**" + fmt_rate(r) + "**") if r == top else fmt_rate(r) for r in rates]
            cpu = by[(kind, handler, block, at, n)]["daemon_cpu_us_per_request"]
            out.append(f"| {label} | {n} | " + " | ".join(cells) + f" | {cpu:.1f} |")
    out.append("")
    # The choice of pool in ratios: what the library's handler keeps of raw NNG's rate at each pool,
    # each ratio taken within one round, where the two ran close together.
    per_round = {(p["daemon"], p["handler"], p["block_us"], p["task_threads"], p["clients"], p.get("round", 1)): p
                 for p in points}
    out.append("Synchronous handler that returns at once / raw NNG at the same pool (median over the rounds "
               "of each round's ratio):\n")
    out.append("| N | " + " | ".join(f"T = {t}" for t in ts) + " |")
    out.append("|---|" + "---|" * len(ts))
    for n in ns:
        cells = []
        for t in ts:
            rs = [ratio(per_round[("vesk", "sync", 0, t, n, r)]["per_second"],
                        per_round[("raw", "sync", 0, t, n, r)]["per_second"])
                  for r in rounds
                  if ("vesk", "sync", 0, t, n, r) in per_round and ("raw", "sync", 0, t, n, r) in per_round]
            cells.append(fmt_ratio(median(rs)))
        out.append(f"| {n} | " + " | ".join(cells) + " |")
    out.append("")
    return best


def scale_goals(scales, coding_ns=None, instructions=None):
    """The N = 8 goals; a missed one says what it would take: the rate it lacks and, as a daemon
    whose rate its busy threads bound serves in inverse proportion to its CPU per request, the
    CPU per request it would have to shed, beside what the keepalive's coding (which raw NNG
    does not do) costs on one thread in the coding table; and, from the callgrind counts, the
    instructions per request at which the count predicts the goal (`instructions`: each profile's
    counts, {profile: {kind: instructions per request}})."""
    goals = []
    instructions = instructions or {}
    coding = "" if coding_ns is None else f"; coding a keepalive request (size, encode, decode, free) takes {coding_ns / 1e3:.2f} µs in the coding table"
    for data, ratios in scales:
        profile = data.get("profile", "?")
        cpu = {}
        for p in scale_points(data, "scale"):
            if p["clients"] == 8:
                cpu.setdefault(p["daemon"], []).append(p["daemon_cpu_us_per_request"])
        for kind, label, limit in (("vesk", "library", 0.97), ("vesk_log", "library + log", 0.85),
                                   ("serve", "`veskctl serve`", 0.8)):
            r = ratios.get((kind, 8))
            if r is None:
                continue
            missing = ""
            if r < limit:
                c = median(cpu.get(kind, []))
                shed = "" if c is None else f", about {c * (1 - r / limit):.1f} µs less daemon CPU per request"
                raw_c = median(cpu.get("raw", []))
                if c is not None and raw_c:
                    # Where the clients or the machine bound the rate, the CPU tells what is the daemon's.
                    shed += f" (its daemon CPU per request is {c / raw_c:.2f} × raw NNG's, {c:.1f} µs against {raw_c:.1f})"
                missing = f"; needs {limit / r:.2f} × its rate{shed}{coding if kind != 'serve' else ''}"
                counts = instructions.get(profile, {})
                if kind in counts and "raw" in counts:
                    ours, raw_i = counts[kind], counts["raw"]
                    missing += (f"; where the task threads alone bound the rate, the instruction count predicts the "
                                f"goal at {raw_i / limit:,.0f} instructions per request or fewer, against its "
                                f"{ours:,.0f} (raw NNG {raw_i:,.0f})")
            goals.append((f"N = 8, {profile} pools: {label} ≥ {limit} × raw NNG",
                          verdict(r, limit, upper=False) + f", {fmt_ratio(r)}{missing}"))
    return goals


def rtt_repeated_section(rtts, out):
    """The two-process round trip, ours against raw, in every alternating round of each build:
    the median of the per-round ratios."""
    goals = []
    rows = []
    for profile, runs in sorted(rtts.items()):
        for case, label, key, upper in (("Rtt/sync/keepalive/two_process", "sync keepalive, two processes: p50",
                                         "p50_us", True),
                                        ("Rtt/sync/keepalive/in_process", "sync keepalive, in process: p50",
                                         "p50_us", True),
                                        ("Rtt/async16/keepalive/two_process", "16 outstanding, two processes: req/s",
                                         "items_per_second", False)):
            rs = [ratio(counter(get(r, case + "/vesk"), key), counter(get(r, case + "/raw_nng"), key)) for r in runs]
            rs = sorted(x for x in rs if x is not None)
            if not rs:
                continue
            m = median(rs)
            rows.append(f"| {profile} | {label} | {len(rs)} | {fmt_ratio(m)} | {fmt_ratio(rs[0])} – {fmt_ratio(rs[-1])} |")
            if case.endswith("sync/keepalive/two_process"):
                # What a miss would take: the round trip's median p50 against 1.03 × raw's.
                ours = median([c for c in (counter(get(r, case + "/vesk"), key) for r in runs) if c is not None])
                raw = median([c for c in (counter(get(r, case + "/raw_nng"), key) for r in runs) if c is not None])
                missing = ""
                if m > 1.03 and ours is not None and raw is not None:
                    # From the median ratio, which the goal judges: the medians of the two p50s come from
                    # different rounds and may stand closer together than any round's pair.
                    missing = (f"; needs about {ours * (1 - 1.03 / m):.1f} µs less per round trip at its median "
                               f"p50 of {ours:.1f} µs (raw's median {raw:.1f} µs)")
                goals.append((f"{profile} pools, two-process round trip (median of {len(rs)} rounds): p50 ≤ 1.03 × raw",
                              verdict(m, 1.03) + f", {fmt_ratio(m)}{missing}"))
    if rows:
        out.append("### Round trip, repeated: library / raw NNG in each alternating round\n")
        out.append("| pools | case | rounds | median ratio | min – max |")
        out.append("|---|---|---|---|---|")
        out += rows
        out.append("")
    return goals


BEGIN_MARK = "<!-- Generated by make bench (bench/bench_table.py) from one run: edit nothing below. -->"
END_MARK = "<!-- End of the generated part. -->"


def write_into(document, table):
    """Replaces the document's generated part, between the two marks, by the table."""
    with open(document) as f:
        text = f.read()
    with open(table) as f:
        generated = f.read().rstrip("\n")
    start, end = text.find(BEGIN_MARK), text.find(END_MARK)
    if start < 0 or end < start:
        sys.exit(f"bench_table: {document} has no generated part (its two marks)")
    text = text[:start] + BEGIN_MARK + "\n\n" + generated + "\n\n" + text[end:]
    with open(document, "w") as f:
        f.write(text)


def main(args):
    into = [a.split("=", 1)[1] for a in args if a.startswith("--write-into=")]
    if into:
        write_into(into[0], [a.split("=", 1)[1] for a in args if a.startswith("--table=")][0])
        return
    paths = [a for a in args if not a.startswith("--")]
    profiles = [a.split("=", 1)[1] for a in args if a.startswith("--profiles=")]
    scale_files = [a.split("=", 1)[1] for a in args if a.startswith("--scale=")]
    run_files = [a.split("=", 1)[1] for a in args if a.startswith("--run=")]
    runs, context = load(paths)
    out = ["## Benchmark results\n"]
    if run_files:
        with open(run_files[0]) as f:
            run = json.load(f)
        out.append(f"Generated by `make bench` from one run: started {run['start']}, ended {run['end']}, "
                   f"{run['cpus']} cores, load average {run['load_start']} at the start and {run['load_end']} at the "
                   f"end (1, 5, 15 minutes), source {run['commit']}. Only ratios between cases of this run mean "
                   "anything.\n")
    if context:
        out.append(f"Google Benchmark on {context.get('host_name', '?')}: {context.get('num_cpus', '?')} CPUs "
                   f"at {context.get('mhz_per_cpu', '?')} MHz, its own build {context.get('library_build_type', '?')} "
                   "(the programs are Release).\n")
    goals = []
    scales = [load_scale(p) for p in scale_files]
    if scales:
        out.append("### Throughput as client processes grow\n")
        out.append(f"N client processes × {scales[0].get('client_threads', 16)} threads, each thread keeping one "
                   "synchronous keepalive outstanding (library requesters), against raw NNG (16 contexts answering "
                   "in their callbacks), the library's replier (a synchronous handler that decodes and encodes), the "
                   "same plus one ring line per request, and `veskctl serve`, all on the build's pools. Ratios "
                   "above 1 are faster than raw NNG.\n")
        scale_ratios = [(d, scale_section(d, out)) for d in scales]
        instructions = {}
        for d in scales:
            if scale_points(d, "instructions"):
                out.append("#### Instructions per request\n")
                instructions[d.get("profile", "?")] = instructions_section(d, out)
        keepalive_coding = get(runs, "Coding/keepalive/vesk")
        goals += scale_goals(scale_ratios, ns(keepalive_coding) if keepalive_coding else None, instructions)
        for d in scales:
            if scale_points(d, "sweep"):
                out.append("### Task threads: handlers that return at once and handlers that block\n")
                sweep_section(d, out)
            if scale_points(d, "pools"):
                out.append("#### The host's pool: 2 or 3 task threads\n")
                pools_section(d, out)
    goals += rtt_section(runs, out)
    goals += coding_section(runs, out)
    goals += log_section(runs, out)
    growth_section(runs, out)
    for folder in profiles:
        goals += footprint_section(folder, out)
        goals += rtt_repeated_section(load_profiles(folder)[1], out)
    out.append("### Goals\n")
    out.append("| goal | result |")
    out.append("|---|---|")
    for g, v in goals:
        out.append(f"| {g} | {v} |")
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1:])
