"""A sharded index on a local Dask cluster next to one HnswCPU, on the same data.

Builds lumetra.ShardedIndex with --shards shards of --replicas replicas (its
own LocalCluster on 127.0.0.1 with TLS, one worker per replica, stopped at
the end) and one HnswCPU over the same generated
clustered vectors, answers the same batch of queries with both, and prints
build time, recall@10 against an exact NumPy search and queries per second.
Needs the distributed extra: pip install '.[distributed]'.

    python examples/sharded.py                       # 50,000 x 128, 4 shards
    python examples/sharded.py --n 200000 --shards 4 --replicas 2

To use a running cluster instead, pass its client:
    ShardedIndex(8, client=distributed.Client("tls://scheduler:8786", security=...,
                                              direct_to_workers=True))
"""

from __future__ import annotations

import argparse
import time

import lumetra
from demo import clustered_vectors, exact_top_k, recall_at_k

K = 10


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--n", type=int, default=50_000, help="stored vectors (default 50000)")
    p.add_argument("--dim", type=int, default=128, help="dimension (default 128)")
    p.add_argument("--queries", type=int, default=2_000, help="queries in the batch (default 2000)")
    p.add_argument("--shards", type=int, default=4, help="shards (default 4)")
    p.add_argument("--replicas", type=int, default=1, help="replicas of each shard (default 1)")
    p.add_argument("--ef-search", type=int, default=50, help="query breadth (default 50)")
    args = p.parse_args()

    data, queries = clustered_vectors(args.n, args.queries, args.dim, 100, spread=0.5, seed=7)
    truth = exact_top_k(data, queries, K, "L2")
    print(f"{args.n:,} x {args.dim} clustered vectors, {args.queries:,} queries, k={K}, "
          f"ef_search={args.ef_search}\n")

    one = lumetra.HnswCPU(M=16, ef_construction=200, seed=42)
    start = time.perf_counter()
    one.create(data)
    one_build = time.perf_counter() - start
    start = time.perf_counter()
    one_found, _ = one.search_batch(queries, K, args.ef_search, 1)
    one_query = time.perf_counter() - start

    with lumetra.ShardedIndex(args.shards, M=16, ef_construction=200, seed=42, replicas=args.replicas) as index:
        start = time.perf_counter()
        index.create(data)
        build = time.perf_counter() - start
        index.search_batch(queries[:10], K, args.ef_search)  # first call warms the connections
        start = time.perf_counter()
        ids, distances = index.search_batch(queries, K, args.ef_search)
        query = time.perf_counter() - start
        # One query alone returns lists, nearest first, with the same answer as its batch row.
        single_ids, single_distances = index.search(queries[0], K, args.ef_search)
        assert single_ids == ids[0].tolist() and single_distances == distances[0].tolist()

    print(f"{'index':<22} {'build s':>8} {'recall@10':>10} {'queries/s':>10}")
    print(f"{'HnswCPU, 1 thread':<22} {one_build:>8.2f} {recall_at_k(one_found, truth):>10.4f} "
          f"{len(queries) / one_query:>10,.0f}")
    print(f"{f'ShardedIndex {args.shards}x{args.replicas}':<22} {build:>8.2f} {recall_at_k(ids, truth):>10.4f} "
          f"{len(queries) / query:>10,.0f}")


if __name__ == "__main__":
    # The guard matters: the cluster's worker processes import this file again.
    main()
