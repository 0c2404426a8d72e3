"""Filtered and exact search on the sharded index (local Dask cluster, 127.0.0.1 only).

The answers are checked against a plain model (a dict of id to vector,
scanned exactly over the qualifying ids) and, for filtered walks, against one
HnswCPU per shard holding what that shard holds, whose merged answers must be
the sharded index's exactly (the same graphs). Then per-query filters against
one search per query, empty filters, the refusals read against an HnswCPU
with the same content, and a directory of the block layout, whose ids do not
sit on shard id % shards."""

import importlib.util

import numpy as np
import pytest

from conftest import HnswCPU, local_client, make_blobs, ranking_values
from test_sharded import raw_values

import _lumetra

pytestmark = pytest.mark.skipif(importlib.util.find_spec("distributed") is None,
                                reason="dask[distributed] is not installed")

IdSet = _lumetra.IdSet
MESSAGES = _lumetra._messages
DistanceType = _lumetra.DistanceType


@pytest.fixture(scope="module")
def client():
    yield from local_client(3, 1)


class Model:
    """id -> vector; the exact k nearest of the present ids a filter admits."""

    def __init__(self, ids, rows):
        self.rows = dict(zip(ids.tolist(), rows))

    def exact(self, metric, query, k, allowed=None):
        ids = np.array([i for i in self.rows if allowed is None or i in allowed], dtype=np.int64)
        if not len(ids):
            return [], []
        rows = np.array([self.rows[i] for i in ids.tolist()])
        best = ids[np.lexsort((ids, ranking_values(metric, rows, query)))][:k]
        return best.tolist(), raw_values(metric, np.array([self.rows[i] for i in best.tolist()]), query).tolist()


def admitted(f):
    """The ids a filter argument names, as a Python set."""
    return set(f.ids().tolist()) if isinstance(f, IdSet) else {int(i) for i in f}


def merged(metric, model, references, query, k, ef, given):
    """The per-shard references' answers to the filter `given` merged by (ranking value, id).

    Each shard is sent the ids of its residue only (id % shards), the only
    ones it can hold, so each reference gets the same set."""
    shards = len(references)
    cands = np.concatenate([np.array(r.search(query, k, ef, filter=[i for i in given if i % shards == s]),
                                     dtype=np.int64) for s, r in enumerate(references)])
    if not len(cands):
        return [], []
    rows = np.array([model.rows[i] for i in cands.tolist()])
    best = cands[np.lexsort((cands, ranking_values(metric, rows, query)))][:k]
    return best.tolist(), raw_values(metric, np.array([model.rows[i] for i in best.tolist()]), query).tolist()


def filters_of(rng, ids, removed):
    """A table of filters in every form, with repeats, removed ids and ids the index never held."""
    present = np.setdiff1d(ids, removed)
    some = rng.choice(present, 40, replace=False)
    return [
        list(some) + list(some[:5]) + [10**12, 3],          # repeats and strangers
        IdSet(np.concatenate([some[:10], removed[:20]])),   # removed ids never answer
        set(removed[:10].tolist()) | {int(some[0])},        # one present id among removed ones
        range(0, int(ids.max()) + 1, 2),                    # about half of everything
        np.setdiff1d(ids, ids[::7]).astype(np.uint32),      # most of everything: the walk, not a scan
        removed[:30],                                       # only removed ids: no answer
    ]


@pytest.mark.parametrize("shards, replicas, metric", [
    (1, 1, DistanceType.L2), (3, 1, DistanceType.L2), (2, 2, DistanceType.COSINE),
    (3, 1, DistanceType.INNER_PRODUCT)])
