"""The batched insertion from Python: create(data, num_threads=...) and
add_batch. The graph depends on the rows, the index and the choice of the
batched insertion, never on the thread count; refused calls change nothing;
Ctrl-C and running out of memory keep the finished batches, which equal a
fresh batched build of those rows; other Python threads see an index either
before or after a call, never in between."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _lumetra
from conftest import DistanceType, HnswCPU, brute_force, child_script, interrupt_child, make_blobs

METRICS = [DistanceType.L2, DistanceType.INNER_PRODUCT, DistanceType.COSINE]


def answers(index, queries, ef=40):
    """Every answer the index gives the queries, as one comparable value."""
    return [index.search(q, 10, ef) for q in queries]


@pytest.fixture(scope="module")
def rows():
    return make_blobs(2500, 16, 20, seed=5)


@pytest.mark.parametrize("insertion", ["free_slot", "repair"])
@pytest.mark.parametrize("metric", METRICS)
def test_same_index_for_every_thread_count_and_path(metric, insertion, rows):
    queries = make_blobs(60, 16, 20, seed=6)
    extra = make_blobs(5, 16, 20, seed=7)
    built = {}
    for force_scalar in (False, True):
        for threads in (1, 2, 3, 8, 0):
            index = HnswCPU(8, 40, 11, metric, force_scalar, insertion=insertion)
            index.create(rows[:600], num_threads=threads)
            index.add_batch(rows[600:], num_threads=threads)
            # The generator stands at the same place: the next rows get the same levels.
            for x in extra:
                index.add(x)
            ids, _ = index.search_batch(queries, 10, 40, num_threads=threads)
            built[(force_scalar, threads)] = (len(index), answers(index, queries), ids.tolist())
    first = built[(False, 1)]
    assert all(b == first for b in built.values())
    assert first[1] == first[2]


def test_batched_graph_is_not_the_row_by_row_one_but_as_good(rows):
    queries = make_blobs(100, 16, 20, seed=8)
    row_by_row, batched = HnswCPU(8, 40, 11), HnswCPU(8, 40, 11)
    row_by_row.create(rows)
    batched.create(rows, num_threads=2)
    assert len(batched) == len(row_by_row) == len(rows)
    # num_threads=None is the row-by-row build itself.
    same = HnswCPU(8, 40, 11)
    same.create(rows, num_threads=None)
    assert answers(same, queries) == answers(row_by_row, queries)
    assert answers(batched, queries, 10) != answers(row_by_row, queries, 10)
    hits = {"row": 0, "batched": 0}
    for q in queries:
        truth = set(brute_force(DistanceType.L2, rows, q, 10))
        hits["row"] += len(truth & set(row_by_row.search(q, 10, 20)))
        hits["batched"] += len(truth & set(batched.search(q, 10, 20)))
    assert hits["batched"] >= hits["row"] - 0.01 * 10 * len(queries)


def test_add_batch_appends_ids_from_size_onwards(rows):
    index = HnswCPU(8, 40, 2)
    index.add_batch(rows[:0])
    assert len(index) == 0 and index.dimension() == 0
    index.add_batch(rows[:300].astype(np.float64))
    assert (len(index), index.dimension()) == (300, 16)
    index.add(rows[300])
    index.add_batch(np.asfortranarray(rows[301:900]), num_threads=3)
    assert len(index) == 900
    for i in range(0, 900, 37):
        assert index.search(rows[i], 1, 50) == [i]
    # create with threads replaces the content, whatever its dimension was.
    index.create(rows[:50, :5], num_threads=1)
    assert (len(index), index.dimension()) == (50, 5)
    index.create(rows[:0], num_threads=1)
    assert (len(index), index.dimension()) == (0, 0)


def bad(data, row, column, value):
    data = data.copy()
    data[row, column] = value
    return data


@pytest.mark.parametrize("call, make, error, message", [
    ("add_batch", lambda r: r[0], ValueError, "data must be a 2D float32 array"),
    ("create", lambda r: r[None], ValueError, "data must be a 2D float32 array"),
    ("add_batch", lambda r: r[:, :15], ValueError, "embedding dimension does not match index"),
    ("add_batch", lambda r: r[:, :0], ValueError, "embedding dimension must be positive"),
    ("create", lambda r: r[:, :0], ValueError, "embedding dimension must be positive"),
    ("add_batch", lambda r: bad(r, -1, 3, np.nan), ValueError, "embedding must be finite"),
    ("create", lambda r: bad(r, -1, 15, np.inf), ValueError, "embedding must be finite"),
    ("create", lambda r: bad(r, 0, 0, -np.inf), ValueError, "embedding must be finite"),
])
@pytest.mark.parametrize("threads", [0, 2])
def test_refused_calls_change_nothing(rows, call, make, error, message, threads):
    queries = rows[:20]
    index = HnswCPU(8, 40, 4)
    index.create(rows[:200])
    twin = HnswCPU(8, 40, 4)
    twin.create(rows[:200])
    with pytest.raises(error) as info:
        if call == "create":
            index.create(make(rows[200:400]), num_threads=threads)
        else:
            index.add_batch(make(rows[200:400]), threads)
    assert str(info.value) == message
    assert (len(index), index.dimension()) == (200, 16)
    # The same answers now and, through the generator's position, after more rows.
    assert answers(index, queries) == answers(twin, queries)
    index.add_batch(rows[400:500])
    twin.add_batch(rows[400:500])
    assert answers(index, queries) == answers(twin, queries)


def test_thread_count_checks():
    index = HnswCPU()
    data = np.ones((3, 4), dtype=np.float32)
    for call in (lambda: index.add_batch(data, -1), lambda: index.create(data, num_threads=-3)):
        with pytest.raises(ValueError, match="^num_threads must not be negative$"):
            call()
    for call in (lambda: index.add_batch(data, 1.5), lambda: index.create(data, num_threads="2"),
                 lambda: index.create(data, 2)):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()
    assert len(index) == 0


def test_other_threads_see_the_index_before_or_after_a_batched_call():
    """A batched call holds the index for writing while it runs without the
    interpreter lock: searches, len and add from other threads wait for it, so
    each sees the index as it stood before the call or after it."""
    data = make_blobs(12000, 24, 30, seed=9)
    queries = data[::600]
    index = HnswCPU(12, 60, 3)
    index.create(data[:2000], num_threads=0)
    before = (len(index), answers(index, queries))
    after_index = HnswCPU(12, 60, 3)
    after_index.create(data[:2000], num_threads=0)
    after_index.add_batch(data[2000:], 2)
    after = (len(after_index), answers(after_index, queries))

    # Per reader, in order: "before" or "after" for each size and answer read
    # (None for anything that is neither).
    seen, errors = [[] for _ in range(3)], []
    started = threading.Event()
    done = threading.Event()

    def state(value, old, new):
        return "before" if value == old else "after" if value == new else None

    def reader(log):
        try:
            started.wait()
            while not done.is_set():
                log.append(state(len(index), before[0], after[0]))
                for q, old, new in zip(queries, before[1], after[1]):
                    log.append(state(index.search(q, 10, 40), old, new))
        except BaseException as e:
            errors.append(e)

    readers = [threading.Thread(target=reader, args=(log,)) for log in seen]
    for r in readers:
        r.start()
    started.set()
    time.sleep(0.05)  # the readers run on the old index first
    index.add_batch(data[2000:], 2)
    done.set()
    for r in readers:
        r.join()
    assert not errors
    assert (len(index), answers(index, queries)) == after
    # Every read saw a whole state, and once a reader saw the new one it never
    # saw the old one again.
    for log in seen:
        assert None not in log
        assert log == sorted(log, key=lambda s: s == "after")
    assert any("before" in log for log in seen) and any("after" in log for log in seen)


CHILD = textwrap.dedent("""
    import json, signal, sys, time
    sys.path.append({module_dir!r})
    import numpy as np
    import _lumetra

    n, d = 200_000, 32
    rows = np.random.default_rng(3).standard_normal((n, d)).astype(np.float32)
    extra = np.random.default_rng(4).standard_normal((20, d)).astype(np.float32)
    index = _lumetra.HnswCPU(16, 200, 5)
    index.create(rows[:300], num_threads=2)  # content the long build replaces
    print("ready", flush=True)
    interrupted_at = []
    signal.signal(signal.SIGINT, lambda *a: (interrupted_at.append(time.perf_counter()),
                                              signal.default_int_handler(*a)))
    try:
        index.create(rows, num_threads=2)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    latency = time.perf_counter() - interrupted_at[0] if interrupted_at else None
    kept = len(index)
    print("stopped", flush=True)

    # A batched build of the kept rows alone, from the same generator position.
    reference = _lumetra.HnswCPU(16, 200, 5)
    reference.create(rows[:300], num_threads=1)
    reference.create(rows[:kept], num_threads=3)
    for x in extra:
        index.add(x)
        reference.add(x)
    queries = list(rows[:kept:max(1, kept // 40)]) + list(extra)
    same = [index.search(q, 10, 50) for q in queries] == [reference.search(q, 10, 50) for q in queries]
    print(json.dumps(dict(outcome=outcome, kept=kept, n=n, same=same, latency=latency)))
""")


def test_ctrl_c_keeps_the_finished_batches():
    # A second of building: several batches (they start from one row and grow
    # with the index) under a sanitizer or without, and a small share of the
    # whole build on any of them, so the test takes the same few seconds on
    # every build.
    _, result = interrupt_child(CHILD, lambda: 1.0)
    assert result["outcome"] == "interrupted"
    assert 0 < result["kept"] < result["n"] // 2
    assert result["same"]
    print(f"KeyboardInterrupt {result['latency']:.3f} s after SIGINT, {result['kept']} rows kept")


MEMORY_CHILD = textwrap.dedent("""
    import json, resource, sys
    sys.path.append({module_dir!r})
    import numpy as np
    import _lumetra

    n, d = 300_000, 64
    rows = np.random.default_rng(1).standard_normal((n, d)).astype(np.float32)
    index = _lumetra.HnswCPU(8, 20, 3)
    index.create(rows[:2000], num_threads=1)

    def address_space():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize"):
                return int(line.split()[1]) * 1024

    # Room for the copy of the rows and part of the index's growth, not all of it.
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (150 << 20), resource.RLIM_INFINITY))
    try:
        index.add_batch(rows[2000:], {threads})
        outcome = "finished"
    except MemoryError:
        outcome = "MemoryError"
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    kept = len(index)
    reference = _lumetra.HnswCPU(8, 20, 3)
    reference.create(rows[:2000], num_threads=2)
    reference.add_batch(rows[2000:kept], 2)
    queries = rows[:kept:max(1, kept // 50)]
    same = [index.search(q, 5, 30) for q in queries] == [reference.search(q, 5, 30) for q in queries]
    extra = rows[kept:kept + 300]
    index.add_batch(extra, 1)
    reference.add_batch(extra, 3)
    same = same and [index.search(q, 5, 30) for q in extra] == [reference.search(q, 5, 30) for q in extra]
    print(json.dumps(dict(outcome=outcome, kept=kept, n=n, same=same)))
""")


@pytest.mark.parametrize("threads", [1, 4])
def test_memory_exhaustion_keeps_the_finished_batches(threads):
    script = child_script(MEMORY_CHILD, threads=threads)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    if "LD_PRELOAD" in os.environ:
        pytest.skip("an address-space limit and a sanitizer runtime do not mix")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert result["outcome"] == "MemoryError"
    assert 2000 < result["kept"] < result["n"]
    assert result["same"]
