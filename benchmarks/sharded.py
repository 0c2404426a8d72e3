#!/usr/bin/env python3
"""Throughput of lumetra.ShardedIndex on one machine, side by side in one run.

On the same generated clustered vectors (L2, M 16; the blobs of
benchmarks/compare.py) this measures, for each layout SxR in --layouts
(default 4x1: S shards, R replicas each):

  * ShardedIndex on its own local cluster (S x R worker processes on
    127.0.0.1, each with an equal share of the cores, TLS): time of
    create(data), queries per second of search_batch over all queries,
    recall@10;
  * the same on a plain-TCP local cluster of the same layout, passed as a
    client (--plain): what TLS costs;
  * hnswlib with as many threads as the cores (--hnswlib);
  * with --concurrent, what the machine gives S shards without Dask: S plain
    processes, each building shard s's HnswCPU (rows s, s + S, ... with seed
    42 + s, as the sharded index does) and searching the whole batch on its
    share of the cores, all of them at once; the rate is the batch over the
    slowest process's time: what the layout's search would give without
    Dask (measured before the layouts start, so not in the same moment).

The base of every ratio is one HnswCPU with the shards' insertion rule, on
the same data: search_batch over all queries at the same ef_search on one
thread and on two (--base-threads); its build on --base-build-threads
threads (1: row by row, as the build ratio's base). The query rates are
measured in --rounds rounds, each the median of --repeats passes of the base
and then of every sharded layout, so that the machine's load drifts as little
as possible between a ratio's two sides; the table gives the median over the
rounds of the rates and of each round's ratios.

Pin it to free cores; the core count the run saw is printed, e.g.
    taskset -c 7-14 python benchmarks/sharded.py --n 100000 --dim 384
Needs the distributed extra (pip install '.[distributed]'), and hnswlib for
--hnswlib. --quick runs a small smoke version.
"""

from __future__ import annotations

import argparse
import contextlib
import multiprocessing
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from data_sets import clustered_vectors  # noqa: E402
from demo import exact_top_k, recall_at_k  # noqa: E402

import _lumetra  # noqa: E402
import lumetra  # noqa: E402

K = 10


def timed(fn, repeats):
    """Median wall time of repeats calls, and the last call's result."""
    times, out = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), out


def build_one_index(data, args):
    def build():
        index = _lumetra.HnswCPU(args.M, args.ef_construction, 42, insertion=args.insertion)
        threads = args.base_build_threads
        index.create(data, num_threads=None if threads == 1 else threads)
        return index

    return timed(build, args.build_repeats)


def hnswlib_index(data, queries, threads, args):
    import hnswlib

    def build():
        index = hnswlib.Index(space="l2", dim=data.shape[1])
        index.init_index(max_elements=len(data), M=args.M, ef_construction=args.ef_construction,
                         random_seed=42)
        index.add_items(data, np.arange(len(data)), num_threads=threads)
        return index

    build_s, index = timed(build, args.build_repeats)
    results = []
    for ef in args.ef_search:
        index.set_ef(ef)
        query_s, (labels, _) = timed(lambda: index.knn_query(queries, k=K, num_threads=threads), args.repeats)
        results.append((ef, query_s, labels))
    return build_s, results


def _one_shard_process(s, shards, threads, data, queries, ef, passes, args, barrier, out):
    rows = np.arange(s, len(data), shards)
    index = _lumetra.HnswCPU(args.M, args.ef_construction, 42 + s, insertion=args.insertion)
    index.create(data[rows], ids=rows, num_threads=threads)
    for p in range(passes):
        barrier.wait()
        start = time.perf_counter()
        index.search_batch(queries, K, ef, threads)
        out.put((p, time.perf_counter() - start))


