#!/usr/bin/env python3
"""Removal against hnswlib: search with part of the index removed, a fresh build of the rest,
and compaction.

    .venv-bench/bin/python benchmarks/ids_removal.py [--sets clustered-128,wordnet-minilm]
        [--n 1000000] [--n-text 116033] [--threads 8] [--shares 10,30,50] [--ef 50,100,200]

Per data set, both libraries in this one process on the same vectors, M 16 and
ef_construction 100:

  * one build of every vector (lumetra's batched create and hnswlib's add_items,
    both on --threads threads);
  * then, cumulatively, the same random ids removed from both until --shares per
    cent are gone (lumetra's remove(ids) in one call, hnswlib's mark_deleted id by
    id); at each share and each --ef (k = 10): recall@10 against the exact top 10
    of the vectors still present, and queries per second of a batch of --queries
    queries on one thread and on --threads threads (lumetra's search_batch,
    hnswlib's knn_query with num_threads), the median of --repeats calls, the
    libraries taking turns call by call;
  * a fresh build of just the present vectors under their own ids (both
    libraries, --threads threads), searched the same way;
  * lumetra's compact(num_threads) on copies of the index with removals, on
    --threads threads and on one, searched the same way; its memory
    (memory_bytes()) against the fresh build's, and its seconds against the
    fresh build's.

Memory is the bytes the index holds as the index reports them (lumetra's
memory_bytes(), its capacity) where the module has it, else the size of the
saved file; for hnswlib the size of its saved file (index_file_size()): the
vectors, the links and the labels it holds in memory. Which one was used is
written beside the table.

The exact answers are a float64 NumPy search of all vectors for the best
--truth-depth per query (data_sets.exact_top_k); the top 10 of the present
vectors are the first 10 present among them, and a query whose list runs short
is searched again over the present vectors alone.

Results: benchmarks/results/ids_removal.md (--out to change). A section of the
old file from the line "## Reading" on (the written reading of the figures) is
kept when the tables are written again.
"""

from __future__ import annotations

import os

# OpenBLAS reads this when it loads: the exact search uses a few cores, the
# libraries under test take their thread counts from their own arguments.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "8")
os.environ.setdefault("OMP_NUM_THREADS", "8")

import argparse
import copy
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from common import RESULTS, ROOT, cpu_model, int_list, name_list, relative  # noqa: E402
from data_sets import clustered_vectors, exact_top_k, wordnet_vectors  # noqa: E402

K = 10
M = 16
EF_CONSTRUCTION = 100
WORDNET_GLOSSES = 117_033  # distinct glosses of WordNet 3.0: queries + stored vectors

# Recall of the index with removals may fall this far below a fresh build's at
# equal ef_search; the compacted index this far.
REMOVED_RECALL_SLACK = 0.02
COMPACT_RECALL_SLACK = 0.01
COMPACT_MEMORY_SLACK = 0.05
COMPACT_SPEEDUP = 5.0


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sets", type=name_list, default=["clustered-128", "wordnet-minilm"],
                   help="clustered-128, clustered-384 and/or wordnet-minilm")
    p.add_argument("--n", type=int, default=1_000_000, help="vectors of the clustered-128 set")
    p.add_argument("--n-384", type=int, default=300_000, help="vectors of the clustered-384 set")
    p.add_argument("--n-text", type=int, default=None,
                   help="vectors of the wordnet-minilm set (default: every gloss but the queries)")
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--clusters", type=int, default=100)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--shares", type=int_list, default=[10, 30, 50], help="per cent removed")
    p.add_argument("--ef", type=int_list, default=[50, 100, 200])
    p.add_argument("--repeats", type=int, default=3, help="timed calls per rate (median)")
    p.add_argument("--truth-depth", type=int, default=100)
    p.add_argument("--one-thread-builds", type=int_list, default=[10],
                   help="shares whose fresh lumetra build is also timed on one thread "
                        "(for the one-thread compaction's ratio); empty for none")
    p.add_argument("--one-thread-max-n", type=int, default=200_000,
                   help="data sets larger than this skip the one-thread fresh builds")
    p.add_argument("--insertion", choices=["free_slot", "repair"], default="free_slot",
                   help="lumetra's insertion rule (hnswlib's own is like repair)")
    p.add_argument("--out", type=Path, default=RESULTS / "ids_removal.md")
    return p.parse_args(argv)


