"""search_batch: the answers of a loop of search with their exact raw values,
for any thread count, and the same refusals, all before any search starts."""

import threading
import time

import numpy as np
import pytest

import _lumetra
from conftest import DistanceType, HnswCPU, make_blobs, ranking_values

METRICS = list(DistanceType)


def raw_values(metric, rows, query):
    """The metric's raw value of every row: squared L2, dot product or cosine."""
    values = ranking_values(metric, rows, query)
    return values if metric == DistanceType.L2 else -values


def worst(metric):
    return np.inf if metric == DistanceType.L2 else -np.inf


def expected_rows(index, metric, data, queries, k, ef):
    """Row by row what a loop of search gives, with the test's own distances."""
    ids = np.full((len(queries), k), -1, dtype=np.int64)
    dists = np.full((len(queries), k), worst(metric))
    for i, q in enumerate(queries):
        found = index.search(q, k, ef)
        ids[i, :len(found)] = found
        dists[i, :len(found)] = raw_values(metric, data, q)[found]
    return ids, dists


@pytest.mark.parametrize("force_scalar", [False, True])
@pytest.mark.parametrize("metric", METRICS)
def test_batch_is_a_loop_of_search_with_exact_distances(blobs, blob_index, metric, force_scalar):
    data, queries = blobs
    index = blob_index(metric, force_scalar)
    # ef_search below k leaves rows short of k answers: padded.
    for k, ef in [(10, 50), (20, 5)]:
        want_ids, want_dists = expected_rows(index, metric, data, queries, k, ef)
        # 10**6 threads is reduced to a few per core (and to the batch's size).
        for threads in [1, 2, 3, 0, 10**6]:
            # A batch smaller than the thread count too.
            for lo, hi in [(0, len(queries)), (7, 9)]:
                ids, dists = index.search_batch(queries[lo:hi], k, ef_search=ef, num_threads=threads)
                assert ids.dtype == np.int64 and dists.dtype == np.float64
                assert ids.shape == dists.shape == (hi - lo, k)
                np.testing.assert_array_equal(ids, want_ids[lo:hi])
                # Bit for bit, infinities of the padding included.
                assert np.array_equal(dists, want_dists[lo:hi]), (k, ef, threads)
    assert (want_ids[:, 5:] == -1).all() and (want_ids[:, :5] >= 0).all()


@pytest.mark.parametrize("metric", METRICS)
def test_small_and_empty_index_answer_at_most_len_columns(metric):
    queries = make_blobs(4, 6, 2, seed=1)
    empty = HnswCPU(distance_type=metric)
    ids, dists = empty.search_batch(queries, 3)
    assert ids.shape == dists.shape == (4, 0)
    # An empty index fixes no dimension: any row length is answered, with no columns.
    ids, _ = empty.search_batch(np.zeros((2, 9), np.float32), 2)
    assert ids.shape == (2, 0)
    index = HnswCPU(distance_type=metric)
    data = make_blobs(3, 6, 2, seed=2)
    index.create(data)
    # k beyond len(index): min(k, len(index)) columns, every one an answer.
    ids, dists = index.search_batch(queries, 5, num_threads=2)
    assert ids.shape == dists.shape == (4, 3)
    assert sorted(ids[0]) == [0, 1, 2]
    for i, q in enumerate(queries):
        assert np.array_equal(dists[i], raw_values(metric, data, q)[ids[i]])
    ids, dists = index.search_batch(np.zeros((0, 6), np.float32), 4)
    assert ids.shape == dists.shape == (0, 3)


def _with(rows, row, col, value):
    out = rows.copy()
    out[row, col] = value
    return out


QUERIES = make_blobs(5, 8, 2, seed=3)
REFUSED = [
    # (queries, keyword arguments, exception, message)
    (QUERIES[0], {}, ValueError, "queries must be a 2D float32 array"),
    (QUERIES[None], {}, ValueError, "queries must be a 2D float32 array"),
    (QUERIES[:, :7], {}, ValueError, "query dimension does not match index"),
    (np.zeros((3, 0), np.float32), {}, ValueError, "query dimension does not match index"),
    # A bad value in the last row refuses the whole batch before it starts.
    (_with(QUERIES, 4, 7, np.nan), {}, ValueError, "query must be finite"),
    (_with(QUERIES, 2, 0, -np.inf), {}, ValueError, "query must be finite"),
    (QUERIES, {"k": 0}, ValueError, "k must be positive"),
    (QUERIES, {"ef_search": 0}, ValueError, "ef_search must be positive"),
    (QUERIES, {"num_threads": -1}, ValueError, "num_threads must not be negative"),
    # The arguments are checked before the rows.
    (QUERIES[:, :7], {"k": -3}, ValueError, "k must be positive"),
    (_with(QUERIES, 0, 0, np.nan), {"num_threads": -2}, ValueError, "num_threads must not be negative"),
]


