"""Ctrl-C during a long bulk build or batch search. The build answers it between rows with the
KeyboardInterrupt the signal handler raised, and keeps the rows before it as
a complete graph, exactly as a build of only those rows would have made it.

The build runs in a child process that gets a real SIGINT, as from a
terminal: the interpreter lock stays held during the build, so no thread of
the same process could send it, and an interrupt that arrived late would end
this test session instead of the build.

A batch search answers it within a poll interval with the KeyboardInterrupt,
its worker threads ended and the index as it was; so does a writer waiting
for another thread's batch, which goes on undisturbed."""

import textwrap

import pytest

from conftest import interrupt_child

CHILD = textwrap.dedent("""
    import json, sys
    sys.path.append({module_dir!r})
    import numpy as np
    import _lumetra

    n, d = 100_000, 32
    rows = np.random.default_rng(3).standard_normal((n, d)).astype(np.float32)
    extra = np.random.default_rng(4).standard_normal((20, d)).astype(np.float32)
    index = _lumetra.HnswCPU(16, 200, 5)
    index.create(rows[:300])  # content the long build replaces
    print("ready", flush=True)
    try:
        index.create(rows)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    kept = len(index)
    print("stopped", flush=True)

    # A build of the kept rows alone, from the same generator position.
    reference = _lumetra.HnswCPU(16, 200, 5)
    reference.create(rows[:300])
    reference.create(rows[:kept])
    # Both go on alike: the same generator position, the same graph.
    for x in extra:
        index.add(x)
        reference.add(x)
    queries = list(rows[:kept:max(1, kept // 40)]) + list(extra)
    same = [index.search(q, 10, 50) for q in queries] == [reference.search(q, 10, 50) for q in queries]
    found = [index.search(rows[i], 1)[0] for i in range(0, kept, max(1, kept // 20))]
    print(json.dumps(dict(outcome=outcome, kept=kept, n=n, same=same, dimension=index.dimension(),
                          found=found == list(range(0, kept, max(1, kept // 20))))))
""")


def test_ctrl_c_stops_a_long_create_and_keeps_the_rows_before():
    # A second of building: hundreds of rows under a sanitizer, thousands
    # without, and a small share of the 100,000 the build would take on any
    # of them. The reference build of the kept rows takes about as long, so
    # the test takes the same few seconds on every build.
    _, result = interrupt_child(CHILD, lambda: 1.0)
    assert result["outcome"] == "interrupted"
    # Stopped during the build, not after it or before its first row: well
    # short of all rows, and some kept.
    assert 0 < result["kept"] < result["n"] // 2
    assert result["dimension"] == 32
    assert result["same"] and result["found"]


BATCH_CHILD = textwrap.dedent("""
    import json, os, sys, threading, time
    sys.path.append({module_dir!r})
    import numpy as np
    import _lumetra

    rows = np.random.default_rng(5).standard_normal((4000, 32)).astype(np.float32)
    index = _lumetra.HnswCPU(12, 60, 5)
    index.create(rows)

    def busy_threads():
        # Threads of this process, other than this one, that are running
        # (state R), given time to settle: a worker finishes the query it is
        # on before it goes idle.
        me = str(threading.get_native_id())
        deadline = time.monotonic() + 10
        while True:
            busy = []
            for tid in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{{tid}}/stat") as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                except OSError:
                    continue  # ended meanwhile
                if tid != me and state == "R":
                    busy.append(tid)
            if not busy or time.monotonic() > deadline:
                return len(busy)
            time.sleep(0.01)

    # The search's options for a batch of queries q.
    options = lambda q: {options}  # noqa: E731
    sample = rows[:50]
    before = index.search_batch(sample, 10, 50, 2)
    # The batch calls' threads, started by the first one and kept for the rest.
    threads = set(os.listdir("/proc/self/task"))
    {batch_lasting}
    # Two minutes of work at ef_search 400 on two threads, at the speed measured.
    queries, _, _ = batch_lasting(120, lambda q: index.search_batch(q, 10, 400, 2, **options(q)), rows)
    print("ready", flush=True)
    start = time.perf_counter()
    try:
        index.search_batch(queries, 10, 400, 2, **options(queries))
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    took = time.perf_counter() - start
    print("stopped", flush=True)
    after = index.search_batch(sample, 10, 50, 2)
    same = bool(np.array_equal(before[0], after[0]) and np.array_equal(before[1], after[1]))
    print(json.dumps(dict(outcome=outcome, took=took, same=same, size=len(index), busy=busy_threads(),
                          threads_kept=set(os.listdir("/proc/self/task")) == threads)))
""")