def log(text):
    print(text, flush=True)


# ---- the two libraries, called as their users call them ---------------------------

def lumetra_build(lum, data, ids, metric, threads, insertion):
    kind = lum.DistanceType.COSINE if metric == "cosine" else lum.DistanceType.L2
    index = lum.HnswCPU(M=M, ef_construction=EF_CONSTRUCTION, distance_type=kind, insertion=insertion)
    start = time.perf_counter()
    index.create(data, ids=ids, num_threads=threads)
    return index, time.perf_counter() - start


def hnswlib_build(hnswlib, data, ids, metric, threads):
    index = hnswlib.Index(space="cosine" if metric == "cosine" else "l2", dim=data.shape[1])
    start = time.perf_counter()
    index.init_index(max_elements=len(data), ef_construction=EF_CONSTRUCTION, M=M)
    index.add_items(data, ids, num_threads=threads)
    return index, time.perf_counter() - start


def lumetra_batch(index):
    return lambda queries, ef, threads: index.search_batch(queries, K, ef, threads)[0]


def hnswlib_batch(index):
    def run(queries, ef, threads):
        index.set_ef(ef)
        return index.knn_query(queries, k=K, num_threads=threads)[0]
    return run


def lumetra_memory(index):
    """(bytes, how they were read) of a lumetra index."""
    if hasattr(index, "memory_bytes"):
        return index.memory_bytes(), "memory_bytes()"
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "index.bin"
        index.save(path)
        return path.stat().st_size, "saved file size"


def hnswlib_memory(index):
    return index.index_file_size(), "saved file size (index_file_size())"


# ---- exact answers -----------------------------------------------------------------

class Truth:
    """The exact top K of the present vectors for every query, from one deep search of
    all vectors: the first K present ids of each query's list (ties in float64 have no
    order to keep here: the list is sorted by distance, stably)."""

    def __init__(self, np, data, queries, metric, depth):
        self.np, self.data, self.queries, self.metric = np, data, queries, metric
        start = time.perf_counter()
        self.deep = exact_top_k(np, data, queries, depth, metric, block=32)
        log(f"  exact top {depth} of {len(data):,} vectors for {len(queries):,} queries: "
            f"{time.perf_counter() - start:.1f} s")

    def top(self, present_mask):
        np = self.np
        keep = present_mask[self.deep]
        out = np.empty((len(self.queries), K), dtype=np.int64)
        short = []
        for i in range(len(self.queries)):
            row = self.deep[i][keep[i]]
            if len(row) >= K:
                out[i] = row[:K]
            else:
                short.append(i)
        if short:
            # Too many of this query's nearest vectors are gone: search the present ones.
            present = np.flatnonzero(present_mask)
            found = exact_top_k(np, self.data[present], self.queries[short], K, self.metric)
            out[short] = present[found]
        return out, len(short)


def recall(np, found, truth):
    hits = 0
    for f, t in zip(found, truth):
        hits += len(set(f.tolist()) & set(t.tolist()))
    return hits / truth.size


# ---- timed searches ----------------------------------------------------------------

def measure_searches(np, searchers, queries, truth, ef_values, threads, repeats):
    """{(name, ef): dict(recall, qps_1, qps_T)}: recall from the one-thread answers; rates
    the median of `repeats` batch calls, the libraries taking turns call by call so a
    change of load on the machine hits all of them alike."""
    out = {}
    for name, run in searchers.items():
        run(queries[:200], ef_values[0], 1)  # warm the caches and the code
    for ef in ef_values:
        for name, run in searchers.items():
            out[(name, ef)] = dict(recall=recall(np, run(queries, ef, 1), truth))
        for t, key in ((1, "qps_1"), (threads, "qps_t")):
            times = {name: [] for name in searchers}
            for _ in range(repeats):
                for name, run in searchers.items():
                    start = time.perf_counter()
                    run(queries, ef, t)
                    times[name].append(time.perf_counter() - start)
            for name in searchers:
                out[(name, ef)][key] = len(queries) / statistics.median(times[name])
    return out


# ---- one data set ------------------------------------------------------------------

