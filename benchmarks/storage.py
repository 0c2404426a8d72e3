"""Memory, recall and query rate of each storage type, lumetra beside USearch.

For every data set, one index per library and storage type is built on the same
float32 rows (lumetra: float32, float16, bfloat16; USearch: its f32, f16 and
bf16), with M = 16 and ef_construction = 100, and searched with the same
queries for k = 10 at ef 50 and 100. Recall@10 is against the float64 exact
answers of the original float32 rows, so it shows what rounding costs. Query
rates are the median of 5 timed runs of one batch call (after a warm-up), on 1
thread and on 8 threads (8 times the queries). Memory per vector is what each
library reports of its index (lumetra's memory_bytes(), USearch's
memory_usage) divided by the vector count.

    PYTHONPATH=build/dev:python /work/main/.venv-bench/bin/python benchmarks/storage.py \\
        [--sets minilm-384,clustered-768,clustered-1536] [--out benchmarks/results/storage.md]
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from common import RESULTS, cpu_model, median_time, name_list
from data_sets import DATA_CACHE, clustered_vectors, exact_top_k, recall

SETS = {
    # name: (kind, dim, n, metric)
    "minilm-384": ("text", 384, 50_000, "cosine"),
    "clustered-768": ("clustered", 768, 100_000, "l2"),
    "clustered-1536": ("clustered", 1536, 50_000, "l2"),
}
STORAGES = {"float32": "f32", "float16": "f16", "bfloat16": "bf16"}
EFS = (50, 100)
QUERIES = 1000


def median_rate(fn, count, runs=5):
    return count / median_time(fn, runs)


def load(name):
    kind, dim, n, metric = SETS[name]
    if kind == "text":
        cached = sorted(DATA_CACHE.glob("wordnet-minilm-*.npy"))
        if not cached:
            raise SystemExit("no embedded WordNet glosses in build/bench-data: run benchmarks/minilm.py first")
        rows = np.load(cached[-1])
        queries, data = rows[:QUERIES], rows[QUERIES:QUERIES + n]
        return np.ascontiguousarray(data), np.ascontiguousarray(queries), metric
    data, queries = clustered_vectors(np, n, QUERIES, dim, 1000, 7)
    return data, queries, metric


class LumetraIndex:
    def __init__(self, dim, metric, storage):
        import _lumetra
        kind = _lumetra.DistanceType.COSINE if metric == "cosine" else _lumetra.DistanceType.L2
        self.index = _lumetra.HnswCPU(16, 100, 1, kind, storage=storage)

    def build(self, data, threads):
        self.index.create(data, num_threads=threads)

    def search(self, queries, ef, threads):
        return self.index.search_batch(queries, 10, ef, threads)[0]

    def bytes(self):
        return self.index.memory_bytes()


class USearchIndex:
    def __init__(self, dim, metric, storage):
        from usearch.index import Index
        self.index = Index(ndim=dim, metric="cos" if metric == "cosine" else "l2sq", dtype=STORAGES[storage],
                           connectivity=16, expansion_add=100)

    def build(self, data, threads):
        self.index.add(np.arange(len(data), dtype=np.uint64), data, threads=threads)

    def search(self, queries, ef, threads):
        self.index.expansion_search = ef
        return self.index.search(queries, 10, threads=threads).keys

    def bytes(self):
        return self.index.memory_usage


def run_set(name, threads):
    data, queries, metric = load(name)
    truth = exact_top_k(np, data, queries, 10, metric)
    wide = np.tile(queries, (8, 1))
    rows = []
    for library, make in (("lumetra", LumetraIndex), ("usearch", USearchIndex)):
        for storage in STORAGES:
            index = make(data.shape[1], metric, storage)
            start = time.perf_counter()
            index.build(data, threads)
            built = time.perf_counter() - start
            row = {"set": name, "library": library, "storage": storage, "build_s": built,
                   "bytes_per_vector": index.bytes() / len(data)}
            for ef in EFS:
                row[f"recall@{ef}"] = recall(np, index.search(queries, ef, 1), truth)
                row[f"qps1@{ef}"] = median_rate(lambda: index.search(queries, ef, 1), len(queries))
                row[f"qps8@{ef}"] = median_rate(lambda: index.search(wide, ef, 8), len(wide))
            rows.append(row)
            print(f"  {name} {library} {storage}: {row['bytes_per_vector']:.0f} B/vector, recall@50 "
                  f"{row['recall@50']:.4f}, {row['qps1@50']:.0f} q/s on 1 thread, {row['qps8@50']:.0f} on 8",
                  flush=True)
            del index
    return rows, len(data), data.shape[1]


def report(results, threads):
    lines = ["# Storage types: memory, recall and query rate", "",
             f"{cpu_model()}; builds on {threads} threads; M = 16, ef_construction = 100, k = 10, "
             f"{QUERIES} queries; rates are the median of 5 runs of one batch call. Ratios are against the "
             "same library's float32 in the same run.", ""]
    for name, (rows, n, dim) in results.items():
        lines += [f"## {name}: {n:,} vectors of {dim} dimensions ({SETS[name][3]})", "",
                  "| library | storage | bytes/vector | x float32 | recall@10 ef 50 | ef 100 | q/s 1 thr ef 50 | "
                  "x float32 | q/s 8 thr ef 50 | x float32 | q/s 1 thr ef 100 | build s |",
                  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for r in rows:
            base = next(b for b in rows if b["library"] == r["library"] and b["storage"] == "float32")
            lines.append(
                f"| {r['library']} | {r['storage']} | {r['bytes_per_vector']:.0f} | "
                f"{r['bytes_per_vector'] / base['bytes_per_vector']:.3f} | {r['recall@50']:.4f} | "
                f"{r['recall@100']:.4f} | {r['qps1@50']:.0f} | {r['qps1@50'] / base['qps1@50']:.2f} | "
                f"{r['qps8@50']:.0f} | {r['qps8@50'] / base['qps8@50']:.2f} | {r['qps1@100']:.0f} | "
                f"{r['build_s']:.1f} |")
        lines.append("")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sets", type=name_list, default=list(SETS))
    parser.add_argument("--threads", type=int, default=8, help="threads of every build")
    parser.add_argument("--out", default=str(RESULTS / "storage.md"))
    args = parser.parse_args()
    results = {name: run_set(name, args.threads) for name in args.sets}
    text = report(results, args.threads)
    with open(args.out, "w") as f:
        f.write(text + "\n")
    print(text)


if __name__ == "__main__":
    main()
