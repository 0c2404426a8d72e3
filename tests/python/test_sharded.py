"""The sharded index on a local Dask cluster (127.0.0.1 only), checked against
plain references built here in the test process: one HnswCPU per shard with
the same seed and the same vectors, whose answers are merged by brute force
with the exact ranking values of conftest. Ids and distances must match
exactly, ties included. Then the arguments (the same rules as HnswCPU's),
the state under threads and a failing shard, the index's own TLS cluster with
replicas whose workers are killed mid-batch, and Ctrl-C sent to a child
process's whole group as a terminal sends it."""

import array
import importlib.util
import json
import os
import resource
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
import urllib.error
import urllib.request

import numpy as np
import pytest

import _lumetra
from conftest import BATCH_LASTING, DistanceType, HnswCPU, brute_force, local_client, make_blobs, ranking_values

L2, IP, COSINE = DistanceType.L2, DistanceType.INNER_PRODUCT, DistanceType.COSINE
METRICS = list(DistanceType)

needs_dask = pytest.mark.skipif(importlib.util.find_spec("distributed") is None,
                                reason="dask[distributed] is not installed")


def raw_values(metric, rows, query):
    """The metric's own values (squared L2, dot product, cosine), bit-exact."""
    values = ranking_values(metric, rows, query)
    return values if metric == L2 else -values


@pytest.fixture(scope="module")
def client():
    """One four-worker cluster shared by every test that brings no cluster of its own
    (plain TCP: a user's own cluster, whose settings the index leaves alone)."""
    yield from local_client(4, 2)


def sharded(shards, *args, client, **kwargs):
    import lumetra
    return lumetra.ShardedIndex(shards, *args, client=client, **kwargs)


@needs_dask
@pytest.mark.parametrize("insertion", ["free_slot", "repair"])
@pytest.mark.parametrize("metric", METRICS)
def test_one_shard_answers_as_one_index(metric, insertion, client, blobs):
    # 3000 rows: more than a shard builds in its first step, so the steps
    # after it must end on the batched insertion's batch boundaries to give
    # the graph of one batched create; the insertion rule reaches the shard.
    data, queries = blobs
    one = HnswCPU(16, 100, 7, metric, insertion=insertion)
    one.create(data, num_threads=1)
    with sharded(1, 16, 100, 7, metric, client=client, insertion=insertion) as index:
        assert index.insertion() == insertion
        index.create(data)
        ids, dist = index.search_batch(queries, 10)
    assert ids.dtype == np.int64 and dist.dtype == np.float64 and ids.shape == (len(queries), 10)
    for q, row, drow in zip(queries, ids, dist):
        expect = one.search(q, 10)
        assert row.tolist() == expect
        assert drow.tolist() == raw_values(metric, data[expect], q).tolist()


@needs_dask
@pytest.mark.parametrize("storage", ["float16", "bfloat16"])
def test_shards_keep_the_storage_type(storage, client, blobs):
    data, queries = blobs
    one = HnswCPU(16, 100, 7, COSINE, insertion="repair", storage=storage)
    one.create(data, num_threads=1)
    with sharded(1, 16, 100, 7, COSINE, client=client, storage=storage) as index:
        assert index.storage() == storage
        index.create(data)
        ids, dist = index.search_batch(queries, 10)
        kept = index.get(np.arange(len(data)))
    assert np.array_equal(kept.view(np.uint32), one.get(np.arange(len(data))).view(np.uint32))
    for q, row, drow in zip(queries, ids, dist):
        assert row.tolist() == one.search(q, 10)
        assert drow.tolist() == raw_values(COSINE, kept[row], q).tolist()
    with pytest.raises(ValueError) as e:
        sharded(1, client=client, storage="int8")
    assert str(e.value) == _lumetra._messages["storage"]


def reference_shards(metric, data, created, shards, M, efc, seed, insertion="repair"):
    """Per shard: its HnswCPU holding the global ids (the sharded index's
    default insertion rule unless told).

    Row i of create and an added vector j go to shard i % shards and
    j % shards, each shard's rows in their order.
    """
    out = []
    for s in range(shards):
        block = np.arange(s, created, shards)
        index = HnswCPU(M, efc, seed + s, metric, insertion=insertion)
        index.create(data[block], ids=block, num_threads=1)
        for j in range(created + (s - created) % shards, len(data), shards):
            index.add(data[j], id=j)
        out.append(index)
    return out


def merged_answer(metric, data, shards, query, k, ef):
    """The best of all shards' own answers by (ranking value, global id): as
    many as one index returns, at most k and at most ef."""
    cands = np.concatenate([index.search(query, k, ef) for index in shards]).astype(np.int64)
    values = ranking_values(metric, data[cands], query)
    best = cands[np.lexsort((cands, values))][:min(k, ef)]
    return best.tolist(), raw_values(metric, data[best], query).tolist()


