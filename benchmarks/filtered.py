#!/usr/bin/env python3
"""Filtered search against hnswlib and FAISS, exact search against FAISS's flat index,
and the cost of lumetra's filtered walk against its scan.

    PYTHONPATH=build/bench:python .venv-bench/bin/python benchmarks/filtered.py
        [--sets clustered-128,clustered-384] [--n 1000000] [--n-384 300000]
        [--shares 0.1,1,10,50] [--ef 10,20,50,100,200,400] [--threads 8]

Per data set (blobs of a Gaussian mixture, L2), the three libraries in this one
process on the same vectors, M 16 and ef_construction 200, each index built once
on --threads threads and searched under every filter:

  * filters of --shares per cent of the ids, drawn (i) at random and (ii) as whole
    blobs (a random order of the blobs, taken while their sizes add up to no more
    than the share, or the first blob alone when it is larger);
  * --queries queries from the same mixture; the truth is the exact top 10 among
    the qualifying ids (lumetra's exact=True, checked against a float64 NumPy
    search of the qualifying rows for --check queries per filter);
  * recall@10 and queries per second of one batch call, at every --ef on one
    thread and on --threads threads: lumetra's search_batch(filter=IdSet) and
    FAISS's IndexHNSWFlat.search with SearchParametersHNSW(sel=IDSelectorBitmap,
    efSearch) on all queries; hnswlib's knn_query(filter=callable) with the
    membership test of a Python set, which hnswlib calls holding the interpreter
    lock: on one thread on the first of --hnswlib-queries that fit in
    --hnswlib-budget seconds, on --threads (where the threads queue on the lock)
    only at ef 50 and only where one thread is not too slow;
    the callable's own cost is measured as a filter that admits every id
    against no filter;
  * exact search of every vector: lumetra's search_batch(exact=True) against
    FAISS's IndexFlatL2.search on --exact-queries queries, one thread and
    --threads, with the share of queries whose ids are the same;
  * the walk against the scan: bench_filtered (benchmarks/bench_filtered.cpp,
    built with -DLUMETRA_BUILD_BENCHMARKS=ON) on the saved lumetra index, random
    filters of --cross-sizes ids at --cross-ef, on one thread (pinned to --cross-core); for the first set
    also on a --cross-small-n index of the same mixture.

Results: benchmarks/results/filtered.md, the figures as filtered.json beside it,
and the plot filtered.png (recall@10 and queries per second at ef 50 against
the share of qualifying ids). A section of the old file from the line
"## Reading" on is kept when the tables are written again.
"""

from __future__ import annotations

import os

# OpenBLAS and OpenMP read these when they load: the NumPy check uses a few cores;
# FAISS takes its thread count from omp_set_num_threads per call.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "8")
os.environ.setdefault("OMP_NUM_THREADS", "8")

import argparse
import csv
import io
import json
import platform
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from common import RESULTS, ROOT, cpu_model, int_list, name_list, relative  # noqa: E402
from data_sets import DATA_CACHE, labelled_clustered_vectors  # noqa: E402

K = 10
M = 16
EF_CONSTRUCTION = 200
DEFAULT_EF = 50
DIMS = {"clustered-128": 128, "clustered-384": 384}


