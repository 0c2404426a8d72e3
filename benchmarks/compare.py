#!/usr/bin/env python3
"""Side-by-side benchmark of lumetra, hnswlib and faiss-cpu (HNSW, L2, one thread).

All three libraries run in this one process on the same generated data (Gaussian
blobs around random centres, fixed seed) with the same graph parameters, and are
called ONE QUERY AT A TIME from Python, as a user would call them. Measured per
library and ef_construction:

  * build time of a single-threaded bulk add of all vectors;
  * memory the index holds: growth of the resident set (VmRSS) over the build, in
    MiB and bytes per vector, and the peak growth during the build (VmHWM, reset
    just before the build); the size of the raw data array is printed for scale;
  * recall@10 against an exact NumPy search and queries per second, for each
    ef_search value (best of --repeats timed passes).

Writes <out-dir>/compare.csv and <out-dir>/recall_qps.png (default
benchmarks/results/; with --quick, build/bench-quick/ so a smoke run never
overwrites published figures).

Environment (a separate venv, never a test dependency), see requirements.txt:
    python3.12 benchmarks/compare.py --setup [options]   # makes .venv-bench, then runs
    .venv-bench/bin/python benchmarks/compare.py [options]

Ground truth is a NumPy matrix product computed in blocks of queries. NumPy and
faiss each bundle OpenBLAS; if either misdetects the CPU (an illegal-instruction
crash or wrong results on a virtual machine), set OPENBLAS_CORETYPE (for example
OPENBLAS_CORETYPE=Haswell) in the environment before starting the script: it is
read when the library loads, so setting it from inside the script is too late.
"""

from __future__ import annotations

import os

# Read by OpenMP and OpenBLAS when they load, so it must be set before NumPy or
# faiss is imported: every library, and the ground truth, runs on one thread.
os.environ["OMP_NUM_THREADS"] = "1"

import argparse
import csv
import gc
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
VENV = ROOT / ".venv-bench"
REQUIREMENTS = Path(__file__).resolve().parent / "requirements.txt"
LIBRARIES = ("lumetra", "hnswlib", "faiss")


def int_list(text):
    return [int(v) for v in text.replace(",", " ").split()]


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--n", type=int, help="stored vectors (default 100000; --quick 5000)")
    p.add_argument("--dim", type=int, help="dimension (default 128; --quick 32)")
    p.add_argument("--queries", type=int, help="query vectors (default 1000; --quick 200)")
    p.add_argument("--clusters", type=int, default=100, help="Gaussian blobs (default 100)")
    p.add_argument("--M", type=int, default=16, help="graph degree (default 16)")
    p.add_argument("--efc", type=int_list, default=[100, 200],
                   help="ef_construction values, comma separated (default 100,200)")
    p.add_argument("--ef", type=int_list, default=[10, 20, 50, 100, 200, 400],
                   help="ef_search values, comma separated (default 10,20,50,100,200,400)")
    p.add_argument("--k", type=int, default=10, help="neighbours per query (default 10)")
    p.add_argument("--repeats", type=int, default=3,
                   help="timed passes per ef_search, the fastest counts (default 3)")
    p.add_argument("--libs", default=",".join(LIBRARIES),
                   help="libraries to run, comma separated (default lumetra,hnswlib,faiss)")
    p.add_argument("--seed", type=int, default=7, help="data seed (default 7)")
    p.add_argument("--quick", action="store_true", help="small sizes for a smoke run")
    p.add_argument("--out-dir", type=Path,
                   help="where to write compare.csv and recall_qps.png "
                        "(default benchmarks/results, with --quick build/bench-quick)")
    p.add_argument("--setup", action="store_true",
                   help="create .venv-bench with this interpreter, install requirements.txt "
                        "and a lumetra wheel built from this checkout, then run there")
    args = p.parse_args(argv)
    small = args.quick
    args.n = args.n or (5_000 if small else 100_000)
    args.dim = args.dim or (32 if small else 128)
    args.queries = args.queries or (200 if small else 1_000)
    args.out_dir = args.out_dir or (ROOT / "build" / "bench-quick" if small
                                    else ROOT / "benchmarks" / "results")
    args.libs = [v.strip() for v in args.libs.split(",") if v.strip()]
    unknown = set(args.libs) - set(LIBRARIES)
    if unknown:
        p.error(f"unknown libraries: {', '.join(sorted(unknown))}")
    return args


