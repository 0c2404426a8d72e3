"""Shared data and the plain reference the index is checked against.

The reference reproduces the index's arithmetic exactly: every component is
widened to double and each sum runs element by element in index order, so the
ranking values below are bit-identical to the ones the index sorts by. That
lets the tests compare orders exactly, ties included, instead of with a
tolerance.

It also starts the child processes the Ctrl-C and memory tests run their
index in, so that a real signal or limit reaches only the child.
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _lumetra

DistanceType = _lumetra.DistanceType
HnswCPU = _lumetra.HnswCPU


def ranking_values(metric, rows, query):
    """Ranking value of every row against query: smaller ranks nearer.

    L2 is the squared distance; INNER_PRODUCT and COSINE are the negated
    similarity, so the most similar row ranks first.
    """
    rows = np.asarray(rows, dtype=np.float32).astype(np.float64)
    query = np.asarray(query, dtype=np.float32).astype(np.float64)
    if metric == DistanceType.L2:
        acc = np.zeros(len(rows))
        for j in range(rows.shape[1]):
            diff = rows[:, j] - query[j]
            acc = acc + diff * diff
        return acc
    dot = np.zeros(len(rows))
    na = np.zeros(len(rows))
    nb = 0.0
    for j in range(rows.shape[1]):
        dot = dot + rows[:, j] * query[j]
        na = na + rows[:, j] * rows[:, j]
        nb = nb + query[j] * query[j]
    if metric == DistanceType.INNER_PRODUCT:
        return -dot
    # A zero vector on either side has cosine 0, not NaN.
    with np.errstate(invalid="ignore", divide="ignore"):
        cos = dot / (np.sqrt(na) * np.sqrt(nb))
    cos[(na == 0.0) | (nb == 0.0)] = 0.0
    return -cos


def brute_force(metric, rows, query, k):
    """Ids of the k truly nearest rows, ties to the smaller id."""
    values = ranking_values(metric, rows, query)
    return np.lexsort((np.arange(len(values)), values))[:k].tolist()


def is_ranked(metric, rows, query, result):
    """True when result is strictly ascending in (ranking value, id)."""
    values = ranking_values(metric, rows, query)
    keys = [(values[i], i) for i in result]
    return all(a < b for a, b in zip(keys, keys[1:]))


def make_blobs(n, d, centres, seed, spread=4.0):
    """n points in d dimensions around `centres` Gaussian centres, float32."""
    rng = np.random.default_rng(seed)
    c = rng.standard_normal((centres, d)) * spread
    return (c[rng.integers(0, centres, n)] + rng.standard_normal((n, d))).astype(np.float32)


@pytest.fixture(scope="session")
def blobs():
    """3000 clustered stored vectors and 200 queries drawn from the same clusters."""
    rng = np.random.default_rng(20240611)
    d, centres = 32, 30
    c = rng.standard_normal((centres, d)) * 4.0
    data = (c[rng.integers(0, centres, 3000)] + rng.standard_normal((3000, d))).astype(np.float32)
    queries = (c[rng.integers(0, centres, 200)] + rng.standard_normal((200, d))).astype(np.float32)
    return data, queries


@pytest.fixture(scope="session")
def blob_index(blobs):
    """Index over the blobs per (metric, force_scalar, insertion rule), built once per session."""
    data, _ = blobs
    cache = {}

    def get(metric, force_scalar=False, insertion="free_slot"):
        key = (metric, force_scalar, insertion)
        if key not in cache:
            index = HnswCPU(16, 100, 7, metric, force_scalar, insertion=insertion)
            index.create(data)
            cache[key] = index
        return cache[key]

    return get


# Put into child scripts as {batch_lasting}. A batch that must still be
# running when something happens is sized from a measured call, not from a
# guess at the machine's speed: an instrumented build runs several times
# slower, a loaded machine slower still, and a fixed size would take seconds
# on one and many minutes on another.
BATCH_LASTING = '''
def batch_lasting(seconds, search, rows):
    """Queries, cycling through rows, on which search (a batch call) runs for
    about `seconds`; with them m and search(rows[:m]). A prefix of m rows grows
    fourfold until one call on it takes 0.2 s (or it is all rows), and that
    call's time sets the number of copies of the prefix."""
    import math, time
    m = min(50, len(rows))
    while True:
        start = time.perf_counter()
        answer = search(rows[:m])
        took = time.perf_counter() - start
        if took >= 0.2 or m == len(rows):
            break
        m = min(len(rows), 4 * m)
    return np.tile(rows[:m], (math.ceil(seconds / took), 1)), m, answer
'''


def child_script(template, **fields):
    """template, a script for a child interpreter, with {module_dir} (where
    this session's _lumetra was imported from, so the child tests the same
    build), {batch_lasting} (the function above; the child imports numpy as
    np) and the given fields filled in."""
    return template.format(module_dir=os.path.dirname(_lumetra.__file__), batch_lasting=BATCH_LASTING,
                           **fields)


def interrupt_child(template, delay, timeout=300, **fields):
    """Runs child_script(template, **fields) in a child process and sends it a
    real SIGINT, as from a terminal, delay(*words) seconds after it printed
    the line "ready" followed by those words.

    The child prints "stopped" once the interrupted call has returned, then
    one line of JSON. Returns the seconds from the signal to "stopped" and the
    decoded JSON. A child still running after timeout seconds in all is
    killed, so a signal that goes unanswered fails the test instead of
    hanging it.
    """
    # A shell starts a background job with SIGINT ignored, and an interpreter
    # that starts so keeps ignoring it: the child takes Python's own handler
    # back first, or a suite run in the background would wait out the timeout.
    script = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n" + \
        child_script(template, **fields)
    child = subprocess.Popen([sys.executable, "-c", script],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(timeout, child.kill)
    watchdog.start()
    try:
        ready = child.stdout.readline().split()
        assert ready and ready[0] == "ready", child.stderr.read()
        time.sleep(delay(*ready[1:]))
        child.send_signal(signal.SIGINT)
        sent = time.perf_counter()
        stopped = child.stdout.readline().strip()
        answered = time.perf_counter() - sent
        out, err = child.communicate()
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert stopped == "stopped", (stopped, err)
    return answered, json.loads(out)


def local_client(workers, threads_per_worker):
    """Yields a Client of a LocalCluster of worker processes on 127.0.0.1 (plain
    TCP, no dashboard), closed afterwards: the body of the sharded tests'
    module-wide cluster fixtures."""
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=threads_per_worker, processes=True,
                                       host="127.0.0.1", dashboard_address=None,
                                       scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
    c = distributed.Client(cluster, set_as_default=False, direct_to_workers=True)
    yield c
    cluster.close()
    c.close()
