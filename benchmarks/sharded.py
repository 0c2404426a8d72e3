#!/usr/bin/env python3
"""Throughput of lumetra.ShardedIndex on one machine, side by side in one run.

On the same generated clustered vectors (L2, M 16) this measures, for each
layout SxR in --layouts (default 4x1 4x2: S shards, R replicas each):

  * ShardedIndex on its own local cluster (S x R worker processes on
    127.0.0.1, each with an equal share of the cores, TLS): time of
    create(data), queries per second of search_batch over all queries,
    recall@10;
  * the same on a plain-TCP local cluster of the same layout, passed as a
    client (--no-plain skips it): what TLS costs;
  * hnswlib with as many threads as the cores (--hnswlib).

The base of every ratio is one HnswCPU on one thread: create(data), then
search_batch(num_threads=1) over all queries (and, for reference, one search
call per query). Query rates are the median of --repeats passes; build times
the median of --build-repeats builds.

Pin it to free cores; the core count the run saw is printed, e.g.
    taskset -c 8-15 python benchmarks/sharded.py
Needs the distributed extra (pip install '.[distributed]'), and hnswlib for
--hnswlib. --quick runs a small smoke version.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from demo import clustered_vectors, exact_top_k, recall_at_k  # noqa: E402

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


def one_index(data, queries, args):
    def build():
        index = _lumetra.HnswCPU(args.M, args.ef_construction, 42)
        index.create(data)
        return index

    build_s, index = timed(build, args.build_repeats)
    results = []
    for ef in args.ef_search:
        query_s, (ids, _) = timed(lambda: index.search_batch(queries, K, ef, 1), args.repeats)
        loop_s, _ = timed(lambda: [index.search(q, K, ef) for q in queries], max(1, args.repeats // 2))
        results.append((ef, query_s, loop_s, ids))
    return build_s, results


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


def sharded_index(data, queries, shards, replicas, tls, args):
    cluster = client = None
    start = time.perf_counter()
    if not tls:
        cluster, client = plain_cluster(shards * replicas)
    try:
        with lumetra.ShardedIndex(shards, args.M, args.ef_construction, 42, client=client,
                                  replicas=replicas) as index:
            start_s = time.perf_counter() - start
            build_s, _ = timed(lambda: index.create(data), args.build_repeats)
            index.search_batch(queries[:100], K)  # opens the connections
            results = []
            for ef in args.ef_search:
                query_s, (ids, _) = timed(lambda: index.search_batch(queries, K, ef), args.repeats)
                results.append((ef, query_s, ids))
    finally:
        if cluster is not None:
            cluster.close()
            client.close()
    return start_s, build_s, results


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--n", type=int, default=100_000, help="stored vectors (default 100000)")
    p.add_argument("--dim", type=int, default=128, help="dimension (default 128)")
    p.add_argument("--queries", type=int, default=10_000, help="queries in the batch (default 10000)")
    p.add_argument("--clusters", type=int, default=100, help="Gaussian blobs (default 100)")
    p.add_argument("--M", type=int, default=16)
    p.add_argument("--ef-construction", type=int, default=200)
    p.add_argument("--ef-search", type=int, nargs="+", default=[50], help="query breadths (default 50)")
    p.add_argument("--layouts", nargs="+", default=["4x1", "4x2"], help="SxR: shards x replicas (default 4x1 4x2)")
    p.add_argument("--no-plain", action="store_true", help="skip the plain-TCP clusters")
    p.add_argument("--repeats", type=int, default=5, help="timed query passes (default 5)")
    p.add_argument("--build-repeats", type=int, default=1, help="timed builds (default 1)")
    p.add_argument("--hnswlib", action="store_true", help="also hnswlib with one thread per core")
    p.add_argument("--quick", action="store_true", help="10,000 x 32, 2,000 queries, 2 repeats")
    args = p.parse_args()
    if args.quick:
        args.n, args.dim, args.queries, args.repeats = 10_000, 32, 2_000, 2
    cores = len(os.sched_getaffinity(0))

    data, queries = clustered_vectors(args.n, args.queries, args.dim, args.clusters, spread=0.5, seed=7)
    truth = exact_top_k(data, queries, K, "L2")
    print(f"{args.n:,} x {args.dim} clustered vectors, {args.queries:,} queries, k={K}, "
          f"M={args.M}, ef_construction={args.ef_construction}, {cores} cores; medians of "
          f"{args.build_repeats} build(s) and {args.repeats} query passes\n", flush=True)

    base_build, base = one_index(data, queries, args)
    base_qps = {ef: len(queries) / s for ef, s, _, _ in base}
    rows = []
    for ef, s, loop_s, ids in base:
        rows.append(("HnswCPU search_batch", "1 thread", base_build, ef, len(queries) / s, recall_at_k(ids, truth), ""))
        rows.append(("HnswCPU search loop", "1 thread", base_build, ef, len(queries) / loop_s, recall_at_k(ids, truth), ""))
    for layout in args.layouts:
        shards, replicas = (int(x) for x in layout.split("x"))
        for tls in [True] if args.no_plain else [True, False]:
            start_s, build_s, results = sharded_index(data, queries, shards, replicas, tls, args)
            name = f"ShardedIndex {'TLS' if tls else 'TCP'}"
            threads = max(1, cores // (shards * replicas))
            rows += [(name, f"{layout}, {threads} thr", build_s, ef, len(queries) / s, recall_at_k(ids, truth),
                      f"cluster start {start_s:.1f} s") for ef, s, ids in results]
            print(f"  {name} {layout} done", file=sys.stderr, flush=True)
    if args.hnswlib:
        build_s, results = hnswlib_index(data, queries, cores, args)
        rows += [("hnswlib", f"{cores} threads", build_s, ef, len(queries) / s, recall_at_k(labels, truth), "")
                 for ef, s, labels in results]

    header = (f"{'index':<22} {'layout':>14} {'build s':>8} {'build x':>8} {'ef':>4} {'queries/s':>10} "
              f"{'qps x':>6} {'recall@10':>9}")
    print(header)
    print("-" * len(header))
    for name, layout, build_s, ef, qps, recall, note in rows:
        print(f"{name:<22} {layout:>14} {build_s:>8.2f} {base_build / build_s:>8.2f} {ef:>4} {qps:>10,.0f} "
              f"{qps / base_qps[ef]:>6.2f} {recall:>9.4f}  {note}")


if __name__ == "__main__":
    main()
