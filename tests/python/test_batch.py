"""search_batch: the answers of a loop of search with their exact raw values,
for any thread count, and the same refusals, all before any search starts."""

import numpy as np
import pytest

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
