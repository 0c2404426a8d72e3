"""The sharded index on a local Dask cluster (127.0.0.1 only), checked against
plain references built here in the test process: one HnswCPU per shard with
the same seed and the same vectors, whose answers are merged by brute force
with the exact ranking values of conftest. Ids and distances must match
exactly, ties included."""

import importlib.util
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import DistanceType, HnswCPU, brute_force, make_blobs, ranking_values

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
    """One four-worker cluster shared by every test that brings no cluster of its own."""
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None,
                                       scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
    c = distributed.Client(cluster, set_as_default=False)
    yield c
    cluster.close()
    c.close()


def sharded(shards, *args, client, **kwargs):
    import lumetra
    return lumetra.ShardedIndex(shards, *args, client=client, **kwargs)


@needs_dask
@pytest.mark.parametrize("metric", METRICS)
def test_one_shard_answers_as_one_index(metric, client, blobs):
    # 3000 rows: more than one shard builds in its first bulk call, so the
    # rows it adds one by one must give the very same graph.
    data, queries = blobs
    one = HnswCPU(16, 100, 7, metric)
    one.create(data)
    with sharded(1, 16, 100, 7, metric, client=client) as index:
        index.create(data)
        ids, dist = index.search_batch(queries, 10)
    assert ids.dtype == np.int64 and dist.dtype == np.float64 and ids.shape == (len(queries), 10)
    for q, row, drow in zip(queries, ids, dist):
        expect = one.search(q, 10)
        assert row.tolist() == expect
        assert drow.tolist() == raw_values(metric, data[expect], q).tolist()


def reference_shards(metric, data, created, shards, M, efc, seed):
    """Per shard: its HnswCPU and the global id of each local id.

    create's rows go in contiguous blocks, the first ones one row longer;
    an added vector j goes to shard j % shards.
    """
    out = []
    for s, block in enumerate(np.array_split(np.arange(created), shards)):
        members = list(block) + [j for j in range(created, len(data)) if j % shards == s]
        index = HnswCPU(M, efc, seed + s, metric)
        index.create(data[block])
        for j in members[len(block):]:
            index.add(data[j])
        out.append((index, np.array(members, dtype=np.int64)))
    return out


def merged_answer(metric, data, shards, query, k, ef):
    """The k best of all shards' own answers by (ranking value, global id)."""
    cands = np.concatenate([members[index.search(query, k, ef)] for index, members in shards]).astype(np.int64)
    values = ranking_values(metric, data[cands], query)
    best = cands[np.lexsort((cands, values))][:k]
    return best.tolist(), raw_values(metric, data[best], query).tolist()


@needs_dask
@pytest.mark.parametrize("metric", METRICS)
def test_shards_merge_as_their_own_indexes(metric, client):
    data = make_blobs(700, 16, 8, seed=3)
    # Copies of rows 0..59 on other shards: equal distances must go to the
    # smaller global id, whichever shard holds it.
    data[400:460] = data[:60]
    queries = np.vstack([make_blobs(40, 16, 8, seed=4), data[:20] + 0.01])
    created, shards, M, efc, seed = 600, 3, 8, 40, 11
    reference = reference_shards(metric, data, created, shards, M, efc, seed)
    with sharded(shards, M, efc, seed, metric, client=client) as index:
        index.create(data[:created])
        for row in data[created:]:
            index.add(row)
        assert len(index) == len(data) and index.dimension() == 16
        # ef_search below k: every shard returns fewer than k, the merge still k.
        for k, ef in [(10, 50), (12, 5)]:
            ids, dist = index.search_batch(queries, k, ef)
            for q, row, drow in zip(queries, ids, dist):
                expect_ids, expect_dist = merged_answer(metric, data, reference, q, k, ef)
                assert row.tolist() == expect_ids
                assert drow.tolist() == expect_dist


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
        empty_ids, empty_dist = index.search_batch(data, 3)
        assert index.search(data[0], 3) == ([], [])
        assert (empty_ids == -1).all() and (empty_dist == worst).all()
        assert index.search_batch(np.empty((0, 4), dtype=np.float32), 3)[0].shape == (0, 3)

        index.create(data)  # shards of 2, 1, 1 and 1 vectors
        ids, dist = index.search_batch(data, 8)
        single_ids, single_dist = index.search(data[0], 8)
    assert sorted(single_ids) == [0, 1, 2, 3, 4] and single_dist == dist[0, :5].tolist()
    assert (np.sort(ids[:, :5], axis=1) == np.arange(5)).all()
    assert (ids[:, 5:] == -1).all() and (dist[:, 5:] == worst).all() and np.isfinite(dist[:, :5]).all()


# ---- refused calls -------------------------------------------------------------

