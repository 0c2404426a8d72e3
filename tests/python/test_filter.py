"""Filtered and exact search on HnswCPU, checked against a plain model: a dict
of id -> vector and an exact scan of the qualifying ones (ties to the smaller
id), with the refusals and IdSet itself."""

import pickle

import numpy as np
import pytest

import _lumetra
from conftest import make_blobs, ranking_values

DistanceType = _lumetra.DistanceType
HnswCPU = _lumetra.HnswCPU
IdSet = _lumetra.IdSet
MSG = _lumetra._messages

N, DIM, CLUSTERS, K = 2000, 16, 20, 10
# Breadth of a filtered walk is max(ef_search, k); at ef_search 2 a set of
# more than a few hundred qualifying ids is walked rather than scanned.
WALK_EF = 2
EXHAUSTIVE_EF = 4000


class Corpus:
    """Clustered vectors under caller ids, some removed: the index and its model."""

    def __init__(self, ids_kind, metric=DistanceType.L2):
        rng = np.random.default_rng(5)
        centres = rng.standard_normal((CLUSTERS, DIM)) * 4.0
        self.labels = rng.integers(0, CLUSTERS, N)
        data = (centres[self.labels] + rng.standard_normal((N, DIM))).astype(np.float32)
        self.queries = (centres[rng.integers(0, CLUSTERS, 40)] + rng.standard_normal((40, DIM))).astype(np.float32)
        if ids_kind == "default":
            self.ids = np.arange(N, dtype=np.int64)
        else:
            # Sparse and out of node order: ties by id differ from ties by node.
            self.ids = rng.choice(10**12, N, replace=False).astype(np.int64)
        self.metric = metric
        self.index = HnswCPU(8, 100, 3, metric)
        self.index.create(data, ids=None if ids_kind == "default" else self.ids)
        removed = rng.choice(N, N // 20, replace=False)
        self.index.remove(self.ids[removed])
        keep = np.ones(N, bool)
        keep[removed] = False
        self.rows = {int(i): data[j] for j, i in enumerate(self.ids) if keep[j]}

    def nearest(self, query, allowed, k):
        """(ids, values) of the exact k nearest present rows whose ids are allowed."""
        ids = np.array(sorted(set(int(i) for i in allowed) & set(self.rows)), dtype=np.int64)
        if len(ids) == 0:
            return [], []
        values = ranking_values(self.metric, np.stack([self.rows[i] for i in ids]), query)
        order = np.lexsort((ids, values))[:k]
        return ids[order].tolist(), values[order].tolist()

    def raw(self, values):
        return [v if self.metric == DistanceType.L2 else -v for v in values]

    def filters(self):
        """(name, ids) of filters from a handful of ids to all, scattered and whole clusters."""
        rng = np.random.default_rng(9)
        ids = self.ids
        return [
            ("handful", rng.choice(ids, 5, replace=False)),
            ("one_percent", rng.choice(ids, N // 100, replace=False)),
            ("ten_percent", rng.choice(ids, N // 10, replace=False)),
            ("half", rng.choice(ids, N // 2, replace=False)),
            ("all", ids),
            ("one_cluster", ids[self.labels == 3]),
            ("third_of_clusters", ids[self.labels < CLUSTERS // 3]),
            # Ids the index never held, and repeats, are ignored.
            ("with_absent_ids", np.concatenate([rng.choice(ids, 50), rng.integers(10**13, 10**14, 50)])),
        ]


@pytest.fixture(scope="module", params=["default", "sparse"])
def corpus(request):
    return Corpus(request.param)


def answers_of(index, query, k, ef, **options):
    ids, dist = index.search_batch(query[None, :], k, ef, 1, **options)
    keep = ids[0] >= 0
    return ids[0][keep].tolist(), dist[0][keep].tolist()


@pytest.mark.parametrize("use_idset", [False, True])
def test_exact_and_exhaustive_answers_equal_the_model(corpus, use_idset):
    for name, allowed in corpus.filters():
        filt = IdSet(allowed) if use_idset else allowed
        for q in corpus.queries[:10]:
            want_ids, want_values = corpus.nearest(q, allowed, K)
            for ef, exact in ((50, True), (EXHAUSTIVE_EF, False)):
                got = answers_of(corpus.index, q, K, ef, filter=filt, exact=exact)
                assert got == (want_ids, corpus.raw(want_values)), (name, ef, exact)
                assert corpus.index.search(q, K, ef, filter=filt, exact=exact) == want_ids, (name, ef, exact)


def test_walked_answers_qualify_with_exact_distances(corpus):
    recalls = []
    for name, allowed in corpus.filters():
        allowed_set = set(int(i) for i in allowed)
        for q in corpus.queries:
            want_ids, _ = corpus.nearest(q, allowed, K)
            ids, dist = answers_of(corpus.index, q, K, WALK_EF, filter=allowed)
            assert set(ids) <= allowed_set & set(corpus.rows), name
            # k answers whenever k qualify, whatever ef_search is.
            assert len(ids) == len(want_ids), name
            values = ranking_values(corpus.metric, np.stack([corpus.rows[i] for i in ids]), q).tolist()
            assert dist == corpus.raw(values), name
            keys = list(zip(values, ids))
            assert keys == sorted(keys), name
            recalls.append(len(set(ids) & set(want_ids)) / max(1, len(want_ids)))
    # A walk that only avoided excluded ids (answering arbitrary qualifying
    # ones) would score far lower.
    assert np.mean(recalls) > 0.9


def test_batch_filters_equal_one_search_each():
    corpus = Corpus("sparse")
    filters = corpus.filters()
    queries = corpus.queries[: 3 * len(filters)]
    per_query = []
    for i in range(len(queries)):
        _, allowed = filters[i % len(filters)]
        per_query.append(None if i % 7 == 6 else (IdSet(allowed) if i % 2 else allowed))
    for ef in (WALK_EF, 50):
        single = [answers_of(corpus.index, q, K, ef, filter=f) for q, f in zip(queries, per_query)]
        for threads in (1, 8):
            ids, dist = corpus.index.search_batch(queries, K, ef, threads, filter=per_query)
            for i, (want_ids, want_dist) in enumerate(single):
                assert ids[i][: len(want_ids)].tolist() == want_ids
                assert dist[i][: len(want_ids)].tolist() == want_dist
                assert (ids[i][len(want_ids):] == -1).all()
        # One filter for the whole batch: the same for every thread count, and
        # each row what the query alone answers, or the exact answer (a batch
        # may scan a set that a single search walks: its scans share passes
        # over the rows).
        for _, allowed in filters:
            shared = IdSet(allowed)
            alone = [answers_of(corpus.index, q, K, ef, filter=shared) for q in queries]
            exact = [answers_of(corpus.index, q, K, ef, filter=shared, exact=True) for q in queries]
            first = None
            for threads in (1, 8):
                ids, dist = corpus.index.search_batch(queries, K, ef, threads, filter=shared)
                got = [(r[r >= 0].tolist(), d[r >= 0].tolist()) for r, d in zip(ids, dist)]
                assert all(g in (a, e) for g, a, e in zip(got, alone, exact))
                first = first or got
                assert got == first


def test_exact_search_over_everything_for_every_thread_count(corpus):
    queries = corpus.queries
    want = [corpus.nearest(q, corpus.rows, K) for q in queries]
    for threads in (1, 3, 8):
        ids, dist = corpus.index.search_batch(queries, K, 10, threads, exact=True)
        for i, (want_ids, want_values) in enumerate(want):
            assert ids[i].tolist() == want_ids
            assert dist[i].tolist() == corpus.raw(want_values)


@pytest.mark.parametrize("metric", list(DistanceType))
def test_equal_values_go_to_the_smaller_id(metric):
    # Forty distinct vectors, each stored under several ids scattered over
    # the node order: every answer is a run of ties.
    rng = np.random.default_rng(2)
    distinct = rng.standard_normal((40, 8)).astype(np.float32)
    data = distinct[rng.integers(0, 40, 600)]
    ids = rng.choice(10**9, 600, replace=False)
    index = HnswCPU(8, 50, 1, metric)
    index.create(data, ids=ids)
    rows = dict(zip(ids.tolist(), data))
    queries = rng.standard_normal((12, 8)).astype(np.float32)
    allowed = rng.choice(ids, 300, replace=False)
    for q in queries:
        for filt in (None, allowed):
            chosen = np.array(sorted(rows if filt is None else filt.tolist()), dtype=np.int64)
            values = ranking_values(metric, np.stack([rows[i] for i in chosen]), q)
            want = chosen[np.lexsort((chosen, values))][:25].tolist()
            assert index.search(q, 25, 10, filter=filt, exact=True) == want
            assert answers_of(index, q, 25, 10, filter=filt, exact=True)[0] == want


def test_filters_without_present_ids_answer_nothing(corpus):
    q = corpus.queries[0]
    removed = sorted(set(int(i) for i in corpus.ids) - set(corpus.rows))
    for filt in ([], np.array([], dtype=np.int64), IdSet(), removed, [10**15, 10**15 + 1]):
        for exact in (False, True):
            assert corpus.index.search(q, K, filter=filt, exact=exact) == []
            ids, dist = corpus.index.search_batch(corpus.queries[:3], K, filter=filt, exact=exact)
            assert (ids == -1).all() and np.isinf(dist).all()


def test_fewer_qualifying_than_k_pads_the_rows(corpus):
    allowed = list(corpus.rows)[:3]
    ids, dist = corpus.index.search_batch(corpus.queries[:4], K, filter=allowed)
    for row, d in zip(ids, dist):
        assert sorted(row[:3].tolist()) == sorted(allowed)
        assert (row[3:] == -1).all() and np.isinf(d[3:]).all()


def test_a_filter_on_an_empty_index():
    index = HnswCPU()
    assert index.search(np.zeros(3, np.float32), 5, filter=[1, 2], exact=True) == []
    ids, _ = index.search_batch(np.zeros((2, 3), np.float32), 5, filter=[[1], [2]])
    assert (ids == -1).all()


def test_the_unfiltered_calls_are_unchanged(blobs, blob_index):
    data, queries = blobs
    index = blob_index(DistanceType.L2)
    plain = index.search_batch(queries, 10, 50, 4)
    explicit = index.search_batch(queries, 10, 50, 4, filter=None, exact=False)
    assert all((a == b).all() for a, b in zip(plain, explicit))
    assert index.search(queries[0], 10) == index.search(queries[0], 10, filter=None)


FILTER_TYPE = MSG["filter_type"]
REFUSED_FILTERS = [
    ("text", "abc", TypeError, FILTER_TYPE),
    ("float", 1.5, TypeError, FILTER_TYPE),
    ("int", 7, TypeError, FILTER_TYPE),
    ("floats", [1.5, 2.0], TypeError, FILTER_TYPE),
    ("bools", [True, False], TypeError, FILTER_TYPE),
    ("dict", {1: 2}, TypeError, FILTER_TYPE),
    ("object", object(), TypeError, FILTER_TYPE),
    ("uninitialised_idset", IdSet.__new__(IdSet), TypeError, FILTER_TYPE),
    ("negative", [3, -1], ValueError, MSG["id_range"]),
    ("beyond_int64", [2**63], ValueError, MSG["id_range"]),
]


@pytest.mark.parametrize("name, filt, error, text", REFUSED_FILTERS, ids=[r[0] for r in REFUSED_FILTERS])
def test_refused_filters(blob_index, blobs, name, filt, error, text):
    index = blob_index(DistanceType.L2)
    _, queries = blobs
    with pytest.raises(error) as caught:
        index.search(queries[0], 5, filter=filt)
    assert str(caught.value) == text
    with pytest.raises(error) as caught:
        index.search_batch(queries[:2], 5, filter=filt)
    assert str(caught.value) == text
    if name not in ("int", "float", "object", "text", "dict"):
        with pytest.raises(error) as caught:
            IdSet(filt)
        assert str(caught.value) == text


REFUSED_PER_QUERY = [
    ("short_list", lambda q: [[1, 2]] * (len(q) - 1), ValueError, MSG["filters_length"]),
    ("long_tuple", lambda q: tuple([IdSet([1])] * (len(q) + 1)), ValueError, MSG["filters_length"]),
    ("rows_2d", lambda q: np.zeros((len(q) + 2, 3), np.int64), ValueError, MSG["filters_length"]),
    ("bad_item", lambda q: [IdSet([1])] + ["x"] * (len(q) - 1), TypeError, FILTER_TYPE),
    ("negative_item", lambda q: [[1]] * (len(q) - 1) + [[-5]], ValueError, MSG["id_range"]),
    ("float_rows", lambda q: np.zeros((len(q), 2)), TypeError, FILTER_TYPE),
]


@pytest.mark.parametrize("name, make, error, text", REFUSED_PER_QUERY, ids=[r[0] for r in REFUSED_PER_QUERY])
def test_refused_per_query_filters(blob_index, blobs, name, make, error, text):
    index = blob_index(DistanceType.L2)
    _, queries = blobs
    with pytest.raises(error) as caught:
        index.search_batch(queries[:4], 5, filter=make(queries[:4]))
    assert str(caught.value) == text


def test_a_2d_array_is_one_filter_per_row():
    corpus = Corpus("default")
    rows = np.stack([np.arange(0, 60, 2), np.arange(1, 61, 2), np.arange(100, 130)])
    ids, _ = corpus.index.search_batch(corpus.queries[:3], 5, filter=rows)
    for i in range(3):
        assert [corpus.nearest(corpus.queries[i], rows[i], 5)[0]] == [ids[i][ids[i] >= 0].tolist()]


def test_idset_is_a_set_of_ids():
    rng = np.random.default_rng(4)
    for ids in (rng.integers(0, 5000, 3000), rng.integers(0, 2**62, 3000), np.arange(0), [7, 7, 3]):
        s = IdSet(ids)
        model = set(int(i) for i in ids)
        assert len(s) == len(model)
        assert s.ids().tolist() == sorted(model)
        probes = list(model)[:200] + rng.integers(0, 2**62, 200).tolist() + list(range(-3, 3))
        assert [p in s for p in probes] == [p in model for p in probes]
        again = pickle.loads(pickle.dumps(s))
        assert again.ids().tolist() == sorted(model)
    s = IdSet({5, 1, 9})
    assert (1 in s, 2 in s, "1" in s, True in s, 2**70 in s) == (True, False, False, False, False)
    assert repr(s) == "IdSet(3 ids)"
    assert IdSet(range(10)).ids().tolist() == list(range(10))


def test_a_walk_that_cannot_reach_enough_qualifying_nodes_still_answers_k():
    # Points on a line under M = 1: each node links to a couple of others, so
    # a filter of every fifth id leaves no qualifying node within two links
    # of another. The walk must cross the excluded nodes or fall back to the
    # scan; either way k qualifying answers come back.
    n = 3000
    data = np.zeros((n, 2), np.float32)
    data[:, 0] = np.arange(n, dtype=np.float32)
    index = HnswCPU(1, 8, 4)
    index.create(data)
    allowed = np.arange(0, n, 5)
    rows = {int(i): data[i] for i in allowed}
    for x in (10.2, 1500.7, 2990.0):
        q = np.array([x, 0.5], np.float32)
        ids, dist = answers_of(index, q, K, 1, filter=allowed)
        assert len(ids) == K and all(i % 5 == 0 for i in ids)
        values = ranking_values(DistanceType.L2, np.stack([rows[i] for i in ids]), q).tolist()
        assert dist == values and values == sorted(values)


def test_a_batch_walk_over_a_resolved_filter_equals_single_walks():
    # Wide rows keep a batch's scan limit low, so a batch with one large
    # filter walks over the filter resolved to the index's nodes (a bitset),
    # where a single search tests the ids as it goes: the same walk.
    rng = np.random.default_rng(12)
    data = make_blobs(3000, 256, 12, 3)
    queries = make_blobs(24, 256, 12, 3)
    ids = rng.choice(10**9, 3000, replace=False)
    index = HnswCPU(8, 60, 2)
    index.create(data, ids=ids)
    index.remove(ids[:100])
    allowed = IdSet(rng.choice(ids, 2500, replace=False))
    for threads in (1, 4):
        got, dist = index.search_batch(queries, K, 1, threads, filter=allowed)
        for i, q in enumerate(queries):
            alone = answers_of(index, q, K, 1, filter=allowed)
            assert (got[i].tolist(), dist[i].tolist()) == alone
            assert len(alone[0]) == K and all(x in allowed for x in alone[0])