@needs_dask
@pytest.mark.parametrize("replicas", [1, 2])
@pytest.mark.parametrize("metric", METRICS)
def test_shards_merge_as_their_own_indexes(metric, replicas, client):
    data = make_blobs(700, 16, 8, seed=3)
    # Copies of rows 0..59 on other shards: equal distances must go to the
    # smaller global id, whichever shard holds it.
    data[400:460] = data[:60]
    queries = np.vstack([make_blobs(40, 16, 8, seed=4), data[:20] + 0.01])
    created, shards, M, efc, seed = 600, 3, 8, 40, 11
    reference = reference_shards(metric, data, created, shards, M, efc, seed)
    with sharded(shards, M, efc, seed, metric, client=client, replicas=replicas) as index:
        # Every replica of a shard on a worker of its own.
        assert all(len(set(ws)) == replicas for ws in index.workers)
        index.create(data[:created])
        for row in data[created:]:
            index.add(row)
        assert len(index) == len(data) and index.dimension() == 16
        # ef_search below k: ef_search answers, as from one index, then the padding.
        for k, ef in [(10, 50), (12, 5)]:
            ids, dist = index.search_batch(queries, k, ef)
            for q, row, drow in zip(queries, ids, dist):
                expect_ids, expect_dist = merged_answer(metric, data, reference, q, k, ef)
                pad = k - len(expect_ids)
                assert row.tolist() == expect_ids + [-1] * pad
                assert drow.tolist() == expect_dist + [index._worst] * pad
                assert index.search(q, k, ef) == (expect_ids, expect_dist)


@needs_dask
def test_four_shards_recall_at_least_one_index(client):
    data = make_blobs(4000, 32, 40, seed=8)
    queries = make_blobs(200, 32, 40, seed=9)
    one = HnswCPU(8, 40, 42)
    one.create(data)
    with sharded(4, 8, 40, 42, client=client) as index:
        index.create(data)
        ids, _ = index.search_batch(queries, 10, 10)
    truth = [set(brute_force(L2, data, q, 10)) for q in queries]
    recall_one = np.mean([len(set(one.search(q, 10, 10)) & t) for q, t in zip(queries, truth)]) / 10
    recall_sharded = np.mean([len(set(row.tolist()) & t) for row, t in zip(ids, truth)]) / 10
    assert recall_sharded >= recall_one