def test_filtered_and_exact_answers_agree_with_the_model_and_the_shards_own_indexes(shards, replicas, metric,
                                                                                   client):
    import lumetra
    rng = np.random.default_rng(shards * 10 + replicas)
    data = make_blobs(3000, 8, 6, seed=4)
    ids = rng.permutation(3000).astype(np.int64) * 3 + 7  # callers' ids of every residue
    removed = rng.choice(ids, 300, replace=False)
    queries = make_blobs(12, 8, 6, seed=5)
    params = (8, 40, 11)
    model = Model(ids, data)
    for r in removed.tolist():
        del model.rows[r]
    references = []
    for s in range(shards):
        mine = ids % shards == s
        ref = HnswCPU(*params[:2], params[2] + s, metric, insertion="repair")
        ref.create(data[mine], ids=ids[mine], num_threads=1)
        ref.remove(removed[removed % shards == s])
        references.append(ref)
    with lumetra.ShardedIndex(shards, *params, metric, client=client, replicas=replicas) as index:
        index.create(data, ids=ids)
        index.remove(removed)
        for f in filters_of(rng, ids, removed):
            allowed = admitted(f) & set(model.rows)
            for q in queries:
                # exact: the true nearest over the union, whatever ef_search.
                for k, ef in [(7, 3), (1, 50)]:
                    assert index.search(q, k, ef, filter=f, exact=True) == model.exact(metric, q, k, allowed)
                # A filtered walk (ef 2 keeps a large set off the scan): up to k
                # qualifying answers, the shards' own answers merged.
                for k, ef in [(6, 2), (5, 40)]:
                    got = index.search(q, k, ef, filter=f)
                    assert set(got[0]) <= allowed and len(got[0]) == min(k, len(allowed))
                    assert got == merged(metric, model, references, q, k, ef, admitted(f))
        # exact without a filter: every present vector, k beyond ef_search.
        for q in queries:
            assert index.search(q, 9, 2, exact=True) == model.exact(metric, q, 9)
        ids_b, dist_b = index.search_batch(queries, 9, 2, exact=True)
        assert [row.tolist() for row in ids_b] == [model.exact(metric, q, 9)[0] for q in queries]
        assert [row.tolist() for row in dist_b] == [model.exact(metric, q, 9)[1] for q in queries]
        # An update: a filter on the updated ids answers with their new vectors.
        moved = np.setdiff1d(ids, removed)[:50]
        index.update(moved, data[:50] + 5)
        for g, v in zip(moved.tolist(), data[:50] + 5):
            model.rows.pop(g)
            model.rows[g] = v
        for q in queries:
            assert index.search(q, 4, 10, filter=moved, exact=True) == model.exact(metric, q, 4, set(moved.tolist()))


def padded(answer, k, worst):
    ids, dist = answer
    return ids + [-1] * (k - len(ids)), dist + [worst] * (k - len(ids))


@pytest.mark.parametrize("exact", [False, True])
def test_per_query_filters_give_one_search_per_query(exact, client):
    import lumetra
    data = make_blobs(1500, 6, 4, seed=7)
    queries = make_blobs(7, 6, 4, seed=8)
    with lumetra.ShardedIndex(3, 8, 40, 2, client=client) as index:
        index.create(data)
        index.remove([0, 1, 2, 3])
        k, ef = 8, 3  # k beyond ef_search: a query without a filter keeps at most ef answers
        forms = [
            [IdSet(range(0, 1500, 5)), [0, 1, 2, 3, 9], None, range(700, 720), {4, 5, 6}, np.arange(1000, 1500), []],
            (None,) * 7,
            np.arange(7 * 30).reshape(7, 30) * 7,  # a 2D integer array: one row per query
        ]
        for filters in forms:
            ids, dist = index.search_batch(queries, k, ef, filter=filters, exact=exact)
            for i, q in enumerate(queries):
                one = index.search(q, k, ef, filter=filters[i], exact=exact)
                assert (ids[i].tolist(), dist[i].tolist()) == padded(one, k, np.inf), (i, filters[i])
        # One filter for every query, as a flat list: the same as each row's own search.
        shared = list(range(0, 1500, 11))
        ids, dist = index.search_batch(queries, k, ef, filter=shared, exact=exact)
        for i, q in enumerate(queries):
            assert (ids[i].tolist(), dist[i].tolist()) == padded(index.search(q, k, ef, filter=shared, exact=exact),
                                                                 k, np.inf)


def test_empty_filters_answer_nothing(client):
    import lumetra
    data = make_blobs(200, 4, 3, seed=2)
    with lumetra.ShardedIndex(3, 8, 30, 1, client=client, distance_type=DistanceType.COSINE) as index:
        index.create(data)
        for f in [[], IdSet(), np.array([], dtype=np.int64), set(), range(0), [500, 10**9]]:
            for exact in (False, True):
                assert index.search(data[0], 5, filter=f, exact=exact) == ([], [])
                ids, dist = index.search_batch(data[:3], 5, filter=f, exact=exact)
                assert (ids == -1).all() and (dist == -np.inf).all() and ids.shape == (3, 5)
        ids, dist = index.search_batch(data[:2], 5, filter=[[], [7]], exact=True)
        assert (ids[0] == -1).all() and ids[1].tolist() == [7, -1, -1, -1, -1]