def concurrent_shards(data, queries, shards, ef, args):
    """Queries per second of `shards` plain processes searching their shards
    at once (the median over the passes of the batch over the slowest one).
    Forked before any cluster starts."""
    threads = max(1, len(os.sched_getaffinity(0)) // shards)
    passes = args.rounds * args.repeats
    ctx = multiprocessing.get_context("fork")
    barrier, out = ctx.Barrier(shards), ctx.Queue()
    procs = [ctx.Process(target=_one_shard_process,
                         args=(s, shards, threads, data, queries, ef, passes, args, barrier, out))
             for s in range(shards)]
    for proc in procs:
        proc.start()
    times = [out.get() for _ in range(shards * passes)]
    for proc in procs:
        proc.join()
    slowest = [max(t for p, t in times if p == i) for i in range(passes)]
    return len(queries) / statistics.median(slowest), threads


def plain_cluster(workers):
    """A plain-TCP local cluster laid out as ShardedIndex lays out its own, and a client of it."""
    import dask
    import distributed

    threads = max(1, len(os.sched_getaffinity(0)) // workers)
    settings = {"distributed.worker.profile.enabled": False, "distributed.worker.preload": ["lumetra._worker"],
                "distributed.scheduler.http.routes": [], "distributed.worker.http.routes": []}
    with dask.config.set(settings):
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                                           host="127.0.0.1", dashboard_address=None, memory_limit=0,
                                           scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
    return cluster, distributed.Client(cluster, set_as_default=False, direct_to_workers=True)


class Layout:
    """One sharded index under test, started and built once, searched in every round."""

    def __init__(self, data, queries, layout, tls, args, stack):
        self.shards, self.replicas = (int(x) for x in layout.split("x"))
        self.name = f"ShardedIndex {'TLS' if tls else 'TCP'}"
        self.layout = layout
        self.queries = queries
        client = None
        start = time.perf_counter()
        if not tls:
            cluster, client = plain_cluster(self.shards * self.replicas)
            stack.callback(cluster.close)
            stack.callback(client.close)
        self.index = stack.enter_context(lumetra.ShardedIndex(
            self.shards, args.M, args.ef_construction, 42, client=client, replicas=self.replicas,
            insertion=args.insertion))
        self.start_s = time.perf_counter() - start
        self.build_s, _ = timed(lambda: self.index.create(data), args.build_repeats)
        self.index.search_batch(queries[:100], K)  # opens the connections
        self.rates = {ef: [] for ef in args.ef_search}
        self.ids = {}

    def measure(self, ef, repeats):
        seconds, (ids, _) = timed(lambda: self.index.search_batch(self.queries, K, ef), repeats)
        self.rates[ef].append(len(self.queries) / seconds)
        self.ids[ef] = ids


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--n", type=int, default=100_000, help="stored vectors (default 100000)")
    p.add_argument("--dim", type=int, default=128, help="dimension (default 128)")
    p.add_argument("--queries", type=int, default=10_000, help="queries in the batch (default 10000)")
    p.add_argument("--clusters", type=int, default=100, help="Gaussian blobs (default 100)")
    p.add_argument("--M", type=int, default=16)
    p.add_argument("--ef-construction", type=int, default=200)
    p.add_argument("--insertion", default="repair", help="insertion rule of shards and base (default repair)")
    p.add_argument("--ef-search", type=int, nargs="+", default=[80], help="query breadths (default 80)")
    p.add_argument("--layouts", nargs="+", default=["4x1"], help="SxR: shards x replicas (default 4x1)")
    p.add_argument("--plain", action="store_true", help="also each layout on a plain-TCP cluster")
    p.add_argument("--base-threads", type=int, nargs="+", default=[1, 2],
                   help="threads of the base's search_batch, one ratio column each (default 1 2)")
    p.add_argument("--base-build-threads", type=int, default=0,
                   help="threads of the base's build; 1 links row by row (default 0: every core)")
    p.add_argument("--rounds", type=int, default=3, help="measurement rounds (default 3)")
    p.add_argument("--repeats", type=int, default=3, help="timed query passes per round (default 3)")
    p.add_argument("--build-repeats", type=int, default=1, help="timed builds (default 1)")
    p.add_argument("--hnswlib", action="store_true", help="also hnswlib with one thread per core")
    p.add_argument("--concurrent", action="store_true",
                   help="also each layout's shards as plain processes searching at once")
    p.add_argument("--quick", action="store_true", help="10,000 x 32, 2,000 queries, 2 rounds of 2")
    args = p.parse_args()
    if args.quick:
        args.n, args.dim, args.queries, args.rounds, args.repeats = 10_000, 32, 2_000, 2, 2
    cores = len(os.sched_getaffinity(0))

    data, queries = clustered_vectors(np, args.n, args.queries, args.dim, args.clusters, seed=7)
    truth = exact_top_k(data, queries, K, "L2")
    print(f"{args.n:,} x {args.dim} clustered vectors, {args.queries:,} queries, k={K}, "
          f"M={args.M}, ef_construction={args.ef_construction}, insertion {args.insertion}, {cores} cores; "
          f"{args.rounds} rounds of {args.repeats} query passes, medians\n", flush=True)

    base_build, base = build_one_index(data, args)
    base_rates = {(t, ef): [] for t in args.base_threads for ef in args.ef_search}
    base_ids = {}
    concurrent = {}
    if args.concurrent:
        for shards in sorted({int(layout.split("x")[0]) for layout in args.layouts}):
            for ef in args.ef_search:
                concurrent[shards, ef] = concurrent_shards(data, queries, shards, ef, args)
    with contextlib.ExitStack() as stack:
        layouts = []
        for layout in args.layouts:
            for tls in [True, False] if args.plain else [True]:
                layouts.append(Layout(data, queries, layout, tls, args, stack))
                print(f"  {layouts[-1].name} {layout} built", file=sys.stderr, flush=True)
        for r in range(args.rounds):
            for ef in args.ef_search:
                for t in args.base_threads:
                    seconds, (ids, _) = timed(lambda: base.search_batch(queries, K, ef, t), args.repeats)
                    base_rates[t, ef].append(len(queries) / seconds)
                    base_ids[ef] = ids
                for lay in layouts:
                    lay.measure(ef, args.repeats)
            print(f"  round {r + 1} done", file=sys.stderr, flush=True)

    rows = []
    for ef in args.ef_search:
        for t in args.base_threads:
            rate = statistics.median(base_rates[t, ef])
            ratios = [statistics.median([x / b for x, b in zip(base_rates[t, ef], base_rates[u, ef])])
                      for u in args.base_threads]
            rows.append(("HnswCPU search_batch", f"{t} thread{'s' * (t > 1)}", base_build, ef, rate, ratios,
                         recall_at_k(base_ids[ef], truth), ""))
        for lay in layouts:
            ratios = [statistics.median([x / b for x, b in zip(lay.rates[ef], base_rates[u, ef])])
                      for u in args.base_threads]
            threads = max(1, cores // (lay.shards * lay.replicas))
            rows.append((lay.name, f"{lay.layout}, {threads} thr", lay.build_s, ef,
                         statistics.median(lay.rates[ef]), ratios, recall_at_k(lay.ids[ef], truth),
                         f"cluster start {lay.start_s:.1f} s; rounds {', '.join(f'{x:,.0f}' for x in lay.rates[ef])}"))
        for (shards, e), (rate, threads) in concurrent.items():
            if e == ef:
                rows.append(("shards as processes", f"{shards}, {threads} thr", float("nan"), ef, rate,
                             [rate / statistics.median(base_rates[u, ef]) for u in args.base_threads],
                             float("nan"), "no Dask, before the layouts"))
    if args.hnswlib:
        build_s, results = hnswlib_index(data, queries, cores, args)
        rows += [("hnswlib", f"{cores} threads", build_s, ef, len(queries) / s,
                  [len(queries) / s / statistics.median(base_rates[u, ef]) for u in args.base_threads],
                  recall_at_k(labels, truth), "one round") for ef, s, labels in results]

    ratio_heads = " ".join(f"{f'x {t} thr':>8}" for t in args.base_threads)
    header = (f"{'index':<22} {'layout':>14} {'build s':>8} {'ef':>4} {'queries/s':>10} {ratio_heads} "
              f"{'recall@10':>9}")
    print(header)
    print("-" * len(header))
    for name, layout, build_s, ef, qps, ratios, recall, note in rows:
        print(f"{name:<22} {layout:>14} {build_s:>8.2f} {ef:>4} {qps:>10,.0f} "
              f"{' '.join(f'{x:>8.2f}' for x in ratios)} {recall:>9.4f}  {note}")


if __name__ == "__main__":
    main()