def unaligned(a):
    """A copy of a whose data starts one byte past an aligned address."""
    out = np.zeros(a.nbytes + 1, dtype=np.uint8)[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


@needs_dask
@pytest.mark.parametrize("metric", METRICS)
def test_batch_and_single_queries_agree(metric, client, blobs):
    # Inputs at an odd byte offset (as arrays read from a buffer can be) must
    # reach the extension module as aligned copies, and answer the same.
    data, queries = blobs
    with sharded(4, 8, 40, 1, metric, client=client) as index:
        index.create(unaligned(data[:500]))
        ids, dist = index.search_batch(queries[:30], 10)
        for q, row, drow in zip(queries[:30], ids, dist):
            assert index.search(unaligned(q), 10) == (row.tolist(), drow.tolist())
        assert (index.search_batch(unaligned(queries[:30]), 10)[0] == ids).all()


@needs_dask
@pytest.mark.parametrize("metric, worst", [(L2, np.inf), (IP, -np.inf), (COSINE, -np.inf)])
def test_rows_with_fewer_answers_than_k(metric, worst, client):
    data = make_blobs(5, 4, 2, seed=1)
    with sharded(4, client=client, distance_type=metric) as index:
        # An empty index: rows of no answers, as many as the queries.
        empty_ids, empty_dist = index.search_batch(data, 3)
        assert index.search(data[0], 3) == ([], [])
        assert empty_ids.shape == empty_dist.shape == (5, 0)
        assert empty_ids.dtype == np.int64 and empty_dist.dtype == np.float64
        assert index.search_batch(np.empty((0, 4), dtype=np.float32), 3)[0].shape == (0, 0)

        index.create(data)  # shards of 2, 1, 1 and 1 vectors
        assert index.search_batch(np.empty((0, 4), dtype=np.float32), 3)[0].shape == (0, 3)
        ids, dist = index.search_batch(data, 8, 50)
        single_ids, single_dist = index.search(data[0], 8)
        # ef_search 2 below k: two answers, the rest of the row padding.
        few_ids, few_dist = index.search_batch(data, 8, 2)
    assert sorted(single_ids) == [0, 1, 2, 3, 4] and single_dist == dist[0].tolist()
    # k beyond the index: one column per present vector, every one an answer.
    assert ids.shape == dist.shape == (5, 5)
    assert (np.sort(ids, axis=1) == np.arange(5)).all() and np.isfinite(dist).all()
    assert few_ids.shape == (5, 5) and (few_ids[:, :2] >= 0).all() and np.isfinite(few_dist[:, :2]).all()
    assert (few_ids[:, 2:] == -1).all() and (few_dist[:, 2:] == worst).all()


@needs_dask
@pytest.mark.parametrize("k, ef, kwargs, answers", [
    (3, 50, {}, 3),                                  # k below the index: k columns, all answers
    (9, 50, {}, 6),                                  # k beyond it: one column per present vector
    (9, 4, {}, 4),                                   # ef_search below both: its answers, then padding
    (9, 2, {"exact": True}, 6),                      # exact: every present vector, whatever ef_search
    (9, 50, {"filter": [1, 3, 5, 100]}, 3),          # a filter: its present ids, then padding
    (2, 50, {"filter": [[1, 3], None, [], [5]]}, None),  # per-query filters
])
def test_answer_columns_follow_k_and_the_present_vectors(k, ef, kwargs, answers, client):
    # Seven stored, one removed: the columns count the six present vectors.
    data = make_blobs(7, 4, 2, seed=2)
    queries = data[:4] + 0.25
    present = [0, 1, 2, 3, 5, 6]
    with sharded(3, client=client) as index:
        index.create(data)
        index.remove([4])
        ids, dist = index.search_batch(queries, k, ef, **kwargs)
        assert ids.shape == dist.shape == (4, min(k, len(present)))
        for i, q in enumerate(queries):
            filt = kwargs.get("filter")
            one = filt[i] if filt is not None and isinstance(filt[0], (list, type(None))) else filt
            allowed = present if one is None else [x for x in present if x in one]
            want = answers if answers is not None else min(k, len(allowed))
            expect = [allowed[j] for j in brute_force(L2, data[allowed], q, want)]
            # Graphs this small are searched through, so the answers are the true nearest.
            assert ids[i].tolist() == expect + [-1] * (ids.shape[1] - len(expect)), (i, kwargs)
            assert dist[i].tolist() == raw_values(L2, data[expect], q).tolist() + [np.inf] * (
                ids.shape[1] - len(expect))
            assert index.search(q, k, ef, filter=one, exact=kwargs.get("exact", False))[0] == expect


# ---- arguments: the same rules as HnswCPU --------------------------------------


class OnlyArray:
    """Defines __array__ and nothing else: HnswCPU refuses it."""

    def __init__(self, a):
        self.a = a

    def __array__(self, dtype=None, copy=None):
        return self.a


def as_kind(kind, a):
    """The float32 array a in another form a caller might pass."""
    makers = {
        "float32": lambda: a,
        "float64": lambda: a.astype(np.float64),
        "int64": lambda: a.astype(np.int64),
        "bool": lambda: a > 0,
        "fortran": lambda: np.asfortranarray(a),
        "strided": lambda: np.repeat(a, 2, axis=-1)[..., ::2],
        "read-only": lambda: np.frombuffer(a.tobytes(), np.float32).reshape(a.shape),
        "memoryview": lambda: memoryview(a),
        "array('f')": lambda: array.array("f", a.ravel().tolist()),
        "array('d')": lambda: array.array("d", a.ravel().tolist()),
        "bytes": lambda: a.tobytes(),
        "bytearray": lambda: bytearray(a.tobytes()),
        "complex": lambda: a.astype(np.complex64),
        "longdouble": lambda: a.astype(np.longdouble),
        "object": lambda: a.astype(object),
        "str array": lambda: a.astype(str),
        "datetime": lambda: a.astype(np.int64).astype("datetime64[s]"),
        "only __array__": lambda: OnlyArray(a),
        "list": lambda: a.tolist(),
        "str": lambda: "abcdefgh",
        "None": lambda: None,
    }
    return makers[kind]()


KINDS = ["float32", "float64", "int64", "bool", "fortran", "strided", "read-only", "memoryview", "array('f')",
         "array('d')", "bytes", "bytearray", "complex", "longdouble", "object", "str array", "datetime",
         "only __array__", "list", "str", "None"]


def outcome(call):
    try:
        return "ok", call()
    except (TypeError, ValueError) as exc:
        return type(exc).__name__, str(exc)


@needs_dask
@pytest.mark.parametrize("kind", KINDS)
def test_inputs_are_taken_and_refused_as_hnswcpu_does(kind, client):
    data = make_blobs(30, 8, 3, seed=5)
    rows, query, vector = np.round(data[:20]), np.round(data[25]), np.round(data[21])
    reference = HnswCPU(8, 40, 3, insertion="repair")
    stored = np.empty((0, 8), dtype=np.float32)
    with sharded(1, 8, 40, 3, client=client) as index:
        for method, arg, extra in [("create", rows, ()), ("add", vector, ()), ("search", query, (5,))]:
            x = as_kind(kind, arg)
            expect = outcome(lambda: getattr(reference, method)(x, *extra))
            got = outcome(lambda: getattr(index, method)(x, *extra))
            # The stored values, as the accepted kinds convert (bool: 0 and 1).
            if method == "create" and expect[0] == "ok":
                stored = np.asarray(x, dtype=np.float32)
            if method == "add" and expect[0] == "ok":
                stored = np.vstack([stored, np.asarray(x, dtype=np.float32)])
            if expect[0] == "TypeError":
                assert got[0] == "TypeError" and got[1].startswith(f"{method}(): incompatible function arguments")
            elif method == "search" and expect[0] == "ok":
                q = np.asarray(x, dtype=np.float32)
                assert got == ("ok", (expect[1], raw_values(L2, stored[expect[1]], q).tolist()))
            else:
                assert got == expect, method
            assert len(index) == len(reference)
        x = as_kind(kind, rows[:3])
        # The batch takes what create takes.
        expect = outcome(lambda: HnswCPU().create(x))
        got = outcome(lambda: index.search_batch(x, 2))
        assert got[0] == expect[0] and (got[0] != "TypeError"
                                        or got[1].startswith("search_batch(): incompatible function arguments"))


NAN8 = np.full(8, np.nan, dtype=np.float32)
# Calls that HnswCPU and the sharded index share, on an index of 20 vectors
# of dimension 8: both must refuse them with the same exception and text, a
# text of the extension module's table (the one the core raises from), whether
# the package checks the call itself or leaves it to an empty HnswCPU.
SHARED_BAD_CALLS = [
    ("create", (np.ones(4, dtype=np.float32),)),
    ("create", (np.ones((3, 0), dtype=np.float32),)),
    ("create", (np.vstack([np.ones((2, 8)), NAN8[None]]).astype(np.float32),)),
    ("add", (np.ones((1, 8), dtype=np.float32),)),
    ("add", (np.ones(0, dtype=np.float32),)),
    ("add", (np.ones(5, dtype=np.float32),)),
    ("add", (np.array([1, 2, 3, 4, 5, 6, 7, np.inf], dtype=np.float32),)),
    ("search", (np.ones((1, 8), dtype=np.float32), 0)),
    ("search", (np.ones(8, dtype=np.float32), 0)),
    ("search", (np.ones(8, dtype=np.float32), 5, 0)),
    ("search", (np.ones(5, dtype=np.float32), 5)),
    ("search", (NAN8, 5)),
    ("search", (np.ones(8, dtype=np.float32), 5.0)),
    ("search", (np.ones(8, dtype=np.float32), 2**31)),
    ("search_batch", (np.ones(8, dtype=np.float32), 5)),
    ("search_batch", (np.ones(8, dtype=np.float32), 0)),  # the number of dimensions comes first
    ("search_batch", (np.ones((2, 5), dtype=np.float32), 5)),
    ("search_batch", (np.vstack([np.ones(8), NAN8]), 5)),
    ("search_batch", (np.ones((2, 8)), 0)),
    ("search_batch", (np.ones((2, 8)), 5, 0)),
    ("search_batch", (np.ones((2, 8)), 2**31)),
]


@needs_dask
@pytest.mark.parametrize("method, args", SHARED_BAD_CALLS)
def test_refused_calls_read_as_hnswcpu_ones(method, args, client):
    data = make_blobs(20, 8, 2, seed=2)
    one = HnswCPU()
    one.create(data)
    with pytest.raises((TypeError, ValueError)) as expected:
        getattr(one, method)(*args)
    with sharded(2, client=client) as index:
        index.create(data)
        before = index.search(data[3], 5)
        with pytest.raises(expected.type) as got:
            getattr(index, method)(*args)
        if expected.type is ValueError:
            assert str(got.value) == str(expected.value)
            assert str(got.value) in _lumetra._messages.values()
        assert len(index) == 20 and index.search(data[3], 5) == before


@pytest.mark.parametrize("kwargs", [
    {"M": 0}, {"ef_construction": 0}, {"M": 2**30}, {"M": 16.0}, {"seed": -1}, {"distance_type": 3},
    {"insertion": "fast"}, {"insertion": 1}])
def test_bad_index_parameters_read_as_hnswcpu_ones(kwargs):
    import lumetra
    with pytest.raises((TypeError, ValueError)) as expected:
        HnswCPU(**kwargs)
    # Refused before any cluster starts, so no client is needed.
    with pytest.raises(expected.type) as got:
        lumetra.ShardedIndex(2, **kwargs)
    if expected.type is ValueError:
        assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"shards": 0}, ValueError, "shards must be positive"),
    ({"shards": -3}, ValueError, "shards must be positive"),
    ({"shards": 2.0}, TypeError, "shards must be an int, not float"),
    ({"shards": True}, TypeError, "shards must be an int"),
    ({"shards": None}, TypeError, "shards must be an int, not NoneType"),
    ({"shards": 2, "replicas": 0}, ValueError, "replicas must be positive"),
    ({"shards": 2, "replicas": "2"}, TypeError, "replicas must be an int, not str"),
])
def test_bad_shard_and_replica_counts(kwargs, error, message):
    import lumetra
    with pytest.raises(error, match=f"^{message}$"):
        lumetra.ShardedIndex(**kwargs)


