#!/usr/bin/env python3
"""ShardedIndex with each insertion rule, side by side in one run: recall@10
against query rate over a sweep of ef_search, on the same clustered vectors
and the same own local cluster layout.

The queries per second are of search_batch over all queries (the median of
--repeats passes); the recall is against an exact float64 scan. Both rules
build the same shards (same seeds, same blocks), so the difference is the
graph alone. The core count the run saw is printed.

    python benchmarks/sharded_insertion.py --n 200000 --dim 384 --shards 4
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from data_sets import clustered_vectors, exact_top_k, recall  # noqa: E402


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--n", type=int, default=200_000)
    p.add_argument("--dim", type=int, default=384)
    p.add_argument("--queries", type=int, default=2_000)
    p.add_argument("--clusters", type=int, default=100)
    p.add_argument("--shards", type=int, default=4)
    p.add_argument("--M", type=int, nargs="+", default=[16, 8])
    p.add_argument("--ef-construction", type=int, default=100)
    p.add_argument("--ef-search", type=int, nargs="+", default=[10, 20, 40, 80, 160])
    p.add_argument("--repeats", type=int, default=3)
    args = p.parse_args()

    import lumetra

    data, queries = clustered_vectors(np, args.n, args.queries, args.dim, args.clusters, seed=1, spread=1.0)
    truth = exact_top_k(np, data, queries, 10, "l2")
    cores = len(os.sched_getaffinity(0))
    print(f"{args.n} x {args.dim} clustered, L2, {args.shards} shards, ef_construction {args.ef_construction}, "
          f"{len(queries)} queries, {cores} cores")
    print("| M | rule | build s | " + " | ".join(f"ef {ef}: recall / qps" for ef in args.ef_search) + " |")
    print("|---|---|---|" + "---|" * len(args.ef_search))
    for M in args.M:
        for rule in ("free_slot", "repair"):
            with lumetra.ShardedIndex(args.shards, M, args.ef_construction, insertion=rule) as index:
                began = time.perf_counter()
                index.create(data)
                build = time.perf_counter() - began
                cells = []
                for ef in args.ef_search:
                    index.search_batch(queries[:200], 10, ef)  # warm
                    rates, found = [], None
                    for _ in range(args.repeats):
                        began = time.perf_counter()
                        found, _ = index.search_batch(queries, 10, ef)
                        rates.append(len(queries) / (time.perf_counter() - began))
                    cells.append(f"{recall(np, found, truth):.3f} / {statistics.median(rates):,.0f}")
            print(f"| {M} | {rule} | {build:.1f} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
