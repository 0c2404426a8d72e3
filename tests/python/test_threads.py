"""Python threads against the module. Every call holds the interpreter lock
for its whole length, so calls on one index are serialised; these tests force
frequent thread switches and check that nothing is torn or lost."""

import sys
import threading

import numpy as np
import pytest

import _lumetra
from conftest import DistanceType, HnswCPU, make_blobs

THREADS = 8
DIM = 12


@pytest.fixture
def frequent_switches():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(target, count):
    barrier = threading.Barrier(count)
    errors = []

    def body(t):
        barrier.wait()
        try:
            target(t)
        except BaseException as e:  # reported to the main thread
            errors.append(e)

    threads = [threading.Thread(target=body, args=(t,)) for t in range(count)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors, errors


def test_threads_sharing_one_index(frequent_switches):
    rng = np.random.default_rng(7)
    per_thread = 120
    vectors = rng.standard_normal((THREADS, per_thread, DIM)).astype(np.float32)
    index = HnswCPU(M=8, ef_construction=40, seed=3)
    # Accepted adds take this lock only to record the order in which they
    # happened; searches and refused adds run between them freely.
    order_lock = threading.Lock()
    order = []
    results = [[] for _ in range(THREADS)]

    def work(t):
        # Another thread may add between any two calls here, so every check
        # below holds under any interleaving: the count only grows, and it
        # covers at least the first vector and this thread's own adds.
        seen = own = 0
        for i, v in enumerate(vectors[t]):
            if i % 5 == 0:
                bad = v.copy()
                bad[i % DIM] = np.nan
                with pytest.raises(ValueError, match="^embedding must be finite$"):
                    index.add(bad)
            elif i % 5 == 1:
                with pytest.raises(ValueError, match="^embedding dimension does not match index$"):
                    index.add(v[:-1])
            else:
                with order_lock:
                    index.add(v)
                    order.append(v)
                own += 1
            results[t].append(index.search(vectors[(t + 1) % THREADS][i], 10, 20))
            count = len(index)
            assert seen <= count <= index.size()
            assert count >= 1 + own
            seen = count

    # The first vector fixes the dimension before the race starts.
    order.append(np.zeros(DIM, dtype=np.float32))
    index.add(order[0])
    run_threads(work, THREADS)

    n = len(index)
    assert n == len(order) == 1 + THREADS * per_thread * 3 // 5
    for per in results:
        for r in per:
            assert 1 <= len(r) <= 10 and len(set(r)) == len(r)
            assert all(0 <= i < n for i in r)
    # The shared index is exactly the one a single thread builds from the same
    # accepted adds in the same order: refused calls and searches left nothing.
    alone = HnswCPU(M=8, ef_construction=40, seed=3)
    for v in order:
        alone.add(v)
    queries = vectors.reshape(-1, DIM)[::3]
    assert [index.search(q, 10, 20) for q in queries] == [alone.search(q, 10, 20) for q in queries]


@pytest.mark.parametrize("metric", list(DistanceType))
def test_separate_indexes_in_threads_answer_as_alone(metric, frequent_switches):
    data = make_blobs(400, DIM, 8, seed=11)
    queries = make_blobs(40, DIM, 8, seed=12)

    def build_and_ask(seed):
        index = HnswCPU(M=6, ef_construction=30, seed=seed, distance_type=metric)
        index.create(data[:200])
        for row in data[200:]:
            index.add(row)
        return [index.search(q, 10, 15) for q in queries]

    alone = [build_and_ask(seed) for seed in range(THREADS)]
    together = [None] * THREADS

    def work(t):
        together[t] = build_and_ask(t)

    run_threads(work, THREADS)
    assert together == alone


# Searches of every kind: plain, one filter for the batch, exact, and a
# filter per query (some without).
SEARCH_KINDS = {
    "plain": lambda: {},
    "filter": lambda: {"filter": _lumetra.IdSet(range(0, 400, 2))},
    "exact": lambda: {"exact": True},
    "per_query": lambda: {"filter": [None if r % 4 == 0 else list(range(r, 400, 3)) for r in range(16)]},
}


@pytest.mark.parametrize("kind", list(SEARCH_KINDS))
def test_batch_searches_beside_writers_see_whole_states(frequent_switches, kind):
    """Readers (search_batch on several threads, search) and one writer (add,
    create, remove, update and compact) share an index. The writer's calls run in a fixed order, so
    the index passes through a known list of states; every answer must be the
    answer of one of them, every batch all of one, and states only advance."""
    options = SEARCH_KINDS[kind]()
    per_query = options.get("filter") if isinstance(options.get("filter"), list) else None

    def single(row):
        return dict(options, filter=per_query[row]) if per_query is not None else options

    rng = np.random.default_rng(21)
    first, second = rng.standard_normal((2, 150, DIM)).astype(np.float32)
    added = rng.standard_normal((24, DIM)).astype(np.float32)
    queries = rng.standard_normal((16, DIM)).astype(np.float32)
    writes = [("create", first)] + [("add", x) for x in added[:8]] + [("remove", [3, 7, 150])] + \
             [("update", ([10, 11], added[8:10]))] + [("add", x) for x in added[10:12]] + [("compact", None)] + \
             [("create", second)] + [("add", x) for x in added[12:]]
    k, ef = 8, 16

    def apply(index, op, arg):
        # The batch writers release the interpreter lock while they work.
        if op == "update":
            index.update(*arg, num_threads=2)
        elif op == "compact":
            index.compact(num_threads=2)
        else:
            getattr(index, op)(arg)

    # The states a serial run passes through, and their answers.
    serial = HnswCPU(M=6, ef_construction=30, seed=9)
    states = []
    for op, arg in writes:
        apply(serial, op, arg)
        states.append(serial.search_batch(queries, k, ef, 1, **options))
    singles = [[list(ids[ids >= 0]) for ids in s[0]] for s in states]

    def state_of_batch(answer):
        ids, dists = answer
        return [j for j, (i, d) in enumerate(states) if np.array_equal(i, ids) and np.array_equal(d, dists)]

    index = HnswCPU(M=6, ef_construction=30, seed=9)
    apply(index, *writes[0])
    done = threading.Event()
    seen = [[] for _ in range(THREADS)]

    def work(t):
        if t == 0:
            for op, arg in writes[1:]:
                apply(index, op, arg)
            done.set()
            return
        last = 0
        while not done.is_set() or not seen[t]:
            if t % 3 == 0:
                row = len(seen[t]) % len(queries)
                found = index.search(queries[row], k, ef, **single(row))
                matches = [j for j in range(len(states)) if singles[j][row] == found]
            else:
                matches = state_of_batch(index.search_batch(queries, k, ef, num_threads=1 + t % 3, **options))
            # Some state at or after the last one this thread saw.
            later = [j for j in matches if j >= last]
            assert later, (t, last, matches)
            last = later[0]
            seen[t].append(last)

    run_threads(work, THREADS)
    assert len(index) == len(serial) and all(seen[1:])
    final = index.search_batch(queries, k, ef, 0, **options)
    assert np.array_equal(final[0], states[-1][0]) and np.array_equal(final[1], states[-1][1])