@needs_dask
@pytest.mark.parametrize("bad, name", [("tcp://127.0.0.1:1", "str"), (8786, "int"), (object(), "object")])
def test_a_client_that_is_not_a_client(bad, name):
    import lumetra
    with pytest.raises(TypeError, match=f"^client must be a distributed.Client, not {name}$"):
        lumetra.ShardedIndex(2, client=bad)


@needs_dask
def test_more_replicas_than_workers(client):
    with pytest.raises(ValueError, match=r"^replicas \(5\) exceed the cluster's 4 workers"):
        sharded(1, client=client, replicas=5)


# The refused batches that only the sharded index words its own way (its
# method's name); those refused as HnswCPU refuses them are in SHARED_BAD_CALLS.
@needs_dask
@pytest.mark.parametrize("call, error, message", [
    (lambda ix: ix.search_batch(np.ones((2, 8)), 5.0), TypeError, "search_batch()"),
    (lambda ix: ix.search_batch(np.ones((2, 8)), 5, None), TypeError, "search_batch()"),
    (lambda ix: ix.search_batch([[1.0] * 8], 5), TypeError, "search_batch()"),
])
def test_bad_batches(call, error, message, client):
    with sharded(2, client=client) as index:
        index.create(make_blobs(20, 8, 2, seed=2))
        with pytest.raises(error) as got:
            call(index)
        assert str(got.value).startswith(message)