@pytest.mark.parametrize("queries, kwargs, error, message", REFUSED)
def test_refused_batches_leave_the_index_unchanged(queries, kwargs, error, message):
    data = make_blobs(300, 8, 4, seed=4)
    index = HnswCPU(M=6, ef_construction=30)
    index.create(data)
    before = index.search_batch(QUERIES, 5, num_threads=2)
    args = {"k": 5, **kwargs}
    with pytest.raises(error, match=f"^{message}$"):
        index.search_batch(queries, args.pop("k"), **args)
    assert len(index) == 300 and index.dimension() == 8
    after = index.search_batch(QUERIES, 5, num_threads=2)
    assert np.array_equal(before[0], after[0]) and np.array_equal(before[1], after[1])
    # The index goes on exactly as an untouched one.
    twin = HnswCPU(M=6, ef_construction=30)
    twin.create(data)
    extra = make_blobs(20, 8, 4, seed=5)
    for x in extra:
        index.add(x)
        twin.add(x)
    assert [index.search(q, 5) for q in extra] == [twin.search(q, 5) for q in extra]


@pytest.mark.parametrize("removed", [0, 4])
@pytest.mark.parametrize("k", [1, 9, 10, 11, 1000])
def test_columns_are_k_or_the_vectors_present(k, removed):
    data = make_blobs(10, 6, 2, seed=6)
    queries = make_blobs(5, 6, 2, seed=7)
    index = HnswCPU(M=4, ef_construction=20)
    index.create(data)
    index.remove(list(range(0, 2 * removed, 2)))
    present = 10 - removed
    assert len(index) == present
    for threads in (1, 3):
        for options in ({}, {"exact": True}, {"filter": list(range(10))}):
            ids, dists = index.search_batch(queries, k, num_threads=threads, **options)
            assert ids.shape == dists.shape == (5, min(k, present)), (k, options)
            for i, q in enumerate(queries):
                # Every column an answer once k reaches len(index): the index is small.
                found = index.search(q, k)
                assert list(ids[i, :len(found)]) == found
                assert (ids[i, len(found):] == -1).all()
                assert not set(ids[i]) & set(range(0, 2 * removed, 2))


