#!/usr/bin/env python3
"""Before/after timing of two (or more) builds of lumetra, each installed in its own
interpreter: the runner behind `build_threads.py --python`.

The parent draws each clustered data set once, computes the exact answers and
hands both to the children as .npy files. Each run is one child process of one
interpreter, timing in this order:

  * create(data): the row-by-row build, one thread;
  * create(data, num_threads=T) for each T of --threads: the batched build;
  * on the row-by-row index, for each --search-ef: a loop of search() calls, one
    query per call, and one search_batch(queries, num_threads=1) call (the
    median of --search-passes passes each, after a warm-up);
  * recall@k of both graphs at each --search-ef (no timing: it shows whether the
    builds make the same graph).

The interpreters take turns run by run (A B A B ...), so a change of the
machine's load hits every build alike; the table gives each interpreter's median
over --runs runs, and the ratio of each later interpreter to the first one
within each pair of runs (its median and range over the pairs).

    benchmarks/build_threads.py --python /work/base/venv/bin/python \\
        --python 'PYTHONPATH=build/dev /work/main/.venv/bin/python' --runs 5

`python lumetra_timing.py --child DIR ...` is the child's side; it needs NumPy
and lumetra's module only.
"""

from __future__ import annotations

import os

os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse
import json
import re
import shlex
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from common import cpu_model, int_list  # noqa: E402

# The sizes the before/after comparison is made at, unless --n says otherwise.
SIZES = {"clustered-128": 100_000, "clustered-384": 200_000}
RESULT_MARK = "lumetra-timing-result "


# ---- the child: one run in one interpreter ----------------------------------------

def time_one_run(folder, threads, M, efc, k, search_ef, passes):
    """Every measure of one run, as {measure: value}; seconds for builds, seconds
    per query pass for searches."""
    import numpy as np

    import _lumetra
    from adapters.lumetra import Lumetra
    from data_sets import recall

    data = np.load(folder / "data.npy")
    queries = np.load(folder / "queries.npy")
    truth = np.load(folder / "truth.npy")
    out = {"module": _lumetra.__file__, "version": Lumetra.version()}

    def timed_build(t):
        lib = Lumetra(data.shape[1], "l2", M, efc)
        start = time.perf_counter()
        lib.add(data, t)
        return time.perf_counter() - start, lib

    out["build row-by-row, 1 thread"], row_by_row = timed_build(None)
    batched = None
    for t in threads:
        out[f"build batched, {t} thread{'' if t == 1 else 's'}"], lib = timed_build(t)
        if batched is None:
            batched = lib  # the graph is the same for every T: one is kept for recall
        del lib

    warm = row_by_row.searcher(search_ef[0], k)
    for q in queries[:min(200, len(queries))]:
        warm(q)
    for ef in search_ef:
        search = row_by_row.searcher(ef, k)
        loop = []
        for _ in range(passes):
            start = time.perf_counter()
            for q in queries:
                search(q)
            loop.append(time.perf_counter() - start)
        batch = []
        for _ in range(passes):
            start = time.perf_counter()
            row_by_row.batch(queries, ef, k, 1)
            batch.append(time.perf_counter() - start)
        out[f"search loop, ef {ef}"] = statistics.median(loop)
        out[f"search_batch 1 thread, ef {ef}"] = statistics.median(batch)
        out[f"recall ef {ef}, row-by-row"] = recall(np, row_by_row.batch(queries, ef, k, 1), truth)
        if batched is not None:
            out[f"recall ef {ef}, batched"] = recall(np, batched.batch(queries, ef, k, 1), truth)
    return out


def child_main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--child", type=Path, required=True)
    p.add_argument("--threads", type=int_list, required=True)
    p.add_argument("--M", type=int, required=True)
    p.add_argument("--efc", type=int, required=True)
    p.add_argument("--k", type=int, required=True)
    p.add_argument("--search-ef", type=int_list, required=True)
    p.add_argument("--search-passes", type=int, required=True)
    a = p.parse_args(argv)
    out = time_one_run(a.child, a.threads, a.M, a.efc, a.k, a.search_ef, a.search_passes)
    print(RESULT_MARK + json.dumps(out), flush=True)