@needs_dask
def test_a_closed_client_is_refused(client):
    import distributed
    data = make_blobs(20, 8, 2, seed=2)
    other = distributed.Client(client.scheduler.address, set_as_default=False)
    index = sharded(2, client=other)
    index.create(data)
    other.close()
    with pytest.raises(RuntimeError, match="the Dask client is closed"):
        index.search(data[0], 3)
    with pytest.raises(RuntimeError, match="the Dask client is closed"):
        sharded(2, client=other)
    index.close()


# ---- state: adds, threads, a failing shard ---------------------------------------


def shard_sizes(index):
    return [[r.actor.size().result(timeout=30) for r in reps if r.alive] for reps in index._group.by_shard]


@needs_dask
def test_add_first_then_create_then_add(client):
    data = make_blobs(40, 6, 3, seed=4)
    with sharded(3, client=client, replicas=2) as index:
        for row in data[:5]:
            index.add(row)
        assert (len(index), index.dimension()) == (5, 6)
        assert shard_sizes(index) == [[2, 2], [2, 2], [1, 1]]
        assert [index.search(row, 1)[0] for row in data[:5]] == [[i] for i in range(5)]
        index.create(data[:30])
        index.add(data[30])
        assert len(index) == 31 and shard_sizes(index) == [[11, 11], [10, 10], [10, 10]]
        assert [index.search(row, 1)[0][0] for row in data[:31]] == list(range(31))


@needs_dask
def test_adds_from_four_threads_get_distinct_ids(client):
    data = make_blobs(200, 8, 5, seed=6)
    errors = []
    with sharded(3, 8, 40, client=client) as index:
        index.create(data[:20])

        def body(t):
            try:
                for row in data[20 + t::4]:
                    index.add(row)
                    # Searches in between see a whole index: every answer is a stored id.
                    ids, _ = index.search(row, 3)
                    assert len(ids) == 3 and max(ids) < len(index)
            except BaseException as exc:
                errors.append(exc)

        threads = [threading.Thread(target=body, args=(t,)) for t in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(timeout=120)
        assert not errors, errors[0]
        assert len(index) == 200
        assert sorted(sum(shard_sizes(index), [])) == [66, 67, 67]
        # Each vector went in once, under an id of its own.
        found = [index.search(row, 1)[0][0] for row in data]
        assert sorted(found) == list(range(200))
        assert (data[:20] == data[found[:20]]).all()


def vm_bytes():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


def limit_address_space(extra):
    """Room for `extra` more bytes of address space than the worker holds once
    its garbage is collected and its allocator's free memory handed back: what
    earlier calls left free would otherwise take a block the limit must refuse."""
    import ctypes
    import gc
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + extra, hard))
    return soft


def restore_address_space(soft):
    resource.setrlimit(resource.RLIMIT_AS, (soft, resource.getrlimit(resource.RLIMIT_AS)[1]))


@needs_dask
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory takes the address space the limit is set on, "
                           "and its allocator aborts instead of failing")
def test_a_shard_out_of_memory_raises_memory_error_and_the_index_stays(client):
    data = make_blobs(300, 64, 5, seed=7)
    # 146 MiB a shard: more than a worker's allocator can have free from
    # earlier calls, so the victim's room for its block is refused at once.
    # Distinct rows: a shard that builds some before the other's failure
    # stops it does so at the usual speed (a block of equal rows makes every
    # walk visit everything it reaches).
    big = np.random.default_rng(7).standard_normal((2 * 600_000, 64), dtype=np.float32)
    with sharded(2, client=client) as index:
        index.create(data)
        before = index.search_batch(data[:20], 5)
        victim = index.workers[1][0]
        old = client.run(limit_address_space, 16 << 20, workers=[victim])[victim]
        try:
            start = time.monotonic()
            with pytest.raises(MemoryError) as failed:
                index.create(big)
            assert time.monotonic() - start < 30, repr(failed.value)
        finally:
            client.run(restore_address_space, old, workers=[victim])
        # The call failed as a whole: the old content answers as before.
        assert len(index) == 300 and shard_sizes(index) == [[150], [150]]
        after = index.search_batch(data[:20], 5)
        assert (after[0] == before[0]).all() and (after[1] == before[1]).all()
        index.add(data[0])
        assert len(index) == 301


def fail_adds(key, dask_worker=None):
    """Makes the shard actor `key` on this worker fail every add with MemoryError."""
    shard = dask_worker.state.actors[key]

    class Failing:
        def __init__(self, inner):
            self.inner = inner

        def add(self, vector, id=None):
            raise MemoryError("no room for the vector")

        def __len__(self):
            return len(self.inner)

        def __getattr__(self, name):
            return getattr(self.inner, name)

    shard._index = Failing(shard._index)


