#!/usr/bin/env python3
"""How much of the graph a search can reach, and the recall it gets, against M,
for both of lumetra's insertion rules.

The free-slot rule (insertion="free_slot", the default) writes a new node's back-links
only into free slots: a full neighbour list never takes another link and is never
re-pruned. With a small M the lists fill early, later nodes get few in-links, and part
of the graph cannot be reached from the entry point at all, whatever ef_search is. The
repairing rule (insertion="repair") re-selects a full list with the heuristic when a
back-link arrives, as hnswlib does. This script measures, for each M and rule:

  * reachable share: one search with k = ef_search = n returns every vector the walk
    can reach from the entry point (the stop rule never fires while the result set
    is not full), so len(result) / n is the reachable share; the table gives the
    smallest over --reach-queries queries;
  * recall@10 at ef_search 100 (and 50) against exact search, lumetra with each rule
    beside hnswlib built with the same M and ef_construction.

Data sets: 20,000 x 16 standard Gaussian (hard for any graph: no cluster structure)
and 20,000 x 128 clustered (Gaussian blobs, as in compare.py), L2. Nothing is timed.

    .venv-bench/bin/python benchmarks/recall_vs_m.py [--publish]   # venv: scripts/bench.sh --setup
"""

from __future__ import annotations

import os

os.environ["OMP_NUM_THREADS"] = "1"

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import HERE, ROOT, int_list  # noqa: E402
from data_sets import clustered_vectors, exact_top_k, gaussian_vectors, recall  # noqa: E402
from report import recall_vs_m_markdown, write_csv  # noqa: E402


RULES = ("free_slot", "repair")


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--n", type=int, default=20_000, help="stored vectors (default 20000)")
    p.add_argument("--queries", type=int, default=1_000, help="recall queries (default 1000)")
    p.add_argument("--M", type=int_list, default=[4, 6, 8, 12, 16, 24, 32],
                   help="M values, comma separated (default 4,6,8,12,16,24,32)")
    p.add_argument("--efc", type=int, default=200,
                   help="ef_construction (default 200, the library's default)")
    p.add_argument("--ef", type=int_list, default=[50, 100],
                   help="ef_search values for recall (default 50,100)")
    p.add_argument("--reach-queries", type=int, default=3,
                   help="queries of the k = ef_search = n search (default 3)")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--publish", action="store_true",
                   help="write recall_vs_m.csv/.md to benchmarks/results/ (default build/bench/)")
    p.add_argument("--out-dir", type=Path)
    args = p.parse_args(argv)
    args.out_dir = args.out_dir or (HERE / "results" if args.publish else ROOT / "build" / "bench")
    return args


def main(argv):
    args = parse_args(argv)
    import numpy as np
    import _lumetra
    import hnswlib

    datasets = {
        f"gaussian-16 ({args.n:,} x 16)": gaussian_vectors(np, args.n, args.queries, 16, args.seed),
        f"clustered-128 ({args.n:,} x 128)": clustered_vectors(np, args.n, args.queries, 128, 100,
                                                               args.seed),
    }
    rows = []
    for ds, (data, queries) in datasets.items():
        truth = exact_top_k(np, data, queries, 10, "l2")
        for M in args.M:
            peer = hnswlib.Index(space="l2", dim=data.shape[1])
            peer.init_index(max_elements=len(data), ef_construction=args.efc, M=M, random_seed=42)
            peer.add_items(data, num_threads=1)
            row = dict(dataset=ds, n=len(data), M=M, ef_construction=args.efc)
            indexes = {}
            for rule in RULES:
                index = _lumetra.HnswCPU(M=M, ef_construction=args.efc, seed=42, insertion=rule)
                index.create(data)
                reach = min(len(set(index.search(q, len(data), len(data))))
                            for q in queries[:args.reach_queries])
                row[f"{rule}_reachable"] = reach
                row[f"{rule}_reachable_share"] = round(reach / len(data), 4)
                indexes[rule] = index
            for ef in args.ef:
                for rule, index in indexes.items():
                    row[f"{rule}_recall_ef{ef}"] = round(
                        recall(np, [index.search(q, 10, ef) for q in queries], truth), 4)
                peer.set_ef(ef)
                row[f"hnswlib_recall_ef{ef}"] = round(
                    recall(np, peer.knn_query(queries, k=10, num_threads=1)[0], truth), 4)
            rows.append(row)
            print(", ".join(f"{k}={v}" for k, v in row.items()), flush=True)

    args.out_dir.mkdir(parents=True, exist_ok=True)
    write_csv(args.out_dir / "recall_vs_m.csv", rows)
    text = recall_vs_m_markdown(rows, datasets, RULES, args)
    (args.out_dir / "recall_vs_m.md").write_text(text)
    print("\n" + text)


if __name__ == "__main__":
    main(sys.argv[1:])
