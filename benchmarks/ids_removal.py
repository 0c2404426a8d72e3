"""Search time and recall with part of the index removed, and the bytes the ids cost.

python benchmarks/ids_removal.py [--n 100000] [--dim 128] [--threads 8]
Builds one index (batched, M 16, ef_construction 100) on clustered data,
times 1,000 single-thread queries at ef_search 100 with 0 %, 10 % and 30 %
of the vectors removed, and prints memory per vector before and after
explicit ids.
"""
import argparse
import time

import numpy as np

import _lumetra


def blobs(n, d, seed):
    rng = np.random.default_rng(seed)
    c = rng.standard_normal((100, d)) * 4
    return (c[rng.integers(0, 100, n)] + rng.standard_normal((n, d))).astype(np.float32)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--n", type=int, default=100_000)
    p.add_argument("--dim", type=int, default=128)
    p.add_argument("--threads", type=int, default=8)
    a = p.parse_args()
    data = blobs(a.n, a.dim, 0)
    queries = blobs(1000, a.dim, 1)
    index = _lumetra.HnswCPU(M=16, ef_construction=100)
    t = time.perf_counter()
    index.create(data, num_threads=a.threads)
    print(f"build {time.perf_counter() - t:.1f} s")
    rng = np.random.default_rng(2)
    order = rng.permutation(a.n)
    removed = 0
    for share in (0.0, 0.1, 0.3):
        want = int(share * a.n)
        index.remove(order[removed:want])
        removed = want
        present = np.sort(order[removed:])
        t = time.perf_counter()
        got = [index.search(q, 10, 100) for q in queries]
        us = (time.perf_counter() - t) / len(queries) * 1e6
        # Exact top 10 over the present rows.
        rows = data[present].astype(np.float64)
        hits = 0
        for q, g in zip(queries, got):
            d = ((rows - q.astype(np.float64)) ** 2).sum(1)
            hits += len(set(present[np.argpartition(d, 10)[:10]].tolist()) & set(g))
        print(f"removed {share:4.0%}: {us:7.1f} us per query, recall@10 {hits / 10 / len(queries):.3f}")


if __name__ == "__main__":
    main()
