#!/usr/bin/env python3
"""Search throughput against the peers, in one run: one thread and many.

Every library builds its index once on --build-threads threads (lumetra's batched
insertion under both rules, hnswlib's add_items, FAISS IndexHNSWFlat's add; M 16,
ef_construction 100 by default), then answers the same queries in batch calls:

  * one thread: queries per second for each ef_search of --ef (median of --repeats
    passes, the libraries taking turns pass by pass), recall@k against an exact
    float64 search, and the rate at recall 0.95 and 0.98 interpolated along each
    library's curve (measure.qps_at_recall); lumetra's ratio to each peer there;
  * --threads T: at the smallest ef_search where lumetra-repair reaches 0.95, each
    library's rate on T threads, its ratio to its own one-thread rate and
    lumetra's ratio to each peer.

Data sets (--datasets, names of data_sets.DATASETS): by default the 384-dimensional
MiniLM text embeddings (cosine) and 784-dimensional clustered vectors (L2, the
shape of Fashion-MNIST, which this benchmark does not download).

With --all, the other figures of the same targets follow in the same command, each script
in a child process with the same module and the same cores: the batched build on 8 threads
against the row-by-row build and hnswlib (build_threads.py, 100,000 x 128 and x 384, both
rules), the sharded batch against one index (sharded.py, 4 shards x 2 threads, 100,000 x 384)
and search_batch's peak memory (batch_memory.py); their output goes to --out-dir as
build_threads.md, sharded.txt and batch_memory.txt.

Pin the run (`taskset -c 0-7 python benchmarks/throughput.py`); the CPU model, the
cores the process may use and the load average are printed with the results.
Results: build/bench/throughput.md and .json (--out-dir to change). Run it in the
peer environment (scripts/bench.sh --setup), from a build of this checkout.
"""

from __future__ import annotations

import os

os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse
import json
import statistics
import sys
import time
from pathlib import Path

from adapters import load_adapters
from common import ROOT, cpu_model, int_list, name_list, relative
from data_sets import DATASETS, exact_top_k, load_dataset, recall
from measure import qps_at_recall

TARGETS = (0.95, 0.98)
LIBS = ("lumetra-repair", "lumetra", "hnswlib", "faiss")
DEFAULT_SETS = {"wordnet-minilm": 50_000, "clustered-784": 60_000}
DATASETS.setdefault("clustered-784", dict(kind="clustered", dim=784, n=60_000, metric="l2"))


def timed_passes(np, libs, queries, ef, k, threads, repeats):
    """{name: (median queries per second, ids of the last pass)}, libraries taking turns."""
    times = {name: [] for name in libs}
    found = {}
    for name, lib in libs.items():  # one untimed pass each: caches and pages
        lib.batch(queries, ef, k, threads)
    for _ in range(repeats):
        for name, lib in libs.items():
            start = time.perf_counter()
            found[name] = lib.batch(queries, ef, k, threads)
            times[name].append(time.perf_counter() - start)
    return {name: (len(queries) / statistics.median(t), found[name]) for name, t in times.items()}


def run_dataset(np, set_name, n, adapters, args, log):
    info = DATASETS[set_name]
    args.n = n
    data, queries = load_dataset(np, set_name, args, n)
    truth = exact_top_k(np, data, queries, args.k, info["metric"])
    libs = {}
    builds = {}
    for name, cls, _ in adapters:
        start = time.perf_counter()
        lib = cls(data.shape[1], info["metric"], args.M, args.ef_construction)
        lib.build(data, args.build_threads)
        builds[name] = round(time.perf_counter() - start, 2)
        libs[name] = lib
        log(f"  {set_name}: built {name} in {builds[name]:.1f} s")
    curve = {name: [] for name in libs}
    rows = []
    for ef in args.ef:
        got = timed_passes(np, libs, queries, ef, args.k, 1, args.repeats)
        line = []
        for name, (qps, ids) in got.items():
            r = recall(np, ids, truth)
            curve[name].append((r, qps))
            rows.append(dict(dataset=set_name, library=name, threads=1, ef=ef, recall=round(r, 4), qps=round(qps)))
            line.append(f"{name} {qps:7.0f} ({r:.3f})")
        log(f"  {set_name} ef {ef:4d}, 1 thread: " + "  ".join(line))
    at = {name: {t: qps_at_recall(sorted(points), t)[0] for t in TARGETS} for name, points in curve.items()}
    # The thread figures at the cheapest ef where the repairing rule's graph reaches 0.95.
    ref = "lumetra-repair" if "lumetra-repair" in curve else next(iter(curve))
    ef_t = next((ef for ef, (r, _) in zip(args.ef, curve[ref]) if r >= 0.95), args.ef[-1])
    threaded = {}
    for t in args.threads:
        got = timed_passes(np, libs, queries, ef_t, args.k, t, args.repeats)
        for name, (qps, ids) in got.items():
            threaded[(name, t)] = (qps, recall(np, ids, truth))
            rows.append(dict(dataset=set_name, library=name, threads=t, ef=ef_t,
                             recall=round(threaded[(name, t)][1], 4), qps=round(qps)))
        log(f"  {set_name} ef {ef_t}, {t} threads: "
            + "  ".join(f"{name} {threaded[(name, t)][0]:7.0f}" for name in got))
    return dict(dataset=set_name, n=len(data), dim=data.shape[1], metric=info["metric"], builds=builds,
                at_recall=at, ef_threads=ef_t, threaded={f"{k[0]}@{k[1]}": v for k, v in threaded.items()},
                rows=rows)