def float_list(text):
    return [float(v) for v in text.replace(",", " ").split()]


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sets", type=name_list, default=["clustered-128", "clustered-384"])
    p.add_argument("--n", type=int, default=1_000_000, help="vectors of the clustered-128 set")
    p.add_argument("--n-384", type=int, default=300_000, help="vectors of the clustered-384 set")
    p.add_argument("--clusters", type=int, default=1000, help="blobs of the mixture")
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--hnswlib-queries", type=int, default=100,
                   help="the first this many queries for hnswlib on one thread")
    p.add_argument("--hnswlib-budget", type=float, default=8.0,
                   help="seconds per hnswlib rate: it answers the first queries that fit")
    p.add_argument("--hnswlib-threaded-min", type=float, default=50.0,
                   help="hnswlib on --threads only where one thread manages this many qps")
    p.add_argument("--check", type=int, default=20, help="queries per filter checked against NumPy")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--shares", type=float_list, default=[0.1, 1, 10, 50], help="per cent of the ids")
    p.add_argument("--ef", type=int_list, default=[10, 20, 50, 100, 200, 400])
    p.add_argument("--repeats", type=int, default=2, help="timed calls per rate (the fastest)")
    p.add_argument("--exact-queries", type=int, default=200)
    p.add_argument("--libs", type=name_list, default=["lumetra", "hnswlib", "faiss"])
    p.add_argument("--bench-exe", type=Path, default=ROOT / "build" / "bench" / "benchmarks" / "bench_filtered")
    p.add_argument("--cross-sizes", type=int_list, default=[2000, 5000, 10000, 20000, 50000, 100000])
    p.add_argument("--cross-ef", type=int_list, default=[50, 200])
    p.add_argument("--cross-queries", type=int, default=200)
    p.add_argument("--cross-small-n", type=int, default=100_000)
    p.add_argument("--cross-core", type=int, default=0, help="the core bench_filtered is pinned to")
    p.add_argument("--skip-cross", action="store_true")
    p.add_argument("--insertion", choices=["free_slot", "repair"], default="free_slot",
                   help="lumetra's insertion rule (the README recommends repair from hundreds of thousands of vectors)")
    p.add_argument("--out", type=Path, default=RESULTS / "filtered.md")
    return p.parse_args(argv)


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def best_time(call, repeats):
    best, out = float("inf"), None
    for _ in range(max(1, repeats)):
        start = time.perf_counter()
        out = call()
        best = min(best, time.perf_counter() - start)
    return best, out


def recall(np, found, truth):
    """Mean share of each query's true top k (ids >= 0) among the ids found for it."""
    hits = total = 0
    for f, t in zip(found, truth):
        want = {int(v) for v in t if v >= 0}
        hits += len(want & {int(v) for v in f})
        total += len(want)
    return hits / total if total else 1.0


# ---- filters ------------------------------------------------------------------------

def random_filter(np, rng, n, share):
    return np.sort(rng.choice(n, size=max(1, round(n * share / 100)), replace=False))


def blob_filter(np, rng, labels, clusters, share):
    """Whole blobs in a random order while their sizes add up to no more than the share."""
    sizes = np.bincount(labels, minlength=clusters)
    target = len(labels) * share / 100
    chosen, total = [], 0
    for blob in rng.permutation(clusters):
        if chosen and total + sizes[blob] > target:
            continue
        chosen.append(blob)
        total += sizes[blob]
        if total >= target * 0.98:
            break
    return np.flatnonzero(np.isin(labels, chosen))


def numpy_top(np, data, ids, queries):
    x = data[ids].astype(np.float64)
    d = (x * x).sum(axis=1)[None, :] - 2.0 * (queries.astype(np.float64) @ x.T)
    keep = min(K, len(ids))
    top = np.argpartition(d, keep - 1, axis=1)[:, :keep]
    order = np.argsort(np.take_along_axis(d, top, axis=1), axis=1, kind="stable")
    return ids[np.take_along_axis(top, order, axis=1)]


# ---- the libraries ---------------------------------------------------------------------

class Lumetra:
    name = "lumetra"

    def __init__(self, lum, data, threads, insertion="free_slot"):
        self.lum = lum
        self.index = lum.HnswCPU(M=M, ef_construction=EF_CONSTRUCTION, distance_type=lum.DistanceType.L2,
                                 insertion=insertion)
        start = time.perf_counter()
        self.index.create(data, num_threads=threads)
        self.build_s = time.perf_counter() - start

    def prepare(self, np, ids, n):
        return self.lum.IdSet(ids)

    def search(self, queries, ef, threads, flt):
        return self.index.search_batch(queries, K, ef, threads, filter=flt)[0]