def load_set(np, name, args):
    """(data, queries, metric, where the vectors come from) of a named set."""
    blobs = f"clustered (data_sets.clustered_vectors, {args.clusters} blobs)"
    if name in ("clustered-128", "clustered-384"):
        dim, n = (128, args.n) if name == "clustered-128" else (384, args.n_384)
        data, queries = clustered_vectors(np, n, args.queries, dim, args.clusters, args.seed)
        return data, queries, "l2", blobs
    if name == "wordnet-minilm":
        n = args.n_text or WORDNET_GLOSSES - args.queries
        data, queries = wordnet_vectors(np, n, args.queries, args.seed)
        return (data, queries, "cosine",
                "WordNet 3.0 glosses embedded by all-MiniLM-L6-v2 (minilm.py)")
    raise SystemExit(f"unknown data set {name!r}")


def run_set(np, lum, hnswlib, name, args):
    data, queries, metric, source = load_set(np, name, args)
    n = len(data)
    log(f"\n{name}: {n:,} x {data.shape[1]}, {metric}, {len(queries):,} queries")
    truth = Truth(np, data, queries, metric, args.truth_depth)
    all_ids = np.arange(n, dtype=np.int64)
    res = dict(name=name, n=n, dim=data.shape[1], metric=metric, source=source, states=[],
               builds=[], compactions=[], removals=[], memory=[], short_truth=0)

    lum_index, lum_s = lumetra_build(lum, data, all_ids, metric, args.threads, args.insertion)
    log(f"  lumetra build, {n:,}, {args.threads} threads: {lum_s:.1f} s")
    hnsw_index, hnsw_s = hnswlib_build(hnswlib, data, all_ids, metric, args.threads)
    log(f"  hnswlib build, {n:,}, {args.threads} threads: {hnsw_s:.1f} s")
    res["builds"].append(dict(share=0, n=n, lumetra_s=lum_s, hnswlib_s=hnsw_s, lumetra_1_s=None))

    def record(share, kind, searchers, top):
        """Recall and rates of `searchers` at every ef, kept as one state of the run."""
        state = dict(share=share, kind=kind,
                     results=measure_searches(np, searchers, queries, top, args.ef, args.threads, args.repeats))
        res["states"].append(state)
        log_state(state, args.ef)

    order = np.random.default_rng(args.seed + 1).permutation(n)
    present = np.ones(n, dtype=bool)
    removed = 0
    for share in [0, *args.shares]:
        want = share * n // 100
        gone = order[removed:want]
        if len(gone):
            start = time.perf_counter()
            lum_index.remove(gone)
            lum_rm = time.perf_counter() - start
            start = time.perf_counter()
            for i in gone.tolist():
                hnsw_index.mark_deleted(i)
            hnsw_rm = time.perf_counter() - start
            res["removals"].append(dict(share=share, count=len(gone), lumetra_s=lum_rm,
                                        hnswlib_s=hnsw_rm))
            log(f"  removed {len(gone):,} more ({share} %): lumetra remove {lum_rm:.3f} s, "
                f"hnswlib mark_deleted {hnsw_rm:.3f} s")
        present[gone] = False
        removed = want
        top, short = truth.top(present)
        res["short_truth"] += short
        kept = np.flatnonzero(present)

        record(share, "removed", {"lumetra": lumetra_batch(lum_index), "hnswlib": hnswlib_batch(hnsw_index)}, top)
        if share == 0:
            lm, lm_how = lumetra_memory(lum_index)
            hm, hm_how = hnswlib_memory(hnsw_index)
            res["memory"].append(dict(share=0, kind="full build", lumetra=lm, hnswlib=hm))
            res["memory_how"] = (lm_how, hm_how)
            continue
        lm_removed, _ = lumetra_memory(lum_index)

        # A fresh build of the present vectors under their own ids.
        fresh_lum, f_lum_s = lumetra_build(lum, data[kept], kept, metric, args.threads, args.insertion)
        fresh_hnsw, f_hnsw_s = hnswlib_build(hnswlib, data[kept], kept, metric, args.threads)
        one_s = None
        if share in args.one_thread_builds and n <= args.one_thread_max_n:
            _, one_s = lumetra_build(lum, data[kept], kept, metric, 1, args.insertion)
        res["builds"].append(dict(share=share, n=len(kept), lumetra_s=f_lum_s, hnswlib_s=f_hnsw_s,
                                  lumetra_1_s=one_s))
        log(f"  fresh builds of {len(kept):,}: lumetra {f_lum_s:.1f} s, hnswlib {f_hnsw_s:.1f} s"
            + (f", lumetra one thread {one_s:.1f} s" if one_s else ""))
        record(share, "fresh", {"lumetra": lumetra_batch(fresh_lum), "hnswlib": hnswlib_batch(fresh_hnsw)}, top)
        fm, _ = lumetra_memory(fresh_lum)
        fhm, _ = hnswlib_memory(fresh_hnsw)
        del fresh_hnsw

        row = dict(share=share, kind=None, lumetra_removed=lm_removed, lumetra_fresh=fm,
                   hnswlib_marked=hnswlib_memory(hnsw_index)[0], hnswlib_fresh=fhm,
                   lumetra_compacted=None)
        if hasattr(lum_index, "compact"):
            timings = {}
            for t in (args.threads, 1):
                work = copy.copy(lum_index)
                start = time.perf_counter()
                work.compact(num_threads=t)
                timings[t] = time.perf_counter() - start
                if t == args.threads:
                    compacted = work
                else:
                    one = work
            same = all(np.array_equal(compacted.search_batch(queries, K, ef, 1)[0],
                                      one.search_batch(queries, K, ef, 1)[0]) for ef in args.ef)
            del one
            assert np.array_equal(np.sort(compacted.ids()), kept), "compaction changed the ids"
            res["compactions"].append(dict(share=share, n=len(kept), s_t=timings[args.threads],
                                           s_1=timings[1], fresh_s=f_lum_s, fresh_1_s=one_s,
                                           same_answers=same))
            log(f"  compact: {timings[args.threads]:.2f} s on {args.threads} threads, "
                f"{timings[1]:.2f} s on one (answers {'the same' if same else 'differ'})")
            record(share, "compacted", {"lumetra": lumetra_batch(compacted)}, top)
            row["lumetra_compacted"] = lumetra_memory(compacted)[0]
            del compacted
        res["memory"].append(row)
        del fresh_lum
    return res