def _misaligned(a):
    """A copy of a (any layout) whose data starts one byte past an aligned address."""
    out = np.zeros(a.nbytes + 1, dtype=np.uint8)[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


_Q64 = np.random.default_rng(8).standard_normal((700, 32)) * 3.0
_Q64[::7, 3] *= 1e-6      # float16 subnormals
_Q64[1::5, 5] = 2.0 ** 25 + 1.0 - np.arange(len(_Q64[1::5]))  # values float32 rounds
_Q32 = _Q64.astype(np.float32)
_WIDE32 = np.repeat(_Q32, 2, axis=1)   # every other column is _Q32
LAYOUTS = {
    "float64": lambda: _Q64,
    "float64 Fortran": lambda: np.asfortranarray(_Q64),
    "float16": lambda: np.clip(_Q64, -1000, 1000).astype(np.float16),
    "int64": lambda: (_Q64 * 1000).astype(np.int64),
    "int8": lambda: np.clip(_Q64 * 30, -128, 127).astype(np.int8),
    "uint16": lambda: np.clip(np.abs(_Q64 * 100), 0, 65535).astype(np.uint16),
    "uint64": lambda: np.abs(_Q64 * 1e4).astype(np.uint64),
    "bool": lambda: _Q64 > 0,
    "float32 Fortran": lambda: np.asfortranarray(_Q32),
    "float32 every other column": lambda: _WIDE32[:, ::2],
    "float32 every third row": lambda: np.repeat(_Q32, 3, axis=0)[::3],
    "float32 rows reversed": lambda: _Q32[::-1],
    "float32 columns reversed": lambda: _Q32[:, ::-1],
    "float32 one row broadcast": lambda: np.broadcast_to(_Q32[3], _Q32.shape),
    "float32 misaligned": lambda: _misaligned(_Q32),
    "float64 misaligned": lambda: _misaligned(_Q64),
    "float32 misaligned every other column": lambda: _misaligned(_WIDE32)[:, ::2],
    "float64 misaligned Fortran": lambda: np.asfortranarray(_misaligned(_Q64)),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_any_dtype_and_layout_answers_as_its_float32_copy(blob_index, layout):
    index = blob_index(DistanceType.L2)
    queries = LAYOUTS[layout]()
    reference = np.ascontiguousarray(queries, dtype=np.float32)
    allowed = _lumetra.IdSet(range(0, 3000, 3))
    # The walk; the scans of the exact search and of a shared filter, in
    # tiles of rows (700 rows on 2 threads: three tiles each).
    for options in ({}, {"exact": True}, {"filter": allowed}, {"filter": [allowed, None] * 350}):
        for threads in (1, 2):
            got = index.search_batch(queries, 7, 40, threads, **options)
            want = index.search_batch(reference, 7, 40, threads, **options)
            assert np.array_equal(got[0], want[0]), (layout, options, threads)
            assert np.array_equal(got[1], want[1]), (layout, options, threads)


REFUSED_LAYOUTS = [
    # (queries, exception, message): refusals of converted arrays, as of float32 ones.
    (_Q64[0], ValueError, "queries must be a 2D float32 array"),
    (_Q64[None], ValueError, "queries must be a 2D float32 array"),
    (np.zeros((2, 3, 4), np.int32), ValueError, "queries must be a 2D float32 array"),
    (_Q64[:, :31], ValueError, "query dimension does not match index"),
    (_with(_Q64, 699, 31, np.nan), ValueError, "query must be finite"),
    (_with(_Q64, 3, 0, 1e300), ValueError, "query must be finite"),   # inf as float32
    (np.asfortranarray(_with(_Q64, 9, 9, -np.inf)), ValueError, "query must be finite"),
    (np.clip(_with(_Q64, 5, 5, np.nan), -1000, 1000).astype(np.float16), ValueError, "query must be finite"),
    (_Q64.astype(np.complex128), TypeError, None),
    (_Q64.astype(object), TypeError, None),
    (memoryview(_Q64), TypeError, None),
    ([[1.0] * 32], TypeError, None),
]


@pytest.mark.parametrize("queries, error, message", REFUSED_LAYOUTS,
                         ids=[f"refused{i}" for i in range(len(REFUSED_LAYOUTS))])
def test_converted_arrays_are_refused_as_before(blob_index, queries, error, message):
    index = blob_index(DistanceType.L2)
    with pytest.raises(error, match=None if message is None else f"^{message}$"):
        index.search_batch(queries, 5)


def test_rows_written_during_the_batch_are_answered_whole_or_refused(blob_index):
    """Another thread writes the caller's array while the searches read it in
    place: each row is searched as one whole row, and a row made non-finite
    after the checks is refused, never searched."""
    index = blob_index(DistanceType.L2)
    rng = np.random.default_rng(9)
    a = rng.standard_normal((600, 32)).astype(np.float32) * 3
    b = a.copy()
    b[:, 0] += 5.0    # each row has two versions, differing in one aligned float
    answers = {}
    for name, version in (("a", a), ("b", b)):
        answers[name] = index.search_batch(version, 5, 40, 1)
    live = a.copy()
    poisoned = 17
    stop = threading.Event()

    def write():
        flips = 0
        while not stop.is_set():
            live[:, 0] = b[:, 0] if flips % 2 else a[:, 0]
            # One row becomes non-finite and back, over and over.
            live[poisoned, 1] = np.nan if flips % 2 else a[poisoned, 1]
            flips += 1

    writer = threading.Thread(target=write)
    writer.start()
    refused = answered = 0
    deadline = time.monotonic() + 3.0
    try:
        while time.monotonic() < deadline or refused == 0 or answered == 0:
            try:
                ids, dists = index.search_batch(live, 5, 40, 3)
            except ValueError as e:
                assert str(e) == "query must be finite"
                refused += 1
                continue
            answered += 1
            for i in range(len(live)):
                row = (ids[i].tolist(), dists[i].tolist())
                versions = [(answers[v][0][i].tolist(), answers[v][1][i].tolist()) for v in "ab"]
                # Never a torn row, and row `poisoned` never with its NaN
                # (whose distances would be NaN).
                assert row in versions, i
            if time.monotonic() > deadline + 60:
                break
    finally:
        stop.set()
        writer.join()
    assert refused > 0 and answered > 0