class Hnswlib:
    name = "hnswlib"

    def __init__(self, hnswlib, data, threads):
        self.index = hnswlib.Index(space="l2", dim=data.shape[1])
        start = time.perf_counter()
        self.index.init_index(max_elements=len(data), ef_construction=EF_CONSTRUCTION, M=M)
        self.index.add_items(data, num_threads=threads)
        self.build_s = time.perf_counter() - start

    def prepare(self, np, ids, n):
        return set(ids.tolist()).__contains__

    def search(self, queries, ef, threads, flt):
        self.index.set_ef(max(ef, K))
        return self.index.knn_query(queries, k=K, num_threads=threads, filter=flt)[0]


class Faiss:
    name = "faiss"

    def __init__(self, faiss, data, threads):
        self.faiss = faiss
        faiss.omp_set_num_threads(threads)
        self.index = faiss.IndexHNSWFlat(data.shape[1], M)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        start = time.perf_counter()
        self.index.add(data)
        self.build_s = time.perf_counter() - start

    def prepare(self, np, ids, n):
        mask = np.zeros(n, dtype=bool)
        mask[ids] = True
        bits = np.packbits(mask, bitorder="little")
        # The selector reads the bitmap in place: keep the array alive with it.
        return bits, self.faiss.IDSelectorBitmap(n, self.faiss.swig_ptr(bits))

    def search(self, queries, ef, threads, flt):
        self.faiss.omp_set_num_threads(threads)
        params = self.faiss.SearchParametersHNSW()
        params.efSearch = ef
        params.sel = flt[1]
        return self.index.search(queries, K, params=params)[1]


def one_row(info, kind, share, lib, ef, threads):
    for r in info["rows"]:
        if (r["kind"], r["share"], r["lib"], r["ef"], r["threads"]) == (kind, share, lib, ef, threads):
            return r
    return None


def budgeted(lib, queries, truth, ef, threads, flt, budget, chunk):
    """(qps, answers, queries answered) of calls of `chunk` queries until the queries
    or `budget` seconds run out: a filter that admits few ids makes hnswlib visit
    most of the graph per query. None when a call fails (hnswlib raises when a
    query finds fewer than k)."""
    found, spent, done = [], 0.0, 0
    while done < len(queries) and (done == 0 or spent < budget):
        part = queries[done:done + chunk]
        try:
            start = time.perf_counter()
            found.extend(lib.search(part, ef, threads, flt))
            spent += time.perf_counter() - start
        except RuntimeError as err:
            log(f"    {lib.name} ef {ef} threads {threads}: {err}")
            return None
        done += len(part)
    return done / spent, found, done


# ---- one data set ----------------------------------------------------------------------

