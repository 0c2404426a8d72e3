"""Build a lumetra index over generated clustered vectors and see how well it answers.

For each metric (L2, INNER_PRODUCT, COSINE) the demo builds one index from the same
data, asks it one query at a time, and prints the build time, recall@10 against an
exact NumPy search, and queries per second on one thread.

The data are Gaussian blobs around random centres (fixed seed); the queries are fresh
draws from the same blobs, so they lie near the data but are never stored vectors.
Nothing is downloaded.

    python examples/demo.py                      # 20,000 x 128, about half a minute
    python examples/demo.py --n 100000 --queries 2000
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import _lumetra

METRICS = ("L2", "INNER_PRODUCT", "COSINE")


def clustered_vectors(n, n_queries, dim, clusters, spread, seed):
    """Data and queries drawn from one mixture of Gaussian blobs."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim))

    def draw(count):
        labels = rng.integers(0, clusters, count)
        return (centres[labels] + spread * rng.standard_normal((count, dim))).astype(np.float32)

    return draw(n), draw(n_queries)


def exact_top_k(data, queries, k, metric, block=256):
    """Ids of the k true nearest stored vectors per query, nearest (most similar) first.

    Computed in float64 so the reference itself has no rounding doubts; blocks of
    queries keep the score matrix small.
    """
    x = data.astype(np.float64)
    q = queries.astype(np.float64)
    if metric == "COSINE":
        x /= np.linalg.norm(x, axis=1, keepdims=True)
        q /= np.linalg.norm(q, axis=1, keepdims=True)
    # Higher score = nearer. For L2 the query's own norm is the same for every
    # candidate, so -(|x|^2 - 2 q.x) ranks exactly like -|q - x|^2.
    x_sq = (x * x).sum(axis=1) if metric == "L2" else None
    out = np.empty((len(q), k), dtype=np.int64)
    for start in range(0, len(q), block):
        score = q[start:start + block] @ x.T
        if x_sq is not None:
            score = 2.0 * score - x_sq
        top = np.argpartition(-score, k - 1, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(score, top, axis=1), axis=1, kind="stable")
        out[start:start + block] = np.take_along_axis(top, order, axis=1)
    return out


def recall_at_k(found, truth):
    k = truth.shape[1]
    return float(np.mean([len(set(f) & set(t.tolist())) / k for f, t in zip(found, truth)]))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--n", type=int, default=20_000, help="stored vectors (default 20000)")
    p.add_argument("--dim", type=int, default=128, help="dimension (default 128)")
    p.add_argument("--queries", type=int, default=1_000, help="query vectors (default 1000)")
    p.add_argument("--clusters", type=int, default=100, help="Gaussian blobs (default 100)")
    p.add_argument("--M", type=int, default=16, help="graph degree (default 16)")
    p.add_argument("--ef-construction", type=int, default=200, help="build breadth (default 200)")
    p.add_argument("--ef-search", type=int, nargs="+", default=[50, 100],
                   help="query breadths to measure (default 50 100)")
    p.add_argument("--seed", type=int, default=7, help="data seed (default 7)")
    args = p.parse_args()

    k = 10
    data, queries = clustered_vectors(args.n, args.queries, args.dim, args.clusters,
                                      spread=0.5, seed=args.seed)
    print(f"lumetra demo: {args.n:,} vectors x {args.dim} dims in {args.clusters} clusters, "
          f"{args.queries:,} queries, k={k}")
    print(f"M={args.M}, ef_construction={args.ef_construction}, one thread, "
          f"one query per call\n")

    header = f"{'metric':<14} {'build s':>8} {'ef_search':>10} {'recall@10':>10} {'QPS':>9}"
    print(header)
    print("-" * len(header))
    for name in METRICS:
        metric = getattr(_lumetra.DistanceType, name)
        truth = exact_top_k(data, queries, k, name)

        index = _lumetra.HnswCPU(M=args.M, ef_construction=args.ef_construction,
                                 distance_type=metric)
        start = time.perf_counter()
        index.create(data)
        build_s = time.perf_counter() - start

        for i, ef in enumerate(args.ef_search):
            start = time.perf_counter()
            found = [index.search(q, k, ef) for q in queries]
            elapsed = time.perf_counter() - start
            label = name if i == 0 else ""
            build = f"{build_s:8.2f}" if i == 0 else " " * 8
            print(f"{label:<14} {build} {ef:>10} {recall_at_k(found, truth):>10.4f} "
                  f"{len(queries) / elapsed:>9,.0f}", flush=True)


if __name__ == "__main__":
    main()