@needs_dask
def test_an_add_that_fails_on_one_replica(client):
    data = make_blobs(50, 8, 3, seed=8)
    with sharded(2, 8, 40, client=client, replicas=2) as index:
        index.create(data[:40])
        keep, broken = index._group.by_shard[0]
        client.run(fail_adds, broken.key.key, workers=[broken.worker])
        # The other replica took the vector: the broken one no longer agrees and goes.
        index.add(data[40])
        assert len(index) == 41 and index.workers[0] == [keep.worker]
        assert index.search(data[40], 1)[0] == [40]
        # No replica takes it: the shard's exception, and nothing changed.
        client.run(fail_adds, keep.key.key, workers=[keep.worker])
        index.add(data[41])  # shard 1
        with pytest.raises(MemoryError, match="no room for the vector"):
            index.add(data[42])
        assert len(index) == 42 and index.workers[0] == [keep.worker]
        assert shard_sizes(index) == [[21], [21, 21]]
        assert index.search(data[41], 1)[0] == [41]


@needs_dask
@pytest.mark.parametrize("k", [1, 10])
def test_a_large_batch_is_neither_copied_nor_merged_whole(k, client):
    # The client sends views of the batch's rows, checks them in blocks and
    # merges each block of answers into the result as it arrives: beside the
    # result it holds a few blocks, never a copy of the batch, a whole-batch
    # temporary (8 MiB for its finiteness) nor every shard's answers at once
    # (40 MiB for k 10).
    rng = np.random.default_rng(3)
    queries = rng.random((65536, 128), dtype=np.float32)
    with sharded(2, 8, 20, client=client) as index:
        index.create(rng.random((2000, 128), dtype=np.float32))
        index.search_batch(queries[:3000], k, 10)
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            ids, dist = index.search_batch(queries, k, 10)
            peak = tracemalloc.get_traced_memory()[1] - before
        finally:
            tracemalloc.stop()
    assert ids.shape == (65536, k) and (ids >= 0).all()
    # About 2 to 3 MiB here: the blocks in flight and one block's merge.
    assert peak - ids.nbytes - dist.nbytes < 5 << 20, peak


@needs_dask
@pytest.mark.parametrize("metric, worst", [(L2, np.inf), (IP, -np.inf)])
def test_k_beyond_what_a_shard_holds(metric, worst, client):
    # Each shard answers with at most what it holds (and ef_search): a shard
    # that made room for k answers would fail to allocate 2**31 rows.
    data = make_blobs(5, 4, 2, seed=1)
    with sharded(2, client=client, distance_type=metric) as index:
        index.create(data)
        ids, _ = index.search(data[0], 2**31 - 1, 2**31 - 1)
        assert sorted(ids) == [0, 1, 2, 3, 4]
        # Shards of 3 and 2 vectors, ef_search 3: each returns all it holds,
        # and the merge keeps three, as many as one index with ef_search 3.
        ids, dist = index.search_batch(data[:2], 1000, 3)
        assert ids.shape == (2, 5)
        assert ids[:, :3].tolist() == [brute_force(metric, data, q, 3) for q in data[:2]]
        assert (ids[:, 3:] == -1).all() and (dist[:, 3:] == worst).all()


# ---- an index with its own cluster ------------------------------------------------


def listening_hosts():
    import psutil
    proc = psutil.Process()
    conns = proc.net_connections("inet") if hasattr(proc, "net_connections") else proc.connections("inet")
    return {c.laddr.ip for c in conns if c.status == psutil.CONN_LISTEN}


def refused(address, **kwargs):
    """True when a client cannot connect to the scheduler at address."""
    import gc

    import distributed
    try:
        c = distributed.Client(address, timeout=5, set_as_default=False, **kwargs)
    except Exception:
        c = None
    if c is None:
        # The half-made client closes itself when it is collected. Collected
        # here, where no client is starting: left to a later collection, its
        # close could run inside the next client's start, which holds the lock
        # that close waits for (a hang seen in distributed).
        gc.collect()
        return True
    c.close()
    return False


def worker_pids(client, workers):
    return [client.run(os.getpid, workers=[w])[w] for w in workers]


class Batches(threading.Thread):
    """Runs the same batch again and again until stopped, keeping every answer."""

    def __init__(self, index, queries):
        super().__init__()
        self.index, self.queries = index, queries
        self.answers, self.error, self.stop = [], None, threading.Event()

    def run(self):
        try:
            while not self.stop.is_set():
                self.answers.append(self.index.search_batch(self.queries, 10))
        except BaseException as exc:
            self.error = exc