@pytest.mark.parametrize("options", ["{}", "dict(exact=True)", "dict(filter=_lumetra.IdSet(range(0, 4000, 3)))",
                                     "dict(filter=[list(range(i % 7, 4000, 5)) for i in range(len(q))])"],
                         ids=["plain", "exact", "filter", "per_query"])
def test_ctrl_c_stops_a_long_search_batch_and_its_threads(options):
    answered, result = interrupt_child(BATCH_CHILD, lambda: 0.5, options=options)
    assert result["outcome"] == "interrupted"
    # A bound far above the poll interval and far below the batch's length,
    # so a signal seen only at the end fails however loaded the machine is.
    assert answered < 10 and result["took"] < 30, (answered, result)
    assert result["same"] and result["size"] == 4000
    # The workers stopped working: none runs on, and the call neither left
    # threads behind nor lost the pool's (the same ones serve the next call).
    assert result["busy"] == 0
    assert result["threads_kept"]


WAITING_CHILD = textwrap.dedent("""
    import json, sys, threading, time
    sys.path.append({module_dir!r})
    import numpy as np
    import _lumetra

    rows = np.random.default_rng(6).standard_normal((3000, 32)).astype(np.float32)
    index = _lumetra.HnswCPU(12, 60, 5)
    index.create(rows)
    {batch_lasting}
    # About five seconds of batch on one thread, at the speed measured: the
    # signal comes 0.6 s after it started.
    queries, m, alone = batch_lasting(5, lambda q: index.search_batch(q, 10, 300, 1), rows)
    alone = alone[0]
    batch = {{}}

    def long_batch():
        t = time.perf_counter()
        batch["ids"] = index.search_batch(queries, 10, 300, 1)[0]
        batch["took"] = time.perf_counter() - t

    worker = threading.Thread(target=long_batch)
    worker.start()
    time.sleep(0.3)
    print("ready", flush=True)
    try:
        index.add(rows[0] + 1)  # waits for the batch, which holds the index for reading
        outcome = "added"
    except KeyboardInterrupt:
        outcome = "interrupted"
    print("stopped", flush=True)
    worker.join()
    # The batch was not disturbed, and the refused add left nothing.
    size = len(index)
    index.add(rows[0] + 1)
    print(json.dumps(dict(outcome=outcome, size=size, took=batch["took"],
                          first=bool((batch["ids"][:m] == alone).all()))))
""")


def test_ctrl_c_reaches_a_writer_waiting_behind_a_batch():
    answered, result = interrupt_child(WAITING_CHILD, lambda: 0.3)
    assert result["outcome"] == "interrupted"
    assert result["size"] == 3000 and result["first"]
    # Answered while the batch still ran, not once it ended.
    assert answered < result["took"] / 2, (answered, result)


COMPACT_CHILD = textwrap.dedent("""
    import hashlib, json, sys, time
    sys.path.append({module_dir!r})
    import numpy as np
    import _lumetra

    rows = np.random.default_rng(6).standard_normal((50_000, 32)).astype(np.float32)
    index = _lumetra.HnswCPU(16, 100, 5)
    start = time.perf_counter()
    index.create(rows, num_threads=0)
    built = time.perf_counter() - start
    index.remove(np.arange(0, len(rows), 2))
    before = hashlib.sha256(index.__getstate__()).hexdigest()
    # Relinking half the graph on two threads takes about half as long as
    # the build took on every core: the signal comes a tenth of that in, while
    # the worker threads relink (the threaded path's stop).
    print("ready", built, flush=True)
    try:
        index.compact(num_threads=2)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    print("stopped", flush=True)
    after = hashlib.sha256(index.__getstate__()).hexdigest()
    print(json.dumps(dict(outcome=outcome, same=before == after, size=len(index),
                          found=index.search(rows[1], 1) == [1])))
""")


def test_ctrl_c_stops_a_compaction_and_leaves_the_index_as_it_was():
    answered, result = interrupt_child(COMPACT_CHILD, lambda built: min(1.0, float(built) / 10))
    assert result["outcome"] == "interrupted"
    assert answered < 1.0
    assert result["same"] and result["size"] == 25_000 and result["found"]
