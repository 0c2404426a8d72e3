#!/usr/bin/env python3
"""Build time by thread count: lumetra's batched insertion, its row-by-row build, hnswlib's add_items.

On the clustered data sets of compare.py (same generator, seed and sizes), with
the same graph parameters for both libraries (M 16, ef_construction 100 by
default), every build in one process, the configurations taking turns build by
build (--repeats rounds; the median is reported):

  * lumetra  create(data): the row-by-row build (one thread, the interpreter
    lock held);
  * lumetra  create(data, num_threads=T) for each T of --threads: the batched
    insertion, whose graph is the same for every T;
  * hnswlib  add_items(data, num_threads=T) for each T.

Beside each build: recall@k against an exact NumPy search at each --ef, from
the first build of the configuration (lumetra's graphs are the same build
after build; hnswlib's threaded ones are not, so its recall is one sample).
The searches of both libraries run on T threads too (batch calls).

Pin the run with taskset, e.g. `taskset -c 4-11 .venv-bench/bin/python
benchmarks/build_threads.py`; the core count the process may use, the
machine's and its load average are printed with the results. Results:
build/bench/build_threads.csv and .md (--out-dir to change).
"""

from __future__ import annotations

import os

os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse
import csv
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import compare  # noqa: E402  (the data sets and the exact search)


def int_list(text):
    return [int(v) for v in text.split(",") if v]


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--datasets", type=lambda t: t.split(","), default=["clustered-128", "clustered-384"])
    p.add_argument("--n", type=int, help="stored vectors per data set (default: compare.py's)")
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--clusters", type=int, default=100)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--M", type=int, default=16)
    p.add_argument("--efc", type=int, default=100)
    p.add_argument("--k", type=int, default=10)
    p.add_argument("--ef", type=int_list, default=[10, 50, 100])
    p.add_argument("--threads", type=int_list, default=[1, 4, 8])
    p.add_argument("--repeats", type=int, default=3, help="builds per configuration (median)")
    p.add_argument("--libs", type=lambda t: t.split(","), default=["lumetra", "hnswlib"])
    p.add_argument("--out-dir", type=Path, default=HERE.parent / "build" / "bench")
    return p.parse_args(argv)


def recall(np, ids, truth):
    k = truth.shape[1]
    return float(np.mean([len(set(a[:k]) & set(t)) / k for a, t in zip(ids.tolist(), truth.tolist())]))


def configurations(libs, threads):
    out = []
    if "lumetra" in libs:
        out.append(("lumetra row-by-row", None))
        out += [("lumetra batched", t) for t in threads]
    if "hnswlib" in libs:
        out += [("hnswlib", t) for t in threads]
    return out


def build(name, threads, data, args):
    import _lumetra
    if name.startswith("lumetra"):
        index = _lumetra.HnswCPU(M=args.M, ef_construction=args.efc)
        start = time.perf_counter()
        if threads is None:
            index.create(data)
        else:
            index.create(data, num_threads=threads)
        return time.perf_counter() - start, index
    import hnswlib
    index = hnswlib.Index(space="l2", dim=data.shape[1])
    index.init_index(max_elements=len(data), ef_construction=args.efc, M=args.M)
    start = time.perf_counter()
    index.add_items(data, num_threads=threads)
    return time.perf_counter() - start, index


def answers(name, threads, index, queries, ef, k):
    if name.startswith("lumetra"):
        ids, _ = index.search_batch(queries, k, ef, num_threads=threads or 1)
        return ids
    index.set_ef(ef)
    ids, _ = index.knn_query(queries, k=k, num_threads=threads)
    return ids


def main(argv):
    import numpy as np
    args = parse_args(argv)
    cores = len(os.sched_getaffinity(0))
    print(f"process may use {cores} cores (of {os.cpu_count()}); load average at start "
          f"{os.getloadavg()[0]:.1f}", flush=True)
    rows = []
    for name in args.datasets:
        spec = compare.DATASETS[name]
        n = args.n or spec["n"]
        data, queries = compare.clustered_vectors(np, n, args.queries, spec["dim"], args.clusters, args.seed)
        truth = compare.exact_top_k(np, data, queries, args.k, "l2")
        configs = configurations(args.libs, args.threads)
        times = {c: [] for c in configs}
        recalls = {}
        for r in range(args.repeats):
            for config in configs:
                seconds, index = build(*config, data, args)
                times[config].append(seconds)
                if config not in recalls:
                    recalls[config] = [recall(np, answers(*config, index, queries, ef, args.k), truth)
                                       for ef in args.ef]
                print(f"{name} round {r + 1}: {config[0]} threads {config[1] or 1}: {seconds:.2f} s", flush=True)
                del index
        base = statistics.median(times[("lumetra row-by-row", None)]) if "lumetra" in args.libs else None
        for config in configs:
            lib, threads = config
            median = statistics.median(times[config])
            peer = times.get(("hnswlib", threads))
            rows.append(dict(dataset=f"{name} ({n:,} x {spec['dim']})", build=lib, threads=threads or 1,
                             seconds=median, all_seconds=times[config],
                             speedup=base / median if base else None,
                             vs_hnswlib=median / statistics.median(peer) if peer and lib == "lumetra batched" else None,
                             recalls=recalls[config]))
    load = os.getloadavg()[0]
    args.out_dir.mkdir(parents=True, exist_ok=True)
    with open(args.out_dir / "build_threads.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["dataset", "build", "threads", "median_s", "all_s", "speedup_vs_row_by_row",
                    "time_vs_hnswlib_same_threads"] + [f"recall_ef{ef}" for ef in args.ef])
        for r in rows:
            w.writerow([r["dataset"], r["build"], r["threads"], f"{r['seconds']:.3f}",
                        " ".join(f"{s:.3f}" for s in r["all_seconds"]),
                        "" if r["speedup"] is None else f"{r['speedup']:.2f}",
                        "" if r["vs_hnswlib"] is None else f"{r['vs_hnswlib']:.2f}"]
                       + [f"{v:.4f}" for v in r["recalls"]])
    header = ("| data set | build | threads | build s (median of "
              f"{args.repeats}) | x row-by-row | time / hnswlib's, same threads | "
              + " | ".join(f"recall@{args.k} ef {ef}" for ef in args.ef) + " |")
    lines = [header, "|" + "---|" * (6 + len(args.ef))]
    for r in rows:
        lines.append(f"| {r['dataset']} | {r['build']} | {r['threads']} | {r['seconds']:.2f} | "
                     + ("-" if r["speedup"] is None else f"{r['speedup']:.2f}x") + " | "
                     + ("-" if r["vs_hnswlib"] is None else f"{r['vs_hnswlib']:.2f}x") + " | "
                     + " | ".join(f"{v:.3f}" for v in r["recalls"]) + " |")
    lines.append("")
    lines.append(f"{cores} cores available to the process (of {os.cpu_count()}); load average "
                 f"{load:.1f} at the end; M {args.M}, ef_construction {args.efc}, {args.queries} queries.")
    text = "\n".join(lines) + "\n"
    (args.out_dir / "build_threads.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main(sys.argv[1:])