def run_set(np, modules, name, args, figures):
    dim = DIMS[name]
    n = args.n if dim == 128 else args.n_384
    log(f"{name}: drawing {n:,} x {dim} ({args.clusters} blobs) and {args.queries} queries")
    data, labels, queries, _ = labelled_clustered_vectors(np, n, args.queries, dim, args.clusters, args.seed)
    lum = modules["lumetra"]
    info = dict(n=n, dim=dim, builds={}, rows=[], exact=[], hnswlib_filter_cost={}, check={})
    figures["sets"][name] = info

    libs = []
    for lib in args.libs:
        cls = {"lumetra": Lumetra, "hnswlib": Hnswlib, "faiss": Faiss}[lib]
        log(f"  building {lib} on {args.threads} threads")
        options = {"insertion": args.insertion} if lib == "lumetra" else {}
        built = cls(modules[lib], data, args.threads, **options)
        info["builds"][lib] = built.build_s
        log(f"    {built.build_s:.1f} s")
        libs.append(built)
    lumetra = next(b for b in libs if b.name == "lumetra")

    rng = np.random.default_rng(args.seed + 1)
    filters = []
    for share in args.shares:
        filters.append(("random", share, random_filter(np, rng, n, share)))
        filters.append(("blobs", share, blob_filter(np, rng, labels, args.clusters, share)))

    for kind, share, ids in filters:
        idset = lum.IdSet(ids)
        truth = lumetra.index.search_batch(queries, K, DEFAULT_EF, args.threads, filter=idset, exact=True)[0]
        sample = numpy_top(np, data, ids, queries[:args.check])
        same = int(sum(set(a.tolist()) == set(b.tolist()) for a, b in zip(truth[:args.check], sample)))
        info["check"][f"{kind} {share}"] = [same, args.check]
        log(f"  {kind} {share}% ({len(ids):,} ids): exact=True equals NumPy on {same}/{args.check}")
        for lib in libs:
            flt = lib.prepare(np, ids, n)
            if lib.name == "hnswlib":
                # Its callable takes the interpreter lock once per visited node:
                # threads queue on the lock, so the sweep runs on one thread and
                # only ef 50 on --threads (when one thread manages
                # --hnswlib-threaded-min qps; slower runs would take minutes).
                runs = [(ef, 1) for ef in args.ef] + [(DEFAULT_EF, args.threads)]
            else:
                runs = [(ef, t) for t in (args.threads, 1) for ef in args.ef]
            for ef, threads in runs:
                if lib.name == "hnswlib":
                    if threads > 1:
                        alone = one_row(info, kind, share, lib.name, DEFAULT_EF, 1)
                        if not alone or not alone["qps"] or alone["qps"] < args.hnswlib_threaded_min:
                            continue
                    measured = budgeted(lib, queries[:args.hnswlib_queries], truth, ef, threads, flt,
                                        args.hnswlib_budget, max(5, threads))
                else:
                    secs, found = best_time(lambda: lib.search(queries, ef, threads, flt), args.repeats)
                    measured = (len(queries) / secs, found, len(queries))
                if measured is None:
                    info["rows"].append(dict(kind=kind, share=share, qualifying=len(ids), lib=lib.name, ef=ef,
                                             threads=threads, recall=None, qps=None, queries=0))
                    continue
                qps, found, count = measured
                info["rows"].append(dict(kind=kind, share=share, qualifying=len(ids), lib=lib.name, ef=ef,
                                         threads=threads, recall=recall(np, found, truth[:count]), qps=qps,
                                         queries=count))
            for r in info["rows"]:
                if (r["kind"], r["share"], r["lib"], r["ef"]) == (kind, share, lib.name, DEFAULT_EF) \
                        and r["recall"] is not None:
                    log(f"    {lib.name}: ef 50, {r['threads']} threads: recall {r['recall']:.4f}, "
                        f"{r['qps']:,.1f} qps")
        save_json(figures, args)

    hn = next((b for b in libs if b.name == "hnswlib"), None)
    if hn:
        # The callable's own cost: a filter admitting every id against none.
        everyone = hn.prepare(np, np.arange(n), n)
        hn.index.set_ef(DEFAULT_EF)
        hq = queries[:args.hnswlib_queries]
        for threads in (1, args.threads):
            plain, _ = best_time(lambda: hn.index.knn_query(hq, k=K, num_threads=threads), 2)
            held, _ = best_time(lambda: hn.index.knn_query(hq, k=K, num_threads=threads, filter=everyone), 1)
            info["hnswlib_filter_cost"][str(threads)] = dict(plain_qps=len(hq) / plain, filter_qps=len(hq) / held)
        log(f"  hnswlib filter cost: {info['hnswlib_filter_cost']}")

    run_exact(np, modules, data, queries[:args.exact_queries], lumetra, args, info)
    if not args.skip_cross:
        run_cross(np, lumetra, queries, name, args, info, n, dim, data=None)
        if dim == 128 and args.cross_small_n < n:
            small, _, squeries, _ = labelled_clustered_vectors(np, args.cross_small_n, args.cross_queries, dim,
                                                               args.clusters, args.seed)
            log(f"  building lumetra on {args.cross_small_n:,} x {dim} for the crossover")
            small_index = Lumetra(lum, small, args.threads)
            run_cross(np, small_index, squeries, name, args, info, args.cross_small_n, dim)
    save_json(figures, args)


