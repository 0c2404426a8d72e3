"""search_batch's memory: answer arrays of min(k, len(index)) columns, and
queries read where they lie (any dtype or layout converted row by row), so
the call needs the answers plus a fixed amount, however large k or the batch.

Both run in a child process: one under an address-space limit that a k-wide
answer array would break (a MemoryError, not the OOM killer), one measuring
the peak resident memory of the call itself."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import child_script

HUGE_K_CHILD = textwrap.dedent("""
    import json, resource, sys, time
    sys.path.append({module_dir!r})
    import numpy as np
    import _lumetra

    rng = np.random.default_rng(1)
    queries = rng.standard_normal((3, 8)).astype(np.float32)
    indexes = {{"empty": _lumetra.HnswCPU(), "small": _lumetra.HnswCPU(4, 20), "removed": _lumetra.HnswCPU(4, 20)}}
    indexes["small"].create(rng.standard_normal((6, 8)).astype(np.float32))
    indexes["removed"].create(rng.standard_normal((6, 8)).astype(np.float32))
    indexes["removed"].remove([1, 4])
    for index in indexes.values():
        index.search_batch(queries, 2, num_threads=0)   # the worker threads exist before the limit

    def address_space():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize"):
                return int(line.split()[1]) * 1024

    # 3 rows of 2**31 - 1 int64 and float64 columns would take 96 GiB.
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (512 << 20), resource.RLIM_INFINITY))
    out = {{}}
    for name, index in indexes.items():
        for options in ({{}}, {{"exact": True}}, {{"filter": [0, 2, 3, 5]}}):
            start = time.monotonic()
            try:
                ids, dists = index.search_batch(queries, 2**31 - 1, num_threads=0, **options)
            except MemoryError:
                out[name] = "MemoryError"
                break
            seconds = time.monotonic() - start
            rows = [index.search(q, 2**31 - 1, 50, **options) for q in queries]
            same = all(list(ids[i][:len(r)]) == r and (ids[i][len(r):] == -1).all() for i, r in enumerate(rows))
            out.setdefault(name, []).append([list(ids.shape), list(dists.shape), same, seconds])
    print(json.dumps(out))
""")


def run_child(template):
    if "LD_PRELOAD" in os.environ:
        pytest.skip("an address-space limit, or resident memory, and a sanitizer runtime do not mix")
    run = subprocess.run([sys.executable, "-c", child_script(template)], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def test_k_of_2_31_minus_1_answers_len_columns_promptly():
    out = run_child(HUGE_K_CHILD)
    widths = {"empty": 0, "small": 6, "removed": 4}
    for name, width in widths.items():
        assert out[name] != "MemoryError", name
        for ids_shape, dists_shape, same, seconds in out[name]:
            assert ids_shape == dists_shape == [3, width] and same, name
            assert seconds < 5


PEAK_CHILD = textwrap.dedent("""
    import json, sys
    sys.path.append({module_dir!r})
    import numpy as np
    import _lumetra

    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024

    rng = np.random.default_rng(2)
    index = _lumetra.HnswCPU(4, 16)
    index.create(rng.standard_normal((64, 128)).astype(np.float32))
    base = rng.standard_normal((65536, 128)).astype(np.float32)   # 32 MiB
    layouts = {{
        "float32": base,
        "float64": base.astype(np.float64),
        "float32 Fortran": np.asfortranarray(base),
        "float32 every other row": np.repeat(base, 2, axis=0)[::2],
    }}
    index.search_batch(base[:1000], 1, 10, num_threads=4)   # threads and contexts made
    out = {{}}
    for name, queries in layouts.items():
        # Writing 5 to clear_refs restarts the peak (VmHWM) from the current size.
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmRSS")
        ids, _ = index.search_batch(queries, 1, 10, num_threads=4)
        out[name] = (status("VmHWM") - before) / 2**20
        del ids
    print(json.dumps(out))
""")


def test_a_batch_needs_its_answers_and_a_fixed_amount_beside_them():
    out = run_child(PEAK_CHILD)
    # Answers: 65536 rows x 1 column x 16 bytes = 1 MiB. A copy of the
    # queries as float32 would add 32 MiB.
    for name, mib in out.items():
        assert mib < 8, (name, mib)