Q = np.zeros(4, dtype=np.float32)
QS = np.zeros((3, 4), dtype=np.float32)
# (method, args, kwargs, exception, message key); a key of None: nanobind's own TypeError,
# whose text lists the arguments as the call passed them.
REFUSED = [
    ("search", (Q, 3), {"filter": "abc"}, TypeError, "filter_type"),
    ("search", (Q, 3), {"filter": 3}, TypeError, "filter_type"),
    ("search", (Q, 3), {"filter": {1: 2}}, TypeError, "filter_type"),
    ("search", (Q, 3), {"filter": [1.0, 2.0]}, TypeError, "filter_type"),
    ("search", (Q, 3), {"filter": [[1, 2]]}, TypeError, "filter_type"),
    ("search", (Q, 3), {"filter": [1, -2]}, ValueError, "id_range"),
    ("search", (Q, 3), {"filter": np.array([2**63], dtype=np.uint64)}, ValueError, "id_range"),
    ("search", (Q, 0), {"filter": [-1]}, ValueError, "id_range"),             # the filter before k
    ("search", (Q, 2**31), {"filter": [-1]}, ValueError, "k_too_large"),      # the range check before it
    ("search", (QS, 3), {"filter": "abc"}, ValueError, "query_1d"),
    ("search", (Q, 3), {"exact": "yes"}, TypeError, None),
    ("search_batch", (QS, 3), {"filter": [[1], [2]]}, ValueError, "filters_length"),
    ("search_batch", (QS, 3), {"filter": np.zeros((2, 2), dtype=np.int64)}, ValueError, "filters_length"),
    ("search_batch", (QS, 3), {"filter": (IdSet([1]),)}, ValueError, "filters_length"),
    ("search_batch", (QS, 3), {"filter": [None, "x", [1]]}, TypeError, "filter_type"),
    ("search_batch", (QS, 3), {"filter": [[1], [-1], "x"]}, ValueError, "id_range"),
    ("search_batch", (QS, 3), {"filter": np.zeros((3, 2))}, TypeError, "filter_type"),
    ("search_batch", (QS, 3), {"filter": 1.5}, TypeError, "filter_type"),
    ("search_batch", (QS, 0, 0), {"filter": [[1]]}, ValueError, "filters_length"),
    ("search_batch", (QS, 3, 2**31), {"filter": [[1]]}, ValueError, "ef_search_too_large"),
    ("search_batch", (Q, 3), {"filter": [[1]]}, ValueError, "queries_2d"),
    ("search_batch", (QS, 3), {"exact": 1}, TypeError, None),
]


def outcome(call):
    try:
        call()
    except (ValueError, TypeError) as exc:
        return type(exc), str(exc)
    return "returned", ""


def test_refusals_read_as_hnswcpu_ones_before_any_shard_is_asked(client):
    import lumetra
    data = make_blobs(30, 4, 2, seed=3)
    twin = HnswCPU(8, 30, 1)
    twin.create(data)
    index = lumetra.ShardedIndex(3, 8, 30, 1, client=client)
    index.create(data)
    for method, args, kwargs, kind, key in REFUSED:
        want = outcome(lambda: getattr(twin, method)(*args, **kwargs))
        got = outcome(lambda: getattr(index, method)(*args, **kwargs))
        assert got[0] is want[0] is kind, (method, args, kwargs, got, want)
        if key is not None:
            assert got[1] == want[1] == MESSAGES[key], (method, args, kwargs, got, want)
    index.close()
    # Closed, the index refuses every call it is asked; the refusals above
    # still come first: they are read before any shard would be.
    for method, args, kwargs, kind, key in REFUSED:
        assert outcome(lambda: getattr(index, method)(*args, **kwargs))[0] is kind
    with pytest.raises(RuntimeError, match="closed"):
        index.search(Q, 3, filter=[1])


def test_a_directory_of_the_block_layout_answers_filters_from_every_shard(tmp_path, client):
    # Its ids sit in contiguous blocks under local ids, not on shard id % shards:
    # each shard must get the whole filter and read it in its own ids.
    import lumetra
    from test_sharded_ids import old_layout
    metric = DistanceType.L2
    data = make_blobs(130, 6, 4, seed=12)
    queries = make_blobs(10, 6, 4, seed=13)
    old_layout(tmp_path / "old", 2, data, 120, 3, (8, 30, 3), metric)
    model = Model(np.arange(130), data)
    with lumetra.ShardedIndex.load(tmp_path / "old", client=client) as index:
        for f in [range(40, 90), [1, 50, 51, 100, 129], IdSet(range(0, 130, 4))]:
            allowed = admitted(f)
            for q in queries:
                assert index.search(q, 6, 10, filter=f, exact=True) == model.exact(metric, q, 6, allowed)
                got = index.search(q, 6, 10, filter=f)
                assert set(got[0]) <= allowed and len(got[0]) == min(6, len(allowed))
            ids, _ = index.search_batch(queries, 6, 10, filter=[f] * len(queries), exact=True)
            assert [row[row >= 0].tolist() for row in ids] == [model.exact(metric, q, 6, allowed)[0] for q in queries]
