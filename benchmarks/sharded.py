#!/usr/bin/env python3
"""Scaling of lumetra.ShardedIndex on one machine, side by side in one run.

On the same generated clustered vectors (L2, M 16) this measures, for each
worker count W in --shards (default 1 2 4 8):

  * ShardedIndex with W shards on its own local Dask cluster (W single-threaded
    worker processes on 127.0.0.1): time of create(data), queries per second
    of search_batch over all queries, recall@10;
  * hnswlib with W threads: time of add_items, queries per second of one
    knn_query over all queries, recall@10;

and, as the base of every ratio, one HnswCPU on one thread: create(data) and
one search call per query. Query rates are the median of --repeats passes;
build times the median of --build-repeats builds. Ratios are against the
HnswCPU of the same run.

Pin it to free cores, one per worker plus one for this process, e.g.
    taskset -c 8-15 python benchmarks/sharded.py
Needs hnswlib and the distributed extra (pip install hnswlib '.[distributed]').
--quick runs a small smoke version.
"""

from __future__ import annotations

import argparse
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
        query_s, found = timed(lambda: [index.search(q, K, ef) for q in queries], args.repeats)
        results.append((ef, query_s, found))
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


def sharded_index(data, queries, shards, args):
    start = time.perf_counter()
    with lumetra.ShardedIndex(shards, args.M, args.ef_construction, 42) as index:
        start_s = time.perf_counter() - start
        build_s, _ = timed(lambda: index.create(data), args.build_repeats)
        results = []
        for ef in args.ef_search:
            query_s, (ids, _) = timed(lambda: index.search_batch(queries, K, ef), args.repeats)
            results.append((ef, query_s, ids))
    return start_s, build_s, results


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--n", type=int, default=100_000, help="stored vectors (default 100000)")
    p.add_argument("--dim", type=int, default=128, help="dimension (default 128)")
    p.add_argument("--queries", type=int, default=2_000, help="queries in the batch (default 2000)")
    p.add_argument("--clusters", type=int, default=100, help="Gaussian blobs (default 100)")
    p.add_argument("--M", type=int, default=16)
    p.add_argument("--ef-construction", type=int, default=200)
    p.add_argument("--ef-search", type=int, nargs="+", default=[50], help="query breadths (default 50)")
    p.add_argument("--shards", type=int, nargs="+", default=[1, 2, 4, 8], help="worker counts (default 1 2 4 8)")
    p.add_argument("--repeats", type=int, default=5, help="timed query passes (default 5)")
    p.add_argument("--build-repeats", type=int, default=1, help="timed builds (default 1)")
    p.add_argument("--skip-hnswlib", action="store_true")
    p.add_argument("--quick", action="store_true", help="10,000 x 32, 500 queries, 2 repeats")
    args = p.parse_args()
    if args.quick:
        args.n, args.dim, args.queries, args.repeats = 10_000, 32, 500, 2

    data, queries = clustered_vectors(args.n, args.queries, args.dim, args.clusters, spread=0.5, seed=7)
    truth = exact_top_k(data, queries, K, "L2")
    print(f"{args.n:,} x {args.dim} clustered vectors, {args.queries:,} queries, k={K}, "
          f"M={args.M}, ef_construction={args.ef_construction}; medians of {args.build_repeats} "
          f"build(s) and {args.repeats} query passes\n", flush=True)

    base_build, base = one_index(data, queries, args)
    base_qps = {ef: len(queries) / s for ef, s, _ in base}
    rows = [("HnswCPU", 1, base_build, ef, len(queries) / s, recall_at_k(found, truth), "")
            for ef, s, found in base]
    for w in args.shards:
        start_s, build_s, results = sharded_index(data, queries, w, args)
        rows += [("ShardedIndex", w, build_s, ef, len(queries) / s, recall_at_k(ids, truth),
                  f"cluster start {start_s:.1f} s") for ef, s, ids in results]
        print(f"  sharded x{w} done", file=sys.stderr, flush=True)
        if args.skip_hnswlib:
            continue
        build_s, results = hnswlib_index(data, queries, w, args)
        rows += [("hnswlib", w, build_s, ef, len(queries) / s, recall_at_k(labels, truth), "")
                 for ef, s, labels in results]

    header = (f"{'index':<13} {'workers':>7} {'build s':>8} {'build x':>8} {'ef':>4} {'queries/s':>10} "
              f"{'qps x':>6} {'recall@10':>9}")
    print(header)
    print("-" * len(header))
    for name, w, build_s, ef, qps, recall, note in sorted(rows, key=lambda r: (r[0] != "HnswCPU", r[0], r[1], r[3])):
        print(f"{name:<13} {w:>7} {build_s:>8.2f} {base_build / build_s:>8.2f} {ef:>4} {qps:>10,.0f} "
              f"{qps / base_qps[ef]:>6.2f} {recall:>9.4f}  {note}")


if __name__ == "__main__":
    main()