@needs_dask
def test_own_cluster_tls_replicas_and_killed_workers():
    import lumetra
    from distributed.security import Security
    data = make_blobs(4000, 16, 10, seed=1)
    queries = make_blobs(6000, 16, 10, seed=2)
    with lumetra.ShardedIndex(2, M=8, ef_construction=40, replicas=2) as index:
        client = index.client
        address = client.scheduler.address
        info = client.scheduler_info(n_workers=-1)
        # TLS on the loopback interface only, with credentials nobody else has.
        assert address.startswith("tls://127.0.0.1:")
        assert all(w.startswith("tls://127.0.0.1:") for w in info["workers"])
        assert refused(address.replace("tls://", "tcp://"))
        assert refused(address)
        assert refused(address, security=Security.temporary())
        assert listening_hosts() == {"127.0.0.1"}
        # The scheduler's HTTP listener serves nothing, not even its health route.
        http = info["services"]["dashboard"]
        for route in ("health", "info/main/workers.html", "json/identity.json", "metrics"):
            with pytest.raises(urllib.error.HTTPError, match="404"):
                urllib.request.urlopen(f"http://127.0.0.1:{http}/{route}", timeout=5)
        assert set().union(*client.run(listening_hosts).values()) == {"127.0.0.1"}
        # Each of the four workers has its share of the cores.
        share = max(1, len(os.sched_getaffinity(0)) // 4)
        assert [w["nthreads"] for w in info["workers"].values()] == [share] * 4
        assert sorted(sum(index.workers, [])) == sorted(info["workers"])

        index.create(data)
        expect = index.search_batch(queries, 10)
        # One replica of each shard dies while batches run: every batch still
        # gives the answers of the full index.
        batches = Batches(index, queries)
        batches.start()
        while not batches.answers and batches.is_alive():
            time.sleep(0.01)
        first, second = [ws[0] for ws in index.workers], [ws[1] for ws in index.workers]
        for pid in worker_pids(client, first):
            os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 30
        while any(w in sum(index.workers, []) for w in first) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        batches.stop.set()
        batches.join(timeout=60)
        assert batches.error is None, batches.error
        assert index.workers == [[w] for w in second]
        for ids, dist in batches.answers + [index.search_batch(queries, 10)]:
            assert (ids == expect[0]).all() and (dist == expect[1]).all()
        index.add(data[0])
        assert index.search(data[0], 2)[0] == [0, 4000]

        # The last replica of shard 1 dies during a batch: the call fails at
        # once, naming shard and worker, and so does every later one.
        victim = index.workers[1][0]
        batches = Batches(index, queries)
        batches.start()
        while not batches.answers and batches.is_alive():
            time.sleep(0.01)
        os.kill(worker_pids(client, [victim])[0], signal.SIGKILL)
        killed = time.monotonic()
        batches.join(timeout=60)
        waited = time.monotonic() - killed
        assert isinstance(batches.error, lumetra.ShardLostError), batches.error
        assert str(batches.error).startswith(f"shard 1 is lost: its Dask worker {victim} died")
        assert waited < 10, f"the loss took {waited:.1f} s to be noticed"
        for call in (lambda: index.search(data[0], 5), lambda: index.search_batch(data[:4], 5),
                     lambda: index.add(data[0]), lambda: index.create(data)):
            with pytest.raises(lumetra.ShardLostError, match=f"shard 1 is lost: its Dask worker {victim}"):
                call()
        assert len(index) == 4001
    assert client.status == "closed"
    with pytest.raises(RuntimeError, match="the sharded index is closed"):
        index.search(data[0], 1)


# ---- Ctrl-C -------------------------------------------------------------------------

# A child with its own cluster; the test sends SIGINT to its whole process
# group, as a terminal does, so the workers get it too.
CTRL_C_CHILD = BATCH_LASTING + textwrap.dedent("""
    import json, math, os, sys, time
    import numpy as np
    import psutil
    import lumetra

    def cpu(pids):
        return sum(sum(psutil.Process(p).cpu_times()[:2]) for p in pids)

    def main(phase):
        if phase == "start":
            print("ready", flush=True)
            try:
                lumetra.ShardedIndex(4, replicas=2)
                print(json.dumps({"outcome": "finished"}), flush=True)
            except KeyboardInterrupt:
                print(json.dumps({"outcome": "interrupted"}), flush=True)
            # The cluster's processes go within seconds; Python's own resource
            # tracker stays until the interpreter exits.
            deadline = time.monotonic() + 10
            def alive(p):
                # A process may end between the listing and the question.
                try:
                    return None if p.status() == psutil.STATUS_ZOMBIE else " ".join(p.cmdline())
                except psutil.Error:
                    return None

            while True:
                left = [c for c in map(alive, psutil.Process().children(recursive=True)) if c is not None]
                if all("resource_tracker" in c for c in left) or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            print(json.dumps({"left": [c for c in left if "resource_tracker" not in c]}), flush=True)
            return
        rng = np.random.default_rng(3)
        data = rng.standard_normal((2000, 32)).astype(np.float32)
        queries = rng.standard_normal((50_000, 32)).astype(np.float32)
        with lumetra.ShardedIndex(2, M=16, ef_construction=200) as index:
            pids = [index.client.run(os.getpid, workers=[ws[0]])[ws[0]] for ws in index.workers]
            start = time.monotonic()
            index.create(data)
            took = time.monotonic() - start
            before = index.search_batch(queries[:50], 10)
            # About 20 s of work at the speed measured (more for the build,
            # which slows as it grows), far past the signal 1.5 s after "ready".
            if phase == "create":
                more = rng.standard_normal((2000 * math.ceil(20 / took), 32)).astype(np.float32)
                data = np.concatenate([data, more])
            else:
                queries, _, _ = batch_lasting(20, lambda q: index.search_batch(q, 10), queries)
            print("ready", flush=True)
            try:
                if phase == "create":
                    index.create(data)
                else:
                    index.search_batch(queries, 10)
                print(json.dumps({"outcome": "finished"}), flush=True)
            except KeyboardInterrupt:
                print(json.dumps({"outcome": "interrupted"}), flush=True)
            start = time.monotonic()
            after = index.search_batch(queries[:50], 10)
            next_call = time.monotonic() - start
            # The shards' processes are idle a second later: the work stopped.
            time.sleep(1.0)
            busy = cpu(pids)
            time.sleep(1.0)
            busy = cpu(pids) - busy
            print(json.dumps({"len": len(index), "same": bool((after[0] == before[0]).all()),
                              "next_call": next_call, "busy": busy}), flush=True)

    if __name__ == "__main__":
        # A shell starts a background job with SIGINT ignored; Python's own
        # handler comes back here, and the cluster's processes start with it.
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        main(sys.argv[1])
""")


def descendants(pid):
    import psutil
    try:
        return psutil.Process(pid).children(recursive=True)
    except psutil.NoSuchProcess:
        return []


@needs_dask
@pytest.mark.parametrize("phase", ["start", "create", "search_batch"])
def test_ctrl_c(phase, tmp_path):
    import psutil
    script = tmp_path / "child.py"
    script.write_text(CTRL_C_CHILD)
    child = subprocess.Popen([sys.executable, str(script), phase], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, start_new_session=True, env=os.environ.copy())
    seen = []
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        if phase == "start":
            # Once the first worker process exists, the cluster is starting.
            deadline = time.monotonic() + 60
            while len(descendants(child.pid)) < 2 and time.monotonic() < deadline:
                time.sleep(0.01)
        else:
            time.sleep(1.5)
        seen = descendants(child.pid)
        os.killpg(child.pid, signal.SIGINT)
        sent = time.monotonic()
        result = json.loads(child.stdout.readline())
        answered = time.monotonic() - sent
        state = json.loads(child.stdout.readline())
        child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
    print(f"Ctrl-C during {phase}: KeyboardInterrupt after {answered:.3f} s; afterwards {state}")
    assert result == {"outcome": "interrupted"}
    assert answered < 1.0, f"KeyboardInterrupt took {answered:.2f} s"
    assert child.returncode == 0
    if phase == "start":
        assert state["left"] == []
    else:
        # Left as it was, the next call at once, the shards idle.
        assert state["len"] == 2000 and state["same"]
        assert state["next_call"] < 1.0 and state["busy"] < 0.3, state
    # No process of the cluster outlives the child.
    gone, alive = psutil.wait_procs(seen, timeout=10)
    assert not alive


def test_ctrl_c_waits_for_the_switch_to_new_content():
    # The switch from old to new content on every shard must not be cut in
    # two; the interrupt comes once it is done.
    from lumetra._cluster import interrupt_deferred
    done = []
    # Python's own handler, whatever the session started with: a session run
    # as a background job of a shell starts with SIGINT ignored, and then the
    # held-back signal is rightly dropped.
    started_with = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            with interrupt_deferred():
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.05)
                done.append(True)
        assert done == [True]
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    finally:
        signal.signal(signal.SIGINT, started_with)


