#!/usr/bin/env python3
"""Build time by thread count: lumetra's batched insertion, its row-by-row build, hnswlib's add_items.

On the clustered data sets of compare.py (same generator, seed and sizes), with
the same graph parameters for both libraries (M 16, ef_construction 100 by
default), every build in one process, the configurations taking turns build by
build (--repeats rounds; the median is reported):

  * lumetra  create(data): the row-by-row build (one thread, the interpreter
    lock held);
  * lumetra  create(data, num_threads=T) for each T of --threads: the batched
    insertion, whose graph is the same for every T;
  * hnswlib  add_items(data, num_threads=T) for each T.

--libs lumetra-repair runs the two lumetra builds again under the repairing
insertion rule (lumetra is the free-slot rule). Beside each median: the
build's cpu/wall, the process's CPU seconds (every thread's) over the build's
seconds, so T threads kept busy give close to T.

Beside each build: recall@k against an exact NumPy search at each --ef, from
the first build of the configuration (lumetra's graphs are the same build
after build; hnswlib's threaded ones are not, so its recall is one sample).
The searches of both libraries run on T threads too (batch calls).

Pin the run with taskset, e.g. `taskset -c 4-11 .venv-bench/bin/python
benchmarks/build_threads.py`; the core count the process may use, the
machine's and its load average are printed with the results. Results:
build/bench/build_threads.csv and .md (--out-dir to change).

With --python (given once per interpreter), instead: lumetra alone, each
interpreter timing it in its own child process, the interpreters taking turns
run by run (A B A B ...), so that two builds of lumetra installed in two
environments are compared in one sitting (lumetra_timing.py; results
lumetra_timing.csv and .md).
"""

from __future__ import annotations

import os

os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse
import resource
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from adapters import load_adapters  # noqa: E402
from common import int_list  # noqa: E402
from data_sets import DATASETS, clustered_vectors, exact_top_k, recall  # noqa: E402
from report import build_threads_markdown, write_build_threads_csv  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--datasets", type=lambda t: t.split(","), default=["clustered-128", "clustered-384"])
    p.add_argument("--n", type=int, help="stored vectors per data set (default: compare.py's; "
                   "with --python 100000 for clustered-128 and 200000 for clustered-384)")
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--clusters", type=int, default=100)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--M", type=int, default=16)
    p.add_argument("--efc", type=int, default=100)
    p.add_argument("--k", type=int, default=10)
    p.add_argument("--ef", type=int_list, default=[10, 50, 100])
    p.add_argument("--threads", type=int_list, default=[1, 4, 8])
    p.add_argument("--repeats", type=int, default=3, help="builds per configuration (median)")
    p.add_argument("--libs", type=lambda t: t.split(","), default=["lumetra", "hnswlib"])
    p.add_argument("--out-dir", type=Path, default=HERE.parent / "build" / "bench")
    p.add_argument("--python", action="append", metavar="COMMAND",
                   help="time lumetra alone in this interpreter (a child process); give it once "
                        "per build to compare, e.g. --python /base/venv/bin/python --python "
                        "'PYTHONPATH=build/dev .venv/bin/python'. Leading NAME=value words set "
                        "the child's environment; the parent's PYTHONPATH is never passed on")
    p.add_argument("--runs", type=int, default=5,
                   help="with --python: runs per interpreter, taking turns (median; default 5)")
    p.add_argument("--search-ef", type=int_list, default=[50, 100],
                   help="with --python: ef_search of the timed one-thread searches (default 50,100)")
    p.add_argument("--search-passes", type=int, default=3,
                   help="with --python: timed query passes per search in a run (median; default 3)")
    args = p.parse_args(argv)
    if args.runs < 1 or args.search_passes < 1 or args.repeats < 1:
        p.error("--runs, --search-passes and --repeats must be at least 1")
    return args


LUMETRA_LIBS = ("lumetra", "lumetra-repair")


def configurations(libs, threads):
    """(build name, threads, adapter name) of every build; threads None is the row-by-row build."""
    out = []
    for lib in LUMETRA_LIBS:
        if lib in libs:
            out.append((f"{lib} row-by-row", None, lib))
            out += [(f"{lib} batched", t, lib) for t in threads]
    if "hnswlib" in libs:
        out += [("hnswlib", t, "hnswlib") for t in threads]
    return out


def cpu_seconds():
    """CPU seconds of every thread of the process so far (user and system)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def build(classes, config, data, args):
    """Seconds of the insertion alone (hnswlib's init_index comes before the clock
    starts), its CPU seconds over them, and the adapter holding the index."""
    _, threads, adapter = config
    lib = classes[adapter](data.shape[1], "l2", args.M, args.efc)
    lib.reserve(len(data))
    cpu = cpu_seconds()
    start = time.perf_counter()
    lib.add(data, threads)
    seconds = time.perf_counter() - start
    return seconds, (cpu_seconds() - cpu) / seconds, lib


def main(argv):
    args = parse_args(argv)
    if args.python:
        from lumetra_timing import run_interpreters
        run_interpreters(args)
        return
    import numpy as np
    classes = {name: cls for name, cls, _ in load_adapters(args.libs, args.M, args.efc)}
    cores = len(os.sched_getaffinity(0))
    print(f"process may use {cores} cores (of {os.cpu_count()}); load average at start "
          f"{os.getloadavg()[0]:.1f}", flush=True)
    rows = []
    for name in args.datasets:
        info = DATASETS[name]
        n = args.n or info["n"]
        data, queries = clustered_vectors(np, n, args.queries, info["dim"], args.clusters, args.seed)
        truth = exact_top_k(np, data, queries, args.k, "l2")
        configs = configurations(classes, args.threads)
        times = {c: [] for c in configs}
        loads = {c: [] for c in configs}
        recalls = {}
        for r in range(args.repeats):
            for config in configs:
                seconds, load, index = build(classes, config, data, args)
                times[config].append(seconds)
                loads[config].append(load)
                if config not in recalls:
                    recalls[config] = [recall(np, index.batch(queries, ef, args.k, config[1] or 1), truth)
                                       for ef in args.ef]
                print(f"{name} round {r + 1}: {config[0]} threads {config[1] or 1}: {seconds:.2f} s, "
                      f"cpu/wall {load:.2f}", flush=True)
                del index
        for config in configs:
            build_name, threads, adapter = config
            median = statistics.median(times[config])
            # Each lumetra rule against its own row-by-row build; hnswlib against the free-slot one.
            base_config = (f"{adapter if adapter in LUMETRA_LIBS else 'lumetra'} row-by-row", None,
                           adapter if adapter in LUMETRA_LIBS else "lumetra")
            base = statistics.median(times[base_config]) if base_config in times else None
            peer = times.get(("hnswlib", threads, "hnswlib"))
            batched = build_name.endswith(" batched")
            rows.append(dict(dataset=f"{name} ({n:,} x {info['dim']})", build=build_name, threads=threads or 1,
                             seconds=median, all_seconds=times[config],
                             cpu_wall=statistics.median(loads[config]),
                             speedup=base / median if base else None,
                             vs_hnswlib=median / statistics.median(peer) if peer and batched else None,
                             recalls=recalls[config]))
    load = os.getloadavg()[0]
    args.out_dir.mkdir(parents=True, exist_ok=True)
    write_build_threads_csv(args.out_dir / "build_threads.csv", rows, args.ef)
    text = build_threads_markdown(rows, args, cores, os.cpu_count(), load)
    (args.out_dir / "build_threads.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main(sys.argv[1:])