def run_exact(np, modules, data, queries, lumetra, args, info):
    faiss = modules.get("faiss")
    if faiss is None:
        return
    flat = faiss.IndexFlatL2(data.shape[1])
    flat.add(data)
    for threads in (1, args.threads):
        lt, lids = best_time(lambda: lumetra.index.search_batch(queries, K, DEFAULT_EF, threads, exact=True)[0],
                             args.repeats)
        faiss.omp_set_num_threads(threads)
        ft, fids = best_time(lambda: flat.search(queries, K)[1], args.repeats)
        same = int(sum(list(a) == list(b) for a, b in zip(lids, fids)))
        same_set = int(sum(set(a.tolist()) == set(b.tolist()) for a, b in zip(lids, fids)))
        info["exact"].append(dict(threads=threads, queries=len(queries), lumetra_qps=len(queries) / lt,
                                  faiss_qps=len(queries) / ft, same_order=same, same_set=same_set))
        log(f"  exact, {threads} threads: lumetra {len(queries) / lt:,.1f} qps, FAISS flat "
            f"{len(queries) / ft:,.1f} qps, same ids {same_set}/{len(queries)} (order {same})")
    del flat


def run_cross(np, lib, queries, name, args, info, n, dim, data=None):
    exe = args.bench_exe
    if not exe.exists():
        log(f"  no {relative(exe)}: configure with -DLUMETRA_BUILD_BENCHMARKS=ON for the crossover")
        return
    DATA_CACHE.mkdir(parents=True, exist_ok=True)
    index_path = DATA_CACHE / f"filtered-{name}-{n}.lumetra"
    query_path = DATA_CACHE / f"filtered-{name}-{n}.queries.f32"
    lib.index.save(str(index_path))
    np.ascontiguousarray(queries[:args.cross_queries], dtype=np.float32).tofile(query_path)
    sizes = [s for s in args.cross_sizes if s <= n]
    log(f"  walk against scan on {n:,} x {dim}: sizes {sizes}, ef {args.cross_ef}")
    cmd = ["taskset", "-c", str(args.cross_core), str(exe), str(index_path), str(query_path),
           str(min(len(queries), args.cross_queries)), ",".join(map(str, sizes)), ",".join(map(str, args.cross_ef))]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rows = list(csv.DictReader(io.StringIO(out)))
    info.setdefault("cross", []).extend(rows)
    for r in rows:
        log(f"    n {r['n']} q {r['qualifying']} ef {r['ef']} {r['call']}: walk {r['walk_us']} us "
            f"(recall {r['walk_recall']}), scan {r['scan_us']} us")
    index_path.unlink()
    query_path.unlink()


# ---- output -----------------------------------------------------------------------------

def save_json(figures, args):
    args.out.with_suffix(".json").write_text(json.dumps(figures, indent=1))


def main(argv=None):
    args = parse_args(argv)
    import numpy as np

    modules = {}
    import _lumetra
    modules["lumetra"] = _lumetra
    if "hnswlib" in args.libs:
        import hnswlib
        modules["hnswlib"] = hnswlib
    if "faiss" in args.libs:
        import faiss
        modules["faiss"] = faiss
    log(f"_lumetra from {_lumetra.__file__}")
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    versions = {"lumetra": f"this checkout ({commit})", "numpy": np.__version__,
                "python": platform.python_version()}
    from importlib import metadata
    for lib, dist in (("hnswlib", "hnswlib"), ("faiss", "faiss-cpu")):
        if lib in modules:
            try:
                versions[lib] = metadata.version(dist)
            except metadata.PackageNotFoundError:
                versions[lib] = getattr(modules[lib], "__version__", "?")
    figures = dict(args={k: str(v) for k, v in vars(args).items()}, versions=versions, cpu=cpu_model(),
                   cores=os.cpu_count(), affinity=len(os.sched_getaffinity(0)),
                   load_start=os.getloadavg()[0], sets={})
    start = time.perf_counter()
    for name in args.sets:
        run_set(np, modules, name, args, figures)
    figures["seconds"] = time.perf_counter() - start
    figures["load_end"] = os.getloadavg()[0]
    save_json(figures, args)
    import filtered_report
    filtered_report.write(figures, args.out)
    log(f"done in {figures['seconds'] / 60:.1f} min: {relative(args.out)}")


if __name__ == "__main__":
    main()
