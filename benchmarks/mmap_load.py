"""Loading an index file copied against mapped, and the memory of processes
that map one file.

An index of about 1 GB (1.2M rows of 200 float32 by default, built once with
the batched insertion on the given threads and kept in --file) is loaded with
HnswCPU.load(path) and HnswCPU.load(path, mmap=True), alternately, --runs
times each with the page cache warm; the median is reported. Both run every
check of the file (checksums, list rules, finite vectors, ids). As root the
page cache is dropped before each of --cold-runs more loads of each kind
(echo 3 > /proc/sys/vm/drop_caches).

Memory: 1 and then 4 child processes load the file (mapped, then copied),
touch every vector (an exact scan) and report /proc/self/smaps_rollup while
all of them hold it; the sums of their PSS (shared pages split between the
processes that map them) and USS (pages only that process maps) are reported.

    python benchmarks/mmap_load.py --file /tmp/lumetra_mmap_bench.lmt --out benchmarks/results/mmap_load.md
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np

import _lumetra

HOLDER = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, {module_dir!r})
    import numpy as np
    import _lumetra
    index = _lumetra.HnswCPU.load(sys.argv[1], mmap=sys.argv[2] == "map")
    index.search_batch(np.zeros((1, index.dimension()), np.float32), 5, exact=True, num_threads=1)
    print("ready", flush=True)
    sys.stdin.readline()
""")


def rollup(pid):
    """The smaps_rollup fields of a process, in KiB."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            name, _, rest = line.partition(":")
            parts = rest.split()
            if len(parts) == 2 and parts[1] == "kB":
                fields[name] = int(parts[0])
    return fields


def hold(path, mode, count):
    """PSS and USS sums (KiB) of `count` processes that hold the file loaded in `mode` at once."""
    script = HOLDER.format(module_dir=os.path.dirname(_lumetra.__file__))
    children = []
    try:
        for _ in range(count):
            child = subprocess.Popen([sys.executable, "-c", script, str(path), mode], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
            children.append(child)
            if child.stdout.readline().strip() != "ready":
                raise RuntimeError("a holder failed")
        stats = [rollup(c.pid) for c in children]
    finally:
        for child in children:
            child.stdin.close()
            child.wait(timeout=120)
    pss = sum(s["Pss"] for s in stats)
    uss = sum(s["Private_Clean"] + s["Private_Dirty"] for s in stats)
    return pss, uss


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def timed_load(path, mapped):
    start = time.perf_counter()
    index = _lumetra.HnswCPU.load(path, mmap=mapped)
    took = time.perf_counter() - start
    assert index.mapped == mapped
    del index
    return took


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--file", default="/tmp/lumetra_mmap_bench.lmt")
    parser.add_argument("--n", type=int, default=1_200_000)
    parser.add_argument("--dim", type=int, default=200)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cold-runs", type=int, default=3)
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    path = Path(args.file)

    build_seconds = None
    if not path.exists():
        rows = np.random.default_rng(7).standard_normal((args.n, args.dim)).astype(np.float32)
        index = _lumetra.HnswCPU(M=8, ef_construction=40, seed=1)
        start = time.perf_counter()
        index.create(rows, num_threads=args.threads)
        build_seconds = time.perf_counter() - start
        del rows
        index.save(path)
        del index
    size = path.stat().st_size
    check = _lumetra.HnswCPU.load(path, mmap=True)
    n, dim = len(check), check.dimension()
    del check

    # Warm: the file is in the page cache (it was just read); the kinds alternate.
    warm = {False: [], True: []}
    for _ in range(args.runs):
        for mapped in (False, True):
            warm[mapped].append(timed_load(path, mapped))
    cold = {False: [], True: []}
    can_drop = os.geteuid() == 0
    if can_drop:
        for _ in range(args.cold_runs):
            for mapped in (False, True):
                drop_caches()
                cold[mapped].append(timed_load(path, mapped))
    # The memory figures with the file in the page cache again.
    timed_load(path, True)
    memory = {(mode, count): hold(path, mode, count) for mode in ("map", "copy") for count in (1, 4)}

    med = {k: statistics.median(v) for k, v in warm.items()}
    lines = [
        "# Loading an index file: copied against mapped",
        "",
        f"`python benchmarks/mmap_load.py` on {os.cpu_count()} cores (shared with other work): "
        f"{n} rows of {dim} float32, M=8, file {size / 2**20:.0f} MiB "
        f"(version {int.from_bytes(path.read_bytes()[8:12], 'little')}).",
        "Both loads run every check of the file (header and whole-file CRC-32C, sizes, every list rule, "
        "link ranges, finite vectors, ids); the mapped one reads the links and vectors in place "
        "(MAP_PRIVATE, PROT_READ, populated at the map) and rebuilds only the node records, norms and ids.",
        "",
        "| load | warm page cache, median of %d (s) | cold page cache, median of %d (s) |" % (args.runs,
                                                                                         len(cold[True])),
        "|---|---|---|",
    ]
    for mapped, name in ((False, "copied: `load(path)`"), (True, "mapped: `load(path, mmap=True)`")):
        c = f"{statistics.median(cold[mapped]):.3f}" if cold[mapped] else "not measured (needs root)"
        lines.append(f"| {name} | {med[mapped]:.3f} | {c} |")
    lines += ["", f"Mapped is **{med[False] / med[True]:.1f}x** faster with the cache warm"
              + (f", {statistics.median(cold[False]) / statistics.median(cold[True]):.1f}x cold"
                 if cold[True] else "") + ".", ""]
    lines += [
        "Memory of processes that hold the loaded file at once, each after an exact scan touched every "
        "vector (sums over the processes, MiB; PSS splits a shared page between its mappers, USS counts "
        "the pages only one process maps):",
        "",
        "| load | processes | sum of PSS | sum of USS | PSS per process |",
        "|---|---|---|---|---|",
    ]
    for mode, name in (("map", "mapped"), ("copy", "copied")):
        for count in (1, 4):
            pss, uss = memory[(mode, count)]
            lines.append(f"| {name} | {count} | {pss / 1024:.0f} | {uss / 1024:.0f} | {pss / 1024 / count:.0f} |")
    ratio = memory[("map", 4)][0] / memory[("map", 1)][0]
    lines += ["", f"4 mapping processes hold **{ratio:.2f}x** the memory of one (PSS sums); 4 copying "
              f"processes {memory[('copy', 4)][0] / memory[('copy', 1)][0]:.2f}x.", ""]
    if build_seconds is not None:
        lines += [f"Building the index took {build_seconds:.0f} s on {args.threads} threads.", ""]
    lines += ["Raw: " + json.dumps({"warm": warm, "cold": cold,
                                    "memory_kib": {f"{m}x{c}": v for (m, c), v in memory.items()}},
                                   default=str), ""]
    text = "\n".join(lines)
    print(text)
    if args.out:
        Path(args.out).write_text(text)


if __name__ == "__main__":
    main()