NAN8 = np.full(8, np.nan, dtype=np.float32)
# Calls that HnswCPU and the sharded index share, on an index of 20 vectors
# of dimension 8: both must refuse them with the same exception and text.
SHARED_BAD_CALLS = [
    ("create", (np.ones(4, dtype=np.float32),)),
    ("create", (np.ones((3, 0), dtype=np.float32),)),
    ("create", (np.vstack([np.ones((2, 8)), NAN8[None]]).astype(np.float32),)),
    ("create", ([[1.0] * 8],)),
    ("add", (np.ones((1, 8), dtype=np.float32),)),
    ("add", (np.ones(0, dtype=np.float32),)),
    ("add", (np.ones(5, dtype=np.float32),)),
    ("add", (np.array([1, 2, 3, 4, 5, 6, 7, np.inf], dtype=np.float32),)),
    ("add", ([1.0] * 8,)),
    ("search", (np.ones((1, 8), dtype=np.float32), 0)),
    ("search", (np.ones(8, dtype=np.float32), 0)),
    ("search", (np.ones(8, dtype=np.float32), 5, 0)),
    ("search", (np.ones(5, dtype=np.float32), 5)),
    ("search", (NAN8, 5)),
    ("search", (np.ones(8, dtype=np.float32), 5.0)),
    ("search", ([1.0] * 8, 5)),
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
        assert len(index) == 20 and index.search(data[3], 5) == before


@pytest.mark.parametrize("kwargs", [
    {"M": 0}, {"ef_construction": 0}, {"M": 2**30}, {"M": 16.0}, {"seed": -1}, {"distance_type": 3}])
def test_bad_index_parameters_read_as_hnswcpu_ones(kwargs):
    import lumetra
    with pytest.raises((TypeError, ValueError)) as expected:
        HnswCPU(**kwargs)
    # Refused before any cluster starts, so no client is needed.
    with pytest.raises(expected.type) as got:
        lumetra.ShardedIndex(2, **kwargs)
    if expected.type is ValueError:
        assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("shards, error, message", [
    (0, ValueError, "shards must be positive"),
    (-3, ValueError, "shards must be positive"),
    (2.0, TypeError, "shards must be an int"),
    (True, TypeError, "shards must be an int"),
    (None, TypeError, "shards must be an int"),
])
def test_bad_shard_counts(shards, error, message):
    import lumetra
    with pytest.raises(error, match=message):
        lumetra.ShardedIndex(shards)


@needs_dask
@pytest.mark.parametrize("call, message", [
    (lambda ix: ix.search_batch(np.ones(8, dtype=np.float32), 5), "queries must be a 2D float32 array"),
    (lambda ix: ix.search_batch(np.ones((2, 5), dtype=np.float32), 5), "query dimension does not match index"),
    (lambda ix: ix.search_batch(np.vstack([np.ones(8), NAN8]), 5), "query must be finite"),
    (lambda ix: ix.search_batch(np.ones((2, 8)), 0), "k must be positive"),
    (lambda ix: ix.search_batch(np.ones((2, 8)), 5, 0), "ef_search must be positive"),
])
def test_bad_batches(call, message, client):
    with sharded(2, client=client) as index:
        index.create(make_blobs(20, 8, 2, seed=2))
        with pytest.raises(ValueError, match=message):
            call(index)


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


# ---- an index with its own cluster ------------------------------------------------


def listening_hosts():
    import psutil
    proc = psutil.Process()
    conns = proc.net_connections("inet") if hasattr(proc, "net_connections") else proc.connections("inet")
    return {c.laddr.ip for c in conns if c.status == psutil.CONN_LISTEN}


@needs_dask
def test_own_cluster_and_a_killed_worker():
    import lumetra
    data = make_blobs(400, 8, 5, seed=1)
    with lumetra.ShardedIndex(2, M=8, ef_construction=40) as index:
        client = index.client
        info = client.scheduler_info()
        assert client.scheduler.address.startswith("tcp://127.0.0.1:")
        assert sorted(w["nthreads"] for w in info["workers"].values()) == [1, 1]
        # Every socket this cluster listens on, in this process (scheduler,
        # nannies) and in the workers, is on the loopback interface.
        assert listening_hosts() == {"127.0.0.1"}
        assert set().union(*client.run(listening_hosts).values()) == {"127.0.0.1"}
        assert sorted(index.workers) == sorted(info["workers"])
        index.create(data)
        assert index.search(data[3], 1)[0] == [3]

        victim = index.workers[1]
        os.kill(client.run(os.getpid, workers=[victim])[victim], signal.SIGKILL)
        deadline = time.monotonic() + 30
        while victim in client.scheduler_info()["workers"] and time.monotonic() < deadline:
            time.sleep(0.1)
        for call in (lambda: index.search(data[0], 5), lambda: index.search_batch(data[:4], 5),
                     lambda: index.add(data[0]), lambda: index.create(data)):
            with pytest.raises(lumetra.ShardLostError, match=f"shard 1 is lost: its Dask worker {victim}"):
                call()
        assert len(index) == 400
    assert client.status == "closed"
    with pytest.raises(RuntimeError, match="the sharded index is closed"):
        index.search(data[0], 1)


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
    assert "pip install 'lumetra[distributed]'" in out.stdout
