"""Exact k-nearest search: lumetra's exact scan against FAISS IndexFlatL2, side by side.

Both answer the same 1,000 queries with k = 10 on the same float32 data, on 1 and
on 8 threads; each figure is the median of 3 timed runs (after one untimed warm-up).
lumetra's answers are checked against FAISS's ids once per set (FAISS computes in
float, so a near tie may be ordered differently: the number of differing rows is
printed, not asserted). The graph of the index does not matter to an exact scan, so
it is built with small parameters.

Run with the benchmark environment (FAISS), lumetra from a build directory:

    PYTHONPATH=build/dev:python /work/main/.venv-bench/bin/python benchmarks/exact_scan.py \
        [--sets 128,384] [--out benchmarks/results/exact_scan.md]
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from common import RESULTS, cpu_model, int_list, median_time

SETS = {128: 1_000_000, 384: 200_000}


def data_for(dim, n, n_queries, seed=7):
    # A mixture of blobs, queries drawn near the data: nearest neighbours stand out
    # from the bulk, as in embedding data, rather than all sitting at one distance.
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((1000, dim)).astype(np.float32)

    def draw(count):
        labels = rng.integers(0, len(centres), count)
        out = centres[labels]
        out += 0.5 * rng.standard_normal((count, dim), dtype=np.float32)
        return out

    return draw(n), draw(n_queries)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sets", type=int_list, default=list(SETS), help="dimensions: 128 (1M rows), 384 (200k rows)")
    ap.add_argument("--threads", type=int_list, default=[1, 8])
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--out", default=None, help="markdown file for the table")
    args = ap.parse_args()

    import faiss
    import _lumetra as lm

    rows = []
    for dim in args.sets:
        n = SETS[dim]
        data, queries = data_for(dim, n, args.queries)
        index = lm.HnswCPU(M=4, ef_construction=16)
        start = time.perf_counter()
        index.create(data, num_threads=8)
        print(f"{n} x {dim}: built in {time.perf_counter() - start:.1f} s", flush=True)
        flat = faiss.IndexFlatL2(dim)
        flat.add(data)
        _, fi = flat.search(queries, args.k)
        li, _ = index.search_batch(queries, args.k, num_threads=8, exact=True)
        differing = int(np.sum(np.any(np.asarray(li) != fi, axis=1)))
        print(f"  rows whose ids differ from FAISS: {differing} of {args.queries}", flush=True)
        for threads in args.threads:
            faiss.omp_set_num_threads(threads)
            t_faiss = median_time(lambda: flat.search(queries, args.k))
            t_lum = median_time(lambda: index.search_batch(queries, args.k, num_threads=threads, exact=True))
            rows.append((dim, n, threads, t_lum, t_faiss))
            print(f"  {threads} threads: lumetra {t_lum:.3f} s, FAISS {t_faiss:.3f} s, "
                  f"ratio {t_lum / t_faiss:.2f}", flush=True)
        del index, flat, data

    table = ["| set | threads | lumetra exact (s) | FAISS IndexFlatL2 (s) | lumetra / FAISS |",
             "|---|---|---|---|---|"]
    for dim, n, threads, t_lum, t_faiss in rows:
        table.append(f"| {n:,} x {dim} | {threads} | {t_lum:.3f} | {t_faiss:.3f} | {t_lum / t_faiss:.2f} |")
    text = (f"{args.queries} queries, k = {args.k}, median of 3 runs; {cpu_model()}, "
            f"faiss {faiss.__version__}.\n\n" + "\n".join(table) + "\n")
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
