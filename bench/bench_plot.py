#!/usr/bin/env python3
"""Plots the two growth curves of one benchmark run: requests/s against
client threads (library and raw NNG), and coding time against blob bytes
(library, nanopb, msgpack-c, memcpy). Usage: bench_plot.py OUT.png RESULT.json..."""
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from bench_table import load, ns  # noqa: E402


def main(out_png, paths):
    runs, _ = load(paths)
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.5))

    threads = [1, 2, 4, 8, 16]
    for impl, label in (("vesk", "libveskutils (keepalive)"), ("raw_nng", "raw NNG (same bytes)")):
        xs, ys = [], []
        for t in threads:
            b = runs.get((f"RttThreads/keepalive/in_process/{impl}", t))
            if b:
                xs.append(t)
                ys.append(b["items_per_second"] / 1e3)
        if xs:
            left.plot(xs, ys, marker="o", label=label)
    left.set_ylim(bottom=0)
    left.set_xscale("log", base=2)
    left.set_xticks(threads, [str(t) for t in threads])
    left.set_xlabel("client threads on one requester socket")
    left.set_ylabel("requests/s (thousands)")
    left.set_title("Round trips over IPC")
    left.grid(True, alpha=0.3)
    left.legend()

    sizes = sorted({int(m.group(1)) for (n, _) in runs for m in [re.match(r"Coding/store_secret_blob_(\d+)/", n)] if m}
                   | {65536})
    for impl, label in (("vesk", "libveskutils"), ("nanopb", "nanopb"), ("msgpack", "msgpack-c nested"), ("msgpack_flat", "msgpack-c flat"), ("memcpy", "memcpy")):
        xs, ys = [], []
        for size in sizes:
            shape = "store_secret_64k" if size == 65536 else f"store_secret_blob_{size}"
            b = runs.get((f"Coding/{shape}/{impl}", 1))
            if b:
                xs.append(size)
                ys.append(ns(b))
        if xs:
            right.plot(xs, ys, marker="o", label=label)
    right.set_xscale("log", base=2)
    right.set_yscale("log")
    right.set_xlabel("blob bytes in a store-secret request")
    right.set_ylabel("size + encode + decode + free (ns)")
    right.set_title("Coding cost against payload")
    right.grid(True, alpha=0.3, which="both")
    right.legend()

    fig.tight_layout()
    fig.savefig(out_png, dpi=110)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