def log_state(state, ef_values):
    r = state["results"]
    for ef in ef_values:
        cells = [f"{name} {v['recall']:.3f} {v['qps_1']:,.0f}/{v['qps_t']:,.0f} qps"
                 for (name, e), v in r.items() if e == ef]
        log(f"    {state['kind']:<9} {state['share']:>2} % ef {ef:>3}: " + ", ".join(cells))


# ---- the results file --------------------------------------------------------------

def mib(b):
    return f"{b / 2**20:,.1f}"


def set_markdown(res, args):
    t = args.threads
    lines = [f"### {res['name']}: {res['n']:,} x {res['dim']}, {res['metric']}", "",
             f"{res['source']}; {args.queries:,} queries, never stored vectors; the removed ids "
             f"are one random draw, removed cumulatively, the same for both libraries.", ""]
    by = {(s["kind"], s["share"]): s["results"] for s in res["states"]}

    lines += ["**Recall@10 and queries per second** (1 thread / "
              f"{t} threads; batch calls, median of {args.repeats})", "",
              "| removed | ef | lumetra, removals | lumetra, fresh | lumetra, compacted "
              "| hnswlib, marked deleted | hnswlib, fresh |",
              "|---|---|---|---|---|---|---|"]

    def cell(kind, share, lib, ef):
        r = by.get((kind, share), {}).get((lib, ef))
        if r is None:
            return "-"
        return f"{r['recall']:.3f}; {r['qps_1']:,.0f} / {r['qps_t']:,.0f}"

    for share in [0, *args.shares]:
        for ef in args.ef:
            if share == 0:
                row = [cell("removed", 0, "lumetra", ef), "(the build)", "-",
                       cell("removed", 0, "hnswlib", ef), "(the build)"]
            else:
                row = [cell("removed", share, "lumetra", ef), cell("fresh", share, "lumetra", ef),
                       cell("compacted", share, "lumetra", ef),
                       cell("removed", share, "hnswlib", ef), cell("fresh", share, "hnswlib", ef)]
            lines.append(f"| {share} % | {ef} | " + " | ".join(row) + " |")

    lines += ["", "**Build, removal and compaction seconds**", "",
              f"| removed | vectors | lumetra build, {t} threads | hnswlib build, {t} threads "
              f"| lumetra build, 1 thread | lumetra remove | hnswlib mark_deleted "
              f"| lumetra compact, {t} threads | compact, 1 thread "
              f"| fresh build / compact, {t} threads | fresh build, 1 thread / compact, 1 thread |",
              "|---|---|---|---|---|---|---|---|---|---|---|"]
    rm = {r["share"]: r for r in res["removals"]}
    cp = {r["share"]: r for r in res["compactions"]}
    for b in res["builds"]:
        s = b["share"]
        r, c = rm.get(s), cp.get(s)
        lines.append(
            f"| {s} % | {b['n']:,} | {b['lumetra_s']:.2f} | {b['hnswlib_s']:.2f} | "
            + (f"{b['lumetra_1_s']:.2f}" if b["lumetra_1_s"] else "-") + " | "
            + (f"{r['lumetra_s']:.3f} | {r['hnswlib_s']:.3f}" if r else "- | -") + " | "
            + (f"{c['s_t']:.2f} | {c['s_1']:.2f} | {c['fresh_s'] / c['s_t']:.1f}x | "
               + (f"{c['fresh_1_s'] / c['s_1']:.1f}x" if c["fresh_1_s"] else "-")
               if c else "- | - | - | -") + " |")
    lines.append("")
    lines.append("Removal is cumulative: each row's remove takes the ids between the previous "
                 "share and this one. Fresh builds hold the present vectors only.")

    lum_how, hnsw_how = res["memory_how"]
    lines += ["", f"**Memory, MiB** (lumetra: {lum_how}; hnswlib: {hnsw_how})", "",
              "| removed | lumetra, removals | lumetra, compacted | lumetra, fresh "
              "| compacted / fresh | hnswlib, marked deleted | hnswlib, fresh |",
              "|---|---|---|---|---|---|---|"]
    for m in res["memory"]:
        if m["share"] == 0:
            lines.append(f"| 0 % | {mib(m['lumetra'])} | - | - | - | {mib(m['hnswlib'])} | - |")
            continue
        c = m["lumetra_compacted"]
        lines.append(f"| {m['share']} % | {mib(m['lumetra_removed'])} | "
                     + (f"{mib(c)}" if c else "-") + f" | {mib(m['lumetra_fresh'])} | "
                     + (f"{c / m['lumetra_fresh']:.3f}" if c else "-")
                     + f" | {mib(m['hnswlib_marked'])} | {mib(m['hnswlib_fresh'])} |")
    if res["short_truth"]:
        lines += ["", f"{res['short_truth']} query lists ran short of present ids and were "
                  "searched again over the present vectors."]
    lines += ["", targets_markdown(res, args)]
    return "\n".join(lines)


