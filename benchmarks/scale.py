"""The scale run of compare.py (--scale): clustered d = 128 data at growing n, one
build per library, build time and time per query at one ef_search. Writes
scale.csv after every size."""

from __future__ import annotations

import gc

from common import reset_peak_rss
from data_sets import clustered_vectors, exact_top_k
from measure import build_all, measure_queries
from report import write_csv

SCALE_NS = (10_000, 30_000, 100_000, 300_000, 1_000_000)


def run_scale(np, args, adapters, log):
    can_peak = reset_peak_rss()
    rows = []
    for n in args.scale_n:
        data, queries = clustered_vectors(np, n, args.queries, 128, args.clusters, args.seed)
        truth = exact_top_k(np, data, queries, args.k, "l2")
        log(f"\nscale: {n:,} x 128, {len(queries):,} queries, ef_search={args.scale_ef}")
        built = build_all(adapters, data, "l2", args.M, args.efc, 1, can_peak, log)
        libs = {name: lib for name, (lib, _) in built.items()}
        measured = measure_queries(np, libs, queries, truth, [args.scale_ef], args.k, args.repeats)
        for name, _, ver in adapters:
            r, qps = measured[(name, args.scale_ef)]
            rows.append(dict(library=name, version=ver, n=n, dim=128, M=args.M,
                             ef_construction=args.efc, ef_search=args.scale_ef,
                             build_s=built[name][1]["build_s"],
                             bytes_per_vector=built[name][1]["bytes_per_vector"],
                             recall_at_k=round(r, 4), us_per_query=round(1e6 / qps, 2)))
            log(f"  {name:<8} recall {r:.4f}, {1e6 / qps:8.1f} us/query")
        del libs, built
        gc.collect()
        write_csv(args.out_dir / "scale.csv", rows)
    return rows