def setup_and_reexec(argv):
    """Build the benchmark venv from this checkout and rerun the script inside it."""
    if sys.version_info < (3, 12):
        sys.exit("--setup needs CPython 3.12 or later (the module's minimum)")
    py = VENV / "bin" / "python"

    def run(*cmd):
        print("+", " ".join(str(c) for c in cmd), flush=True)
        subprocess.run([str(c) for c in cmd], check=True)

    if not py.exists():
        run(sys.executable, "-m", "venv", VENV)
    run(py, "-m", "pip", "install", "-q", "-r", REQUIREMENTS)
    dist = ROOT / "build" / "bench-dist"
    for old in dist.glob("lumetra-*.whl"):
        old.unlink()
    run(py, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", dist, ROOT)
    wheel = next(dist.glob("lumetra-*.whl"))
    run(py, "-m", "pip", "install", "-q", "--force-reinstall", "--no-deps", wheel)
    rest = [a for a in argv if a != "--setup"]
    os.execv(str(py), [str(py), str(Path(__file__).resolve()), *rest])


# ---- data and exact answers --------------------------------------------------

def clustered_vectors(np, n, n_queries, dim, clusters, seed, spread=0.5):
    """Data and queries drawn from one mixture of Gaussian blobs: the queries lie
    near the data but are never stored vectors."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim))

    def draw(count):
        labels = rng.integers(0, clusters, count)
        return (centres[labels] + spread * rng.standard_normal((count, dim))).astype(np.float32)

    return draw(n), draw(n_queries)


def exact_l2_top_k(np, data, queries, k, block=128):
    """Ids of the k nearest stored vectors per query (squared L2), in float64 so the
    reference has no rounding doubts; blocks of queries keep the score matrix small."""
    x = data.astype(np.float64)
    x_sq = (x * x).sum(axis=1)
    out = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), block):
        q = queries[start:start + block].astype(np.float64)
        # |q - x|^2 - |q|^2: the query's own norm does not change the ranking.
        dist = x_sq - 2.0 * (q @ x.T)
        top = np.argpartition(dist, k - 1, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(dist, top, axis=1), axis=1, kind="stable")
        out[start:start + block] = np.take_along_axis(top, order, axis=1)
    return out


# ---- memory --------------------------------------------------------------------

def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def release_free_heap():
    """Hands free malloc memory back to the system (glibc), so a build cannot hide
    part of its growth by reusing pages that earlier work freed."""
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def reset_peak_rss():
    """Sets VmHWM back to the current VmRSS (Linux >= 4.0); False when not allowed."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


# ---- the three libraries, each called as its users call it ---------------------

class Lumetra:
    name = "lumetra"

    def __init__(self, dim, M, efc):
        import _lumetra
        self.index = _lumetra.HnswCPU(M=M, ef_construction=efc)

    def build(self, data):
        self.index.create(data)

    def searcher(self, ef, k):
        search = self.index.search
        return lambda q: search(q, k, ef)

    @staticmethod
    def version():
        from importlib.metadata import version
        return version("lumetra")


class Hnswlib:
    name = "hnswlib"

    def __init__(self, dim, M, efc):
        import hnswlib
        self.index = hnswlib.Index(space="l2", dim=dim)
        self.index.set_num_threads(1)
        self.M, self.efc = M, efc

    def build(self, data):
        self.index.init_index(max_elements=len(data), ef_construction=self.efc, M=self.M)
        self.index.add_items(data, num_threads=1)

    def searcher(self, ef, k):
        self.index.set_ef(ef)
        query = self.index.knn_query
        return lambda q: query(q, k=k, num_threads=1)[0][0]

    @staticmethod
    def version():
        from importlib.metadata import version
        return version("hnswlib")


class Faiss:
    name = "faiss"

    def __init__(self, dim, M, efc):
        import faiss
        faiss.omp_set_num_threads(1)
        self.index = faiss.IndexHNSWFlat(dim, M)
        self.index.hnsw.efConstruction = efc

    def build(self, data):
        self.index.add(data)

    def searcher(self, ef, k):
        self.index.hnsw.efSearch = ef
        search = self.index.search
        return lambda q: search(q[None, :], k)[1][0]

    @staticmethod
    def version():
        import faiss
        return faiss.__version__


ADAPTERS = {"lumetra": Lumetra, "hnswlib": Hnswlib, "faiss": Faiss}


def recall(np, found, truth):
    k = truth.shape[1]
    return float(np.mean([len(set(np.asarray(f).tolist()) & set(t.tolist())) / k
                          for f, t in zip(found, truth)]))


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def main(argv):
    args = parse_args(argv)
    if args.setup:
        setup_and_reexec(argv)

    try:
        import numpy as np
    except ImportError:
        sys.exit("numpy missing: run with --setup or see benchmarks/requirements.txt")
    adapters = []
    for name in args.libs:
        try:
            adapters.append((name, ADAPTERS[name], ADAPTERS[name].version()))
            # Import now so no library's import lands inside another's build window.
            ADAPTERS[name](args.dim, args.M, args.efc[0])
        except ImportError as e:
            sys.exit(f"{name} cannot be imported ({e}): run with --setup or see "
                     "benchmarks/requirements.txt")

    data, queries = clustered_vectors(np, args.n, args.queries, args.dim, args.clusters, args.seed)
    start = time.perf_counter()
    truth = exact_l2_top_k(np, data, queries, args.k)
    gt_s = time.perf_counter() - start
    data_mib = data.nbytes / 2**20

    print(f"{cpu_model()}, Python {sys.version.split()[0]}, one thread per library")
    print("versions: " + ", ".join(f"{n} {v}" for n, _, v in adapters))
    print(f"data: {args.n:,} x {args.dim} float32 in {args.clusters} Gaussian clusters "
          f"({data_mib:.1f} MiB), {args.queries:,} queries, L2, k={args.k}, M={args.M}; "
          f"exact ground truth {gt_s:.1f} s")
    can_peak = reset_peak_rss()

    rows = []
    keep = []  # every index stays alive to the end, so no build reuses memory freed by another
    for efc in args.efc:
        built = []
        for name, cls, ver in adapters:
            gc.collect()
            release_free_heap()
            rss0 = status_kib("VmRSS")
            reset_peak_rss()
            start = time.perf_counter()
            lib = cls(args.dim, args.M, efc)
            lib.build(data)
            build_s = time.perf_counter() - start
            rss1 = status_kib("VmRSS")
            peak = status_kib("VmHWM") if can_peak else None
            keep.append(lib)
            grown = (rss1 - rss0) * 1024
            build = dict(library=name, version=ver, n=args.n, dim=args.dim, queries=args.queries,
                         M=args.M, ef_construction=efc, build_s=round(build_s, 3),
                         rss_growth_mib=round(grown / 2**20, 2),
                         bytes_per_vector=round(grown / args.n, 1),
                         peak_growth_mib=round((peak - rss0) / 1024, 2) if peak else "",
                         data_mib=round(data_mib, 2))
            built.append((lib, build))
            print(f"  built {name:<8} ef_construction={efc:<4} {build_s:8.2f} s, "
                  f"+{build['rss_growth_mib']:.1f} MiB ({build['bytes_per_vector']:.0f} B/vector)",
                  flush=True)

        for lib, _ in built:
            warm = lib.searcher(args.ef[0], args.k)
            for q in queries[:min(200, len(queries))]:
                warm(q)
        for ef in args.ef:
            found = []
            for lib, _ in built:
                search = lib.searcher(ef, args.k)
                found.append([search(q) for q in queries])
            # The libraries take turns pass by pass, so a load change on the machine
            # hits all of them alike and the ratios between them stay fair.
            best = [float("inf")] * len(built)
            for _ in range(args.repeats):
                for i, (lib, _) in enumerate(built):
                    search = lib.searcher(ef, args.k)
                    start = time.perf_counter()
                    for q in queries:
                        search(q)
                    best[i] = min(best[i], time.perf_counter() - start)
            for (lib, build), f, t in zip(built, found, best):
                rows.append(dict(build, ef_search=ef,
                                 recall_at_10=round(recall(np, f, truth), 4),
                                 qps=round(len(queries) / t, 1),
                                 us_per_query=round(t / len(queries) * 1e6, 2)))

    print_tables(rows, args, adapters)
    args.out_dir.mkdir(parents=True, exist_ok=True)
    csv_path = args.out_dir / "compare.csv"
    with open(csv_path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    png_path = args.out_dir / "recall_qps.png"
    plot(rows, args, png_path)
    print(f"\nwrote {csv_path.relative_to(ROOT) if csv_path.is_relative_to(ROOT) else csv_path}"
          f" and {png_path.relative_to(ROOT) if png_path.is_relative_to(ROOT) else png_path}")


def print_tables(rows, args, adapters):
    names = [n for n, _, _ in adapters]
    print(f"\nBuild (single-threaded bulk add), raw data {rows[0]['data_mib']:.1f} MiB")
    head = (f"{'library':<9} {'ef_constr':>9} {'build s':>9} {'index MiB':>10} "
            f"{'B/vector':>9} {'peak MiB':>9}")
    print(head)
    print("-" * len(head))
    seen = set()
    for r in rows:
        key = (r["library"], r["ef_construction"])
        if key in seen:
            continue
        seen.add(key)
        peak = f"{r['peak_growth_mib']:9.1f}" if r["peak_growth_mib"] != "" else f"{'-':>9}"
        print(f"{r['library']:<9} {r['ef_construction']:>9} {r['build_s']:>9.2f} "
              f"{r['rss_growth_mib']:>10.1f} {r['bytes_per_vector']:>9.0f} {peak}")

    print(f"\nSearch, one query per call: recall@{args.k} / queries per second")
    head = f"{'ef_constr':>9} {'ef':>4} " + " ".join(f"{n:>17}" for n in names)
    print(head)
    print("-" * len(head))
    by_key = {(r["library"], r["ef_construction"], r["ef_search"]): r for r in rows}
    for efc in args.efc:
        for ef in args.ef:
            cells = []
            for n in names:
                r = by_key[(n, efc, ef)]
                cells.append(f"{r['recall_at_10']:.4f} / {r['qps']:>7,.0f}")
            print(f"{efc:>9} {ef:>4} " + " ".join(f"{c:>17}" for c in cells))


def plot(rows, args, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = {"lumetra": "tab:blue", "hnswlib": "tab:orange", "faiss": "tab:green"}
    styles = ["-", "--", ":", "-."]
    fig, ax = plt.subplots(figsize=(8, 5.5))
    for i, efc in enumerate(args.efc):
        for lib in dict.fromkeys(r["library"] for r in rows):
            pts = [r for r in rows if r["library"] == lib and r["ef_construction"] == efc]
            ax.plot([r["recall_at_10"] for r in pts], [r["qps"] for r in pts],
                    styles[i % len(styles)], marker="o", markersize=4, color=colours[lib],
                    label=f"{lib}, ef_construction={efc}")
    ax.set_yscale("log")
    ax.set_xlabel(f"recall@{args.k}")
    ax.set_ylabel("queries per second (one thread, one query per call)")
    ax.set_title(f"HNSW, L2, {args.n:,} x {args.dim} clustered vectors, M={args.M}, "
                 f"ef_search {args.ef[0]}..{args.ef[-1]}", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


if __name__ == "__main__":
    main(sys.argv[1:])