def targets_markdown(res, args):
    """Each target, met or missed, and by how much, from the figures above."""
    by = {(s["kind"], s["share"]): s["results"] for s in res["states"]}
    out = ["**Targets**", ""]
    worst = min(((by[("removed", s)][("lumetra", ef)]["recall"]
                  - by[("fresh", s)][("lumetra", ef)]["recall"], s, ef)
                 for s in args.shares for ef in args.ef))
    # hnswlib's own loss at the same point, for scale: a fresh build of fewer vectors
    # is a better graph than the big one with the same vectors removed.
    peer = (by[("removed", worst[1])][("hnswlib", worst[2])]["recall"]
            - by[("fresh", worst[1])][("hnswlib", worst[2])]["recall"])
    out.append(f"- recall with removals >= fresh build's - {REMOVED_RECALL_SLACK} at equal ef: "
               + ("met" if worst[0] >= -REMOVED_RECALL_SLACK else "missed")
               + f"; removals - fresh at least {worst[0]:+.3f} (at {worst[1]} % removed, "
               f"ef {worst[2]}; hnswlib's marked deleted - fresh there {peer:+.3f})")
    for key, label in (("qps_1", "1 thread"), ("qps_t", f"{args.threads} threads")):
        ratios = [(by[("removed", s)][("lumetra", ef)][key]
                   / by[("removed", s)][("hnswlib", ef)][key], s, ef)
                  for s in args.shares for ef in args.ef]
        lo = min(ratios)
        out.append(f"- query rate with removals >= hnswlib's with the same share marked deleted, "
                   f"{label}: " + ("met" if lo[0] >= 1 else "missed")
                   + f"; lumetra / hnswlib {lo[0]:.2f}x to {max(ratios)[0]:.2f}x"
                   + ("" if lo[0] >= 1 else f" (lowest at {lo[1]} % removed, ef {lo[2]})"))
    if res["compactions"]:
        worst = min(((by[("compacted", s)][("lumetra", ef)]["recall"]
                      - by[("fresh", s)][("lumetra", ef)]["recall"], s, ef)
                     for s in args.shares for ef in args.ef))
        out.append(f"- recall after compaction >= fresh build's - {COMPACT_RECALL_SLACK}: "
                   + ("met" if worst[0] >= -COMPACT_RECALL_SLACK else "missed")
                   + f"; compacted - fresh at least {worst[0]:+.3f} (at {worst[1]} % removed, "
                   f"ef {worst[2]})")
        mem = [(m["lumetra_compacted"] / m["lumetra_fresh"], m["share"]) for m in res["memory"]
               if m["share"] and m["lumetra_compacted"]]
        hi = max(mem)
        out.append(f"- memory after compaction <= fresh build's + {COMPACT_MEMORY_SLACK:.0%}: "
                   + ("met" if hi[0] <= 1 + COMPACT_MEMORY_SLACK else "missed")
                   + f"; compacted / fresh {min(mem)[0]:.3f} to {hi[0]:.3f}")
        first = min(res["compactions"], key=lambda c: c["share"])
        speed = first["fresh_s"] / first["s_t"]
        out.append(f"- compaction >= {COMPACT_SPEEDUP:.0f}x faster than the fresh build at "
                   f"{first['share']} % removed, {args.threads} threads: "
                   + ("met" if speed >= COMPACT_SPEEDUP else "missed") + f"; {speed:.1f}x")
        if not all(c["same_answers"] for c in res["compactions"]):
            out.append(f"- the compactions on 1 and {args.threads} threads gave different answers")
    else:
        out.append("- compaction: not in this build of the module, not measured")
    return "\n".join(out)


