"""GB/s of HnswCPU.get for random ids against NumPy fancy indexing of the same matrix.

python benchmarks/ids_get.py [--count 10000] [--repeats 30] [--threads 8] [--sizes 128:1000000,1536:100000]

For each dimension:rows pair, builds two small-graph indexes (M 4, ef_construction
8: the graph does not matter to get) of the same random float32 rows, one with
default ids and one with random 63-bit ids, then times, in one run and in
alternation, `data[idx]` and `index.get(ids[idx])` for `count` distinct random
rows. Prints the median GB/s of the rows returned (count * dim * 4 bytes).
"""
import argparse
import os
import time

import numpy as np

import _lumetra
from common import cpu_model


def median_seconds(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return float(np.median(times))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--count", type=int, default=10_000)
    p.add_argument("--repeats", type=int, default=30)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--sizes", default="128:1000000,1536:100000")
    a = p.parse_args()
    print(f"{os.cpu_count()} cores, {cpu_model()}; load average {os.getloadavg()[0]:.1f}")
    rng = np.random.default_rng(0)
    for pair in a.sizes.split(","):
        dim, n = (int(x) for x in pair.split(":"))
        data = rng.standard_normal((n, dim), dtype=np.float32)
        random_ids = rng.integers(0, 2**63 - 1, size=n, dtype=np.int64)
        assert len(np.unique(random_ids)) == n  # a repeat has odds of about n^2 / 2^64
        for label, ids in (("default ids", None), ("random 63-bit ids", random_ids)):
            index = _lumetra.HnswCPU(M=4, ef_construction=8)
            t = time.perf_counter()
            index.create(data, ids=ids, num_threads=a.threads)
            built = time.perf_counter() - t
            keys = np.arange(n, dtype=np.int64) if ids is None else ids
            picks = [rng.choice(n, a.count, replace=False) for _ in range(a.repeats)]
            asked = [keys[idx] for idx in picks]
            assert np.array_equal(index.get(asked[0]), data[picks[0]])
            it_np, it_get = iter(picks), iter(asked)
            # Alternated, so that both see the same machine load.
            t_np, t_get = [], []
            for _ in range(a.repeats):
                t_np.append(median_seconds(lambda: data[next(it_np)], 1))
                t_get.append(median_seconds(lambda: index.get(next(it_get)), 1))
            gb = a.count * dim * 4 / 1e9
            print(
                f"dim {dim:5d}  n {n:8d}  {label:18s} numpy {gb / np.median(t_np):6.2f} GB/s"
                f"  get {gb / np.median(t_get):6.2f} GB/s  (build {built:.0f} s)"
            )
            del index


if __name__ == "__main__":
    main()
