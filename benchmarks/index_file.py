"""Saving and loading an index: lumetra's save/load against hnswlib's
save_index/load_index on the same vectors, in the same run, and the memory a
load takes.

The figures are about the file work, not the graph, so both graphs are built
with a small ef_construction (the file sizes do not depend on it: every node
has its full block of link slots either way). Per directory given, the
libraries take turns run by run; the median of the runs is reported. A save by
lumetra ends with fsync of the file and of its directory; hnswlib's does not
sync, so it is also timed followed by an fsync of its file. Loads read a file
that was just written (from the page cache).

Load memory is measured in a fresh process per library: the peak resident
size during the load above the size before it, beside the resident size the
loaded index keeps.

    python benchmarks/index_file.py --n 1000000 --dim 128 --dirs /tmp /dev/shm
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from report import write_json  # noqa: E402

import _lumetra  # noqa: E402

try:
    import hnswlib
except ImportError:  # pragma: no cover
    sys.exit("hnswlib is needed (pip install -r benchmarks/requirements.txt)")

SPACES = {"l2": (_lumetra.DistanceType.L2, "l2"), "ip": (_lumetra.DistanceType.INNER_PRODUCT, "ip")}

MEMORY_CHILD = r"""
import sys
def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
kind, path, space, dim = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
import _lumetra, hnswlib
before = rss("VmRSS:")
# VmHWM cannot be reset from here, so the peak before the load is the start.
if kind == "lumetra":
    index = _lumetra.HnswCPU.load(path)
else:
    index = hnswlib.Index(space=space, dim=dim)
    index.load_index(path)
print(before, rss("VmHWM:"), rss("VmRSS:"))
"""


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def fsync_file(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def load_memory(kind, path, space, dim):
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, kind, path, space, str(dim)],
                         capture_output=True, text=True, check=True).stdout.split()
    before, peak, after = map(int, out)
    return {"peak_over_start": peak - before, "kept": after - before}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--M", type=int, default=16)
    ap.add_argument("--ef-construction", type=int, default=10)
    ap.add_argument("--threads", type=int, default=4, help="hnswlib's build threads (the build is not measured)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--spaces", default="l2,ip")
    ap.add_argument("--dirs", nargs="+", default=[tempfile.gettempdir()])
    ap.add_argument("--out", default="benchmarks/results/index_file.json")
    args = ap.parse_args()

    data = np.random.default_rng(0).standard_normal((args.n, args.dim), dtype=np.float32)
    results = {"n": args.n, "dim": args.dim, "M": args.M, "ef_construction": args.ef_construction,
               "runs": args.runs, "cpus": len(os.sched_getaffinity(0)), "rows": []}
    for space in args.spaces.split(","):
        metric, hspace = SPACES[space]
        ours = _lumetra.HnswCPU(M=args.M, ef_construction=args.ef_construction, distance_type=metric)
        build_s, _ = timed(lambda: ours.create(data))
        theirs = hnswlib.Index(space=hspace, dim=args.dim)
        theirs.init_index(max_elements=args.n, M=args.M, ef_construction=args.ef_construction, random_seed=1)
        hbuild_s, _ = timed(lambda: theirs.add_items(data, num_threads=args.threads))
        print(f"{space}: built lumetra in {build_s:.1f} s (1 thread), hnswlib in {hbuild_s:.1f} s "
              f"({args.threads} threads)", flush=True)
        for directory in args.dirs:
            work = tempfile.mkdtemp(prefix="lumetra-bench-", dir=directory)
            ours_path = os.path.join(work, "lumetra.lmt")
            theirs_path = os.path.join(work, "hnswlib.bin")
            t = {k: [] for k in ("save", "h_save", "h_save_fsync", "load", "h_load", "dumps", "loads")}
            try:
                for _ in range(args.runs):
                    t["save"].append(timed(lambda: ours.save(ours_path))[0])
                    t["h_save"].append(timed(lambda: theirs.save_index(theirs_path))[0])
                    t["h_save_fsync"].append(timed(lambda: (theirs.save_index(theirs_path),
                                                            fsync_file(theirs_path)))[0])
                    dt, loaded = timed(lambda: _lumetra.HnswCPU.load(ours_path))
                    t["load"].append(dt)
                    del loaded
                    h = hnswlib.Index(space=hspace, dim=args.dim)
                    t["h_load"].append(timed(lambda: h.load_index(theirs_path))[0])
                    del h
                    dt, state = timed(ours.__getstate__)
                    t["dumps"].append(dt)
                    blank = _lumetra.HnswCPU.__new__(_lumetra.HnswCPU)
                    t["loads"].append(timed(lambda: blank.__setstate__(state))[0])
                    del state, blank
                row = {"space": space, "dir": directory, "bytes": os.path.getsize(ours_path),
                       "h_bytes": os.path.getsize(theirs_path),
                       **{k: statistics.median(v) for k, v in t.items()},
                       "memory": load_memory("lumetra", ours_path, hspace, args.dim),
                       "h_memory": load_memory("hnswlib", theirs_path, hspace, args.dim)}
            finally:
                for p in (ours_path, theirs_path):
                    if os.path.exists(p):
                        os.remove(p)
                os.rmdir(work)
            results["rows"].append(row)
            mb = 1 << 20
            print(f"  {directory}: file {row['bytes'] / mb:.0f} MiB (hnswlib {row['h_bytes'] / mb:.0f} MiB)\n"
                  f"    save {row['save']:.3f} s   hnswlib {row['h_save']:.3f} s, with fsync {row['h_save_fsync']:.3f} s\n"
                  f"    load {row['load']:.3f} s   hnswlib {row['h_load']:.3f} s\n"
                  f"    pickle state {row['dumps']:.3f} s, unpickle {row['loads']:.3f} s\n"
                  f"    load memory: peak {row['memory']['peak_over_start'] / mb:.0f} MiB over start, "
                  f"kept {row['memory']['kept'] / mb:.0f} MiB; hnswlib peak "
                  f"{row['h_memory']['peak_over_start'] / mb:.0f}, kept {row['h_memory']['kept'] / mb:.0f} MiB",
                  flush=True)
        del ours, theirs
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    write_json(args.out, results)


if __name__ == "__main__":
    main()
