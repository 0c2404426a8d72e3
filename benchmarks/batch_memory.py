"""Peak resident memory that one search_batch call adds, by query layout.

Each case runs in a child interpreter of its own: the child builds a small
index, makes the query batch (1,000,000 x 128 float32, 488 MiB, by default)
in the layout the case names, restarts the kernel's peak count (VmHWM) and
reads how far the peak rose during the one call. The answers themselves
(rows x min(k, len(index)) int64 and float64) are part of what any call must
hold, so they are reported beside it.

    PYTHONPATH=build/dev python benchmarks/batch_memory.py [--rows N] [--dim D] [--threads T]

`--module-dir` picks the build whose _lumetra the children import (for a
before/after comparison of two builds); the default is whatever `import
_lumetra` finds.
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import json, resource, sys, time
    if {module_dir!r}:
        sys.path.insert(0, {module_dir!r})
    import numpy as np
    import _lumetra

    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024

    rng = np.random.default_rng(7)
    index = _lumetra.HnswCPU(16, 100, 1)
    index.create(rng.standard_normal(({stored}, {dim})).astype(np.float32))
    index.search_batch(rng.standard_normal((4000, {dim})).astype(np.float32), {k}, 20, {threads})
    layout, k, rows = {layout!r}, {k}, {rows}
    if layout == "k 2**31-1, 1 query":
        k, rows = 2**31 - 1, 1
    base = rng.standard_normal((rows, {dim})).astype(np.float32)
    if layout == "float64":
        queries = base.astype(np.float64)
        del base
    elif layout == "float32 Fortran order":
        queries = np.asfortranarray(base)
        del base
    elif layout == "float32 misaligned":
        queries = np.empty(base.nbytes + 1, np.uint8)[1:].view(np.float32).reshape(base.shape)
        queries[...] = base
        del base
    else:
        queries = base
    if k > 10**6:
        # A k-wide answer would touch 32 GiB: a limit turns that into a MemoryError.
        resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + (4 << 30), resource.RLIM_INFINITY))
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    start = time.monotonic()
    try:
        ids, dists = index.search_batch(queries, k, 20, {threads})
        outcome, width = "answered", ids.shape[1]
    except MemoryError:
        outcome, width = "MemoryError", 0
    seconds = time.monotonic() - start
    print(json.dumps(dict(peak=status("VmHWM") - before, queries=queries.nbytes, answers=rows * width * 16,
                          outcome=outcome, width=width, seconds=seconds)))
""")

LAYOUTS = ["float32", "float32 misaligned", "float32 Fortran order", "float64", "k 2**31-1, 1 query"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--stored", type=int, default=10_000, help="vectors in the index")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--module-dir", default="")
    parser.add_argument("--label", default="")
    args = parser.parse_args()
    mib = 2.0 ** 20
    print(f"| build | layout | queries MiB | answers MiB | peak added MiB | beyond the answers MiB | seconds |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for layout in LAYOUTS:
        script = CHILD.format(module_dir=os.path.abspath(args.module_dir) if args.module_dir else "",
                              layout=layout, rows=args.rows, dim=args.dim, stored=args.stored, k=args.k,
                              threads=args.threads)
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=1800)
        if run.returncode != 0:
            print(f"| {args.label} | {layout} | failed: {run.stderr.strip().splitlines()[-1:]} | | | | |")
            continue
        r = json.loads(run.stdout)
        answers = f"{r['answers'] / mib:.1f}" if r["outcome"] == "answered" else r["outcome"]
        print(f"| {args.label} | {layout} | {r['queries'] / mib:.1f} | {answers} | {r['peak'] / mib:.1f} | "
              f"{(r['peak'] - r['answers']) / mib:.1f} | {r['seconds']:.2f} |", flush=True)


if __name__ == "__main__":
    main()
