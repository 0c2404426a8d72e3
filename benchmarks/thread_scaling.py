"""The thread scaling run of compare.py (--threads): batch throughput of every
library, the whole query set in one call, for each thread count and ef_search,
recall beside. Writes threads.csv after every data set."""

from __future__ import annotations

import gc
import os
import statistics
import time

from common import reset_peak_rss
from data_sets import DATASETS, exact_top_k, load_dataset, recall
from measure import build_all
from report import write_csv


def run_threads(np, args, adapters, log):
    """Batch throughput of every library for every thread count and ef_search, the
    whole query set per call. Libraries take turns call by call; the median of
    --repeats calls counts. Returns the rows of threads.csv."""
    can_peak = reset_peak_rss()
    rows = []
    for ds in args.datasets:
        info = DATASETS[ds]
        data, queries = load_dataset(np, ds, args)
        truth = exact_top_k(np, data, queries, args.k, info["metric"])
        log(f"\n{ds}: {len(data):,} x {data.shape[1]}, {len(queries):,} queries per batch, "
            f"threads {args.threads}, ef_search {args.threads_ef}")
        built = build_all(adapters, data, info["metric"], args.M, args.efc, 1, can_peak, log)
        libs = {name: lib for name, (lib, _) in built.items()}
        for ef in args.threads_ef:
            for t in args.threads:
                found, times = {}, {name: [] for name in libs}
                for name, lib in libs.items():
                    found[name] = lib.batch(queries, ef, args.k, t)  # also the warm-up
                for _ in range(args.repeats):
                    for name, lib in libs.items():
                        start = time.perf_counter()
                        lib.batch(queries, ef, args.k, t)
                        times[name].append(time.perf_counter() - start)
                for name, ver in ((n, v) for n, _, v in adapters):
                    qps = len(queries) / statistics.median(times[name])
                    r = recall(np, found[name], truth)
                    rows.append(dict(dataset=ds, library=name, version=ver, n=len(data),
                                     dim=data.shape[1], queries=len(queries), M=args.M,
                                     ef_construction=args.efc, ef_search=ef, threads=t,
                                     cores=os.cpu_count(), affinity=len(os.sched_getaffinity(0)),
                                     recall_at_k=round(r, 4), qps=round(qps, 1)))
                log(f"  ef {ef:<4} threads {t:<3} " + "  ".join(
                    f"{r['library']} {r['qps']:>9,.0f} qps (recall {r['recall_at_k']:.3f})"
                    for r in rows[-len(libs):]))
        del libs, built
        gc.collect()
        write_csv(args.out_dir / "threads.csv", rows)
    return rows