def write_results(results, args, versions):
    old_reading = ""
    if args.out.exists():
        text = args.out.read_text()
        at = text.find("\n## Reading")
        if at >= 0:
            old_reading = text[at:]
    head = ["# Removal: lumetra against hnswlib", "",
            f"{cpu_model()}; {os.cpu_count()} cores, {len(os.sched_getaffinity(0))} in the run's "
            f"affinity; Python {platform.python_version()}; " + ", ".join(
                f"{k} {v}" for k, v in versions.items())
            + f"; M {M}, ef_construction {EF_CONSTRUCTION}, lumetra's insertion rule {args.insertion}, k {K}; builds on {args.threads} "
            f"threads; load average {args.load_start:.1f} at the start, {os.getloadavg()[0]:.1f} "
            "at the end (the machine is shared: rates move with its load). Written by "
            "`benchmarks/ids_removal.py " + " ".join(sys.argv[1:]) + "`.", ""]
    body = "\n\n".join(set_markdown(r, args) for r in results)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text("\n".join(head) + "\n" + body + "\n" + old_reading)
    log(f"\nwrote {relative(args.out)}")


def lumetra_version(lum, adapter):
    """The package version, or for a module loaded from a build directory of this
    checkout (PYTHONPATH) the checkout's commit: a wheel's metadata installed beside
    it would name a different build."""
    module = Path(lum.__file__).resolve()
    if module.is_relative_to(ROOT / "build"):
        try:
            commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                                    capture_output=True, text=True, check=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            commit = "unknown commit"
        return f"build {relative(module.parent)} of commit {commit}"
    return adapter.version()


def main(argv):
    args = parse_args(argv)
    args.load_start = os.getloadavg()[0]
    import hnswlib
    import numpy as np

    import _lumetra as lum
    from adapters.hnswlib import Hnswlib
    from adapters.lumetra import Lumetra

    versions = {"lumetra": lumetra_version(lum, Lumetra), "hnswlib": Hnswlib.version(),
                "numpy": np.__version__}
    log(f"{cpu_model()}; {os.cpu_count()} cores; "
        + ", ".join(f"{k} {v}" for k, v in versions.items())
        + ("" if hasattr(lum.HnswCPU, "compact") else "; this module has no compact()"))
    results = []
    for name in args.sets:
        results.append(run_set(np, lum, hnswlib, name, args))
        # After every set, so a long run that stops later keeps what it measured.
        write_results(results, args, versions)


if __name__ == "__main__":
    main(sys.argv[1:])