def ratio(a, b):
    return f"{a / b:.2f}x" if a and b else "n/a"


def markdown(results, args, machine):
    out = ["# Search throughput against the peers", "",
           f"{machine}. Every index built on {args.build_threads} threads, M {args.M}, ef_construction "
           f"{args.ef_construction}; batch calls; k {args.k}; median of {args.repeats} passes, "
           "the libraries taking turns.", ""]
    for res in results:
        names = list(res["at_recall"])
        out += [f"## {res['dataset']}: {res['n']:,} x {res['dim']}, {res['metric']}", "",
                "Build seconds: " + ", ".join(f"{n} {s}" for n, s in res["builds"].items()), "",
                "| one thread | " + " | ".join(names) + " | lumetra-repair / faiss | lumetra-repair / hnswlib "
                "| lumetra / faiss | lumetra / hnswlib |",
                "|---" * (len(names) + 5) + "|"]
        for t in TARGETS:
            q = {n: res["at_recall"][n][t] for n in names}
            cells = [f"{q[n]:.0f}" if q[n] else "not reached" for n in names]
            out.append(f"| QPS at recall {t} | " + " | ".join(cells) + " | "
                       + " | ".join(ratio(q.get(a), q.get(b)) for a, b in
                                    (("lumetra-repair", "faiss"), ("lumetra-repair", "hnswlib"),
                                     ("lumetra", "faiss"), ("lumetra", "hnswlib"))) + " |")
        out += ["", f"Threads, ef_search {res['ef_threads']} (lumetra-repair's first ef at recall 0.95):", "",
                "| threads | library | QPS | recall | x own one thread | lumetra-repair / this |",
                "|---|---|---|---|---|---|"]
        th = res["threaded"]
        for t in args.threads:
            for n in names:
                qps, r = th[f"{n}@{t}"]
                one = th.get(f"{n}@1", (None, None))[0]
                mine = th[f"lumetra-repair@{t}"][0] if f"lumetra-repair@{t}" in th else None
                out.append(f"| {t} | {n} | {qps:.0f} | {r:.3f} | {ratio(qps, one)} | {ratio(mine, qps)} |")
        out.append("")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--datasets", type=name_list, default=list(DEFAULT_SETS))
    ap.add_argument("--n", type=int, default=None, help="stored vectors (default per data set)")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--libraries", type=name_list, default=list(LIBS))
    ap.add_argument("--ef", type=int_list, default=[10, 16, 24, 32, 48, 64, 96, 128, 192, 256])
    ap.add_argument("--threads", type=int_list, default=[1, 8])
    ap.add_argument("--build-threads", type=int, default=8)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--M", type=int, default=16)
    ap.add_argument("--ef-construction", type=int, default=100)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--clusters", type=int, default=100)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--out-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--all", action="store_true",
                    help="then the build, sharded and search_batch memory figures (see above)")
    args = ap.parse_args()
    import numpy as np
    if 1 not in args.threads:
        args.threads = [1] + args.threads
    adapters = load_adapters(args.libraries, args.M, args.ef_construction)
    cpus = len(os.sched_getaffinity(0))
    machine = (f"{cpu_model()}, {cpus} of {os.cpu_count()} cores usable by the process, "
               f"load average {os.getloadavg()[0]:.1f} at the start")
    print(machine, flush=True)
    n_arg = args.n
    results = [run_dataset(np, s, n_arg or DEFAULT_SETS.get(s, DATASETS[s]["n"]), adapters, args,
                           lambda m: print(m, flush=True)) for s in args.datasets]
    os.makedirs(args.out_dir, exist_ok=True)
    md = Path(args.out_dir) / "throughput.md"
    with open(md, "w") as f:
        f.write(markdown(results, args, machine + f", load {os.getloadavg()[0]:.1f} at the end") + "\n")
    with open(Path(args.out_dir) / "throughput.json", "w") as f:
        json.dump(results, f, indent=1, default=str)
    print(f"results: {relative(md)}", flush=True)
    if args.all:
        run_others(Path(args.out_dir))


# The other scripts of the same targets, as the --all run starts them.
OTHERS = (
    ("build_threads.py", ["--n", "100000", "--threads", "8", "--repeats", "2",
                          "--libs", "lumetra,lumetra-repair,hnswlib"], None),
    ("sharded.py", ["--n", "100000", "--dim", "384"], "sharded.txt"),
    ("batch_memory.py", [], "batch_memory.txt"),
)


def run_others(out_dir):
    import subprocess
    here = Path(__file__).resolve().parent
    for script, extra, keep in OTHERS:
        argv = [sys.executable, str(here / script), *extra]
        if keep is None:
            argv += ["--out-dir", str(out_dir)]
        print(f"running {script} {' '.join(extra)}", flush=True)
        done = subprocess.run(argv, cwd=here, capture_output=keep is not None, text=True)
        if keep is not None:
            (out_dir / keep).write_text(done.stdout)
            sys.stdout.write(done.stdout)
        if done.returncode != 0:
            print(f"{script} ended with status {done.returncode}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