# ---- the parent: data, turns, table -----------------------------------------------

def child_command(text):
    """(argv prefix, environment) of one --python value: leading NAME=value words
    go to the environment, the rest is the command. The parent's PYTHONPATH is
    dropped, so a build on it cannot leak into another interpreter's run."""
    words = shlex.split(text)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env["OMP_NUM_THREADS"] = "1"
    while words and re.match(r"[A-Za-z_][A-Za-z0-9_]*=", words[0]):
        name, value = words.pop(0).split("=", 1)
        env[name] = value
    if not words:
        raise SystemExit(f"--python {text!r}: no interpreter in it")
    return words, env


def run_child(command, folder, args):
    argv, env = command
    cmd = [*argv, str(HERE / "lumetra_timing.py"), "--child", str(folder),
           "--threads", ",".join(map(str, args.threads)), "--M", str(args.M), "--efc", str(args.efc),
           "--k", str(args.k), "--search-ef", ",".join(map(str, args.search_ef)),
           "--search-passes", str(args.search_passes)]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{shlex.join(argv)} failed ({done.returncode}):\n{done.stderr}")
    for line in done.stdout.splitlines():
        if line.startswith(RESULT_MARK):
            return json.loads(line[len(RESULT_MARK):])
    raise SystemExit(f"{shlex.join(argv)} printed no result:\n{done.stdout}{done.stderr}")


def run_interpreters(args):
    import numpy as np

    from data_sets import DATASETS, clustered_vectors, exact_top_k
    from report import lumetra_timing_markdown, write_csv

    commands = [child_command(text) for text in args.python]
    labels = [chr(ord("A") + i) for i in range(len(commands))]
    cores = len(os.sched_getaffinity(0))
    print(f"{cpu_model()}; process may use {cores} cores (of {os.cpu_count()}); load average "
          f"at start {os.getloadavg()[0]:.1f}", flush=True)
    for label, text in zip(labels, args.python):
        print(f"  {label}: {text}", flush=True)
    rows, sets, builds = [], [], {}
    with tempfile.TemporaryDirectory(prefix="lumetra-timing-") as tmp:
        for name in args.datasets:
            info = DATASETS[name]
            if info["kind"] != "clustered":
                raise SystemExit(f"--python times clustered data sets only, not {name}")
            n = args.n or SIZES.get(name, info["n"])
            data, queries = clustered_vectors(np, n, args.queries, info["dim"], args.clusters, args.seed)
            folder = Path(tmp) / name
            folder.mkdir()
            np.save(folder / "data.npy", data)
            np.save(folder / "queries.npy", queries)
            np.save(folder / "truth.npy", exact_top_k(np, data, queries, args.k, "l2"))
            del data, queries
            ds = f"{name} ({n:,} x {info['dim']})"
            sets.append(ds)
            for run in range(args.runs):
                for label, command in zip(labels, commands):
                    start = time.perf_counter()
                    result = run_child(command, folder, args)
                    builds[label] = f"{result.pop('version')}, {result.pop('module')}"
                    rows += [dict(dataset=ds, interpreter=label, run=run + 1, measure=m, value=v)
                             for m, v in result.items()]
                    print(f"{ds} run {run + 1} {label}: {time.perf_counter() - start:.1f} s", flush=True)
    args.out_dir.mkdir(parents=True, exist_ok=True)
    write_csv(args.out_dir / "lumetra_timing.csv", rows)
    text = lumetra_timing_markdown(rows, sets, labels, builds, args, cores, os.cpu_count(),
                                   os.getloadavg()[0])
    (args.out_dir / "lumetra_timing.md").write_text(text)
    print("\n" + text)
    print(f"wrote {args.out_dir / 'lumetra_timing.csv'} and lumetra_timing.md", flush=True)


if __name__ == "__main__":
    if "--child" in sys.argv:
        child_main(sys.argv[1:])
    else:
        sys.exit("this is the runner of `build_threads.py --python`; run that")