def test_import_without_dask(tmp_path):
    code = textwrap.dedent("""
        import importlib.abc, sys

        class NoDask(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name.partition(".")[0] in ("dask", "distributed"):
                    raise ModuleNotFoundError(f"No module named {name!r}")

        sys.meta_path.insert(0, NoDask())
        import lumetra
        lumetra.HnswCPU(distance_type=lumetra.DistanceType.COSINE)
        try:
            lumetra.ShardedIndex(2)
        except ImportError as exc:
            print(exc)
        else:
            sys.exit("ShardedIndex was made without dask")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert "pip install 'dask[distributed]' cryptography" in out.stdout
    assert "lumetra[" not in out.stdout


@needs_dask
def test_save_close_and_load_on_a_new_cluster(tmp_path, client, blobs):
    import shutil

    import lumetra

    data, queries = blobs
    saved = tmp_path / "index"
    with sharded(3, 16, 60, 5, DistanceType.COSINE, client=client, insertion="repair") as index:
        index.create(data[:2000])
        for v in data[2000:2010]:
            index.add(v)
        index.save(saved)
        expected = index.search_batch(queries[:40], 10)
        index.add(data[2010])
        after_add = index.search_batch(queries[:40], 10)
    manifest = json.loads((saved / "manifest.json").read_text())
    assert (manifest["shards"], manifest["size"], manifest["dimension"]) == (3, 2010, data.shape[1])
    assert sorted(os.listdir(saved)) == ["manifest.json", "order.g1.ids"] + sorted(
        f"shard-{s}.g1.lmt{ext}" for s in range(3) for ext in ("", ".ids"))
    # The index's own cluster, not the one that saved it: the same answers,
    # and each shard's generator goes on where it stood.
    with lumetra.ShardedIndex.load(str(saved)) as loaded:
        assert (len(loaded), loaded.shards, loaded.dimension(), loaded.M(), loaded.ef_construction(),
                loaded.distance_type(), loaded.insertion()) == (
                    2010, 3, data.shape[1], 16, 60, DistanceType.COSINE, "repair")
        for got, want in zip(loaded.search_batch(queries[:40], 10), expected):
            np.testing.assert_array_equal(got, want)
        loaded.add(data[2010])
        for got, want in zip(loaded.search_batch(queries[:40], 10), after_add):
            np.testing.assert_array_equal(got, want)

