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

from conftest import interrupt_child

CHILD = textwrap.dedent("""
    import json, sys, time
    sys.path.append({module_dir!r})
    import numpy as np
    import _lumetra

    n, d = 100_000, 32
    rows = np.random.default_rng(3).standard_normal((n, d)).astype(np.float32)
    extra = np.random.default_rng(4).standard_normal((20, d)).astype(np.float32)
    index = _lumetra.HnswCPU(16, 200, 5)
    start = time.perf_counter()
    index.create(rows[:1000])  # content the long build replaces, and a measure of speed
    print("ready", time.perf_counter() - start, flush=True)
    try:
        index.create(rows)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    kept = len(index)
    print("stopped", flush=True)

    # A build of the kept rows alone, from the same generator position.
    reference = _lumetra.HnswCPU(16, 200, 5)
    reference.create(rows[:1000])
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
    # Long enough for a few thousand rows at the speed the child measured, a
    # small share of the 100,000 the build would take.
    _, result = interrupt_child(CHILD, lambda took: max(0.3, 3 * float(took)))
    assert result["outcome"] == "interrupted"
    # Stopped during the build, not after it: well short of all rows, and
    # past the first few hundred.
    assert 0 < result["kept"] < result["n"] // 2
    assert result["dimension"] == 32
    assert result["same"] and result["found"]


BATCH_CHILD = textwrap.dedent("""
    import json, os, sys, time
    sys.path.append({module_dir!r})
    import numpy as np
    import _lumetra

    rows = np.random.default_rng(5).standard_normal((4000, 32)).astype(np.float32)
    index = _lumetra.HnswCPU(12, 60, 5)
    index.create(rows)
    sample = rows[:50]
    before = index.search_batch(sample, 10, 50, 2)
    threads = len(os.listdir("/proc/self/task"))
    # Minutes of work at ef_search 400 on two threads.
    queries = np.tile(rows, (100, 1))
    print("ready", flush=True)
    start = time.perf_counter()
    try:
        index.search_batch(queries, 10, 400, 2)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    took = time.perf_counter() - start
    print("stopped", flush=True)
    after = index.search_batch(sample, 10, 50, 2)
    same = bool(np.array_equal(before[0], after[0]) and np.array_equal(before[1], after[1]))
    print(json.dumps(dict(outcome=outcome, took=took, same=same, size=len(index),
                          threads=len(os.listdir("/proc/self/task")) - threads)))
""")


def test_ctrl_c_stops_a_long_search_batch_and_its_threads():
    answered, result = interrupt_child(BATCH_CHILD, lambda: 0.5)
    assert result["outcome"] == "interrupted"
    # A bound far above the poll interval and far below the batch's length,
    # so a signal seen only at the end fails however loaded the machine is.
    assert answered < 10 and result["took"] < 30, (answered, result)
    assert result["same"] and result["size"] == 4000
    # Every worker thread has ended.
    assert result["threads"] == 0


WAITING_CHILD = textwrap.dedent("""
    import json, sys, threading, time
    sys.path.append({module_dir!r})
    import numpy as np
    import _lumetra

    rows = np.random.default_rng(6).standard_normal((3000, 32)).astype(np.float32)
    index = _lumetra.HnswCPU(12, 60, 5)
    index.create(rows)
    queries = np.tile(rows, (15, 1))
    start = time.perf_counter()
    alone = index.search_batch(queries[:3000], 10, 300, 1)[0]
    # About ten seconds of batch on one thread.
    queries = np.tile(queries, (max(1, int(10 / 15 / (time.perf_counter() - start))), 1))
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
                          first=bool((batch["ids"][:3000] == alone).all()))))
""")


def test_ctrl_c_reaches_a_writer_waiting_behind_a_batch():
    answered, result = interrupt_child(WAITING_CHILD, lambda: 0.3)
    assert result["outcome"] == "interrupted"
    assert result["size"] == 3000 and result["first"]
    # Answered while the batch still ran, not once it ended.
    assert answered < result["took"] / 2, (answered, result)
