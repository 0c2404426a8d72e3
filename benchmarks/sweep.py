"""The recall / queries-per-second sweep of compare.py: per data set, every library
built in turn (time, memory), then recall@k and one-query-per-call rates at each
ef_search, and each library's rate at the recall targets. Writes compare.csv and
summary.csv after every data set."""

from __future__ import annotations

import gc
import time

from common import reset_peak_rss
from data_sets import DATASETS, exact_top_k, load_dataset
from measure import RECALL_TARGETS, build_all, measure_queries, qps_at_recall
from report import write_csv


def run_compare(np, args, adapters, log):
    can_peak = reset_peak_rss()
    rows, summary = [], []
    for ds in args.datasets:
        info = DATASETS[ds]
        data, queries = load_dataset(np, ds, args)
        start = time.perf_counter()
        truth = exact_top_k(np, data, queries, args.k, info["metric"])
        log(f"\n{ds}: {len(data):,} x {data.shape[1]} float32 ({data.nbytes / 2**20:.1f} MiB), "
            f"{len(queries):,} queries, {info['metric']}, k={args.k}, M={args.M}, "
            f"ef_construction={args.efc}; exact ground truth {time.perf_counter() - start:.1f} s")
        built = build_all(adapters, data, info["metric"], args.M, args.efc, args.build_repeats,
                          can_peak, log)
        libs = {name: lib for name, (lib, _) in built.items()}
        measured = measure_queries(np, libs, queries, truth, args.ef, args.k, args.repeats)
        for name, ver in ((n, v) for n, _, v in adapters):
            fields = built[name][1]
            base = dict(dataset=ds, library=name, version=ver, n=len(data), dim=data.shape[1],
                        metric=info["metric"], queries=len(queries), M=args.M,
                        ef_construction=args.efc, **fields,
                        data_mib=round(data.nbytes / 2**20, 2))
            curve = []
            for ef in args.ef:
                r, qps = measured[(name, ef)]
                curve.append((r, qps))
                rows.append(dict(base, ef_search=ef, recall_at_k=round(r, 4), qps=round(qps, 1),
                                 us_per_query=round(1e6 / qps, 2)))
            at = {}
            for t in RECALL_TARGETS:
                v, exact = qps_at_recall(curve, t)
                at[f"qps_at_recall_{t:.2f}"] = round(v, 1) if v else ""
                # "min": the curve starts above the target, the rate is a lower bound.
                at[f"bound_{t:.2f}"] = "" if exact else "min"
            summary.append(dict(base, max_recall=round(max(r for r, _ in curve), 4), **at))
        del libs, built
        gc.collect()
        # Written after every data set, so a long run that stops keeps what it measured.
        write_csv(args.out_dir / "compare.csv", rows)
        write_csv(args.out_dir / "summary.csv", summary)
    return rows, summary
