"""Callers' ids on HnswCPU: adding under ids, reading back, removing and
updating, checked against a plain model (a dict of id -> vector and an exact
scan), with the refusals and the saved bytes."""

import pickle

import numpy as np
import pytest

import _lumetra
from conftest import ranking_values

DistanceType = _lumetra.DistanceType
HnswCPU = _lumetra.HnswCPU
MSG = _lumetra._messages

DIM = 6
# Larger than any model below holds, so a search is exhaustive over the
# present vectors and must equal the exact scan.
EF = 400


class Model:
    """What the index must hold: ids in insertion order, their vectors and the next default id."""

    def __init__(self):
        self.rows = {}
        self.next_default = 0

    def add(self, rows, ids=None):
        if ids is None:
            ids = list(range(self.next_default, self.next_default + len(rows)))
        for i, r in zip(ids, rows):
            self.rows[int(i)] = r.copy()
        self.next_default += len(rows)

    def remove(self, ids):
        for i in ids:
            del self.rows[int(i)]

    def update(self, ids, rows):
        self.remove(ids)
        for i, r in zip(ids, rows):
            self.rows[int(i)] = r.copy()

    def nearest(self, metric, query, k):
        ids = np.array(list(self.rows), dtype=np.int64)
        if len(ids) == 0:
            return []
        values = ranking_values(metric, np.stack([self.rows[i] for i in ids]), query)
        # Equal values go to the smaller caller id.
        return ids[np.lexsort((ids, values))][:k].tolist()


def check(index, model, metric, queries):
    ids = list(model.rows)
    assert index.ids().tolist() == ids
    assert len(index) == index.size() == len(ids)
    if ids:
        assert index.get(np.array(ids)).tobytes() == np.stack([model.rows[i] for i in ids]).tobytes()
        assert all(i in index for i in ids[:5])
    got, _ = index.search_batch(queries, 10, EF, num_threads=2)
    for q, row in zip(queries, got):
        want = model.nearest(metric, q, 10)
        assert index.search(q, 10, EF) == want
        assert row[: len(want)].tolist() == want and (row[len(want):] == -1).all()


@pytest.mark.parametrize("metric,insertion", [
    (DistanceType.L2, "free_slot"), (DistanceType.COSINE, "repair"), (DistanceType.INNER_PRODUCT, "free_slot")])
@pytest.mark.parametrize("seed", [1, 2])
def test_random_calls_agree_with_the_model(metric, insertion, seed, tmp_path):
    rng = np.random.default_rng(seed)
    # Few distinct values, so equal distances (and so the tie rule) are common.
    def rows(n):
        return rng.integers(-3, 4, (n, DIM)).astype(np.float32)

    # M 8: at M 6 a free-slot insertion can leave a new node with no in-link
    # at all (every list it chose was full), which no removal causes.
    index = HnswCPU(M=8, ef_construction=40, seed=seed, distance_type=metric, insertion=insertion)
    model = Model()
    first = rows(40)
    index.create(first)
    model.add(first)
    queries = rows(6)
    fresh = iter(range(10_000, 20_000))
    for step in range(40):
        op = rng.integers(0, 9)
        present = list(model.rows)
        if op == 0:
            v = rows(1)
            index.add(v[0])
            model.add(v)
        elif op == 1:
            v, i = rows(1), next(fresh)
            index.add(v[0], id=i)
            model.add(v, [i])
        elif op == 2:
            v = rows(int(rng.integers(1, 12)))
            ids = [next(fresh) for _ in v]
            index.add_batch(v, 2, ids=np.array(ids, dtype=np.uint32))
            model.add(v, ids)
        elif op == 3:
            v = rows(int(rng.integers(1, 12)))
            index.add_batch(v, num_threads=3)
            model.add(v)
        elif op == 4 and present:
            gone = rng.choice(present, size=min(len(present), int(rng.integers(1, 15))), replace=False).tolist()
            index.remove(gone if len(gone) > 1 else gone[0])
            model.remove(gone)
        elif op == 5 and present:
            ids = rng.choice(present, size=min(len(present), int(rng.integers(1, 8))), replace=False).tolist()
            v = rows(len(ids))
            index.update(ids, v, num_threads=2)
            model.update(ids, v)
        elif op == 6:
            index = pickle.loads(pickle.dumps(index))
        elif op == 7:
            index.compact(num_threads=int(rng.integers(0, 4)))
        else:
            index.save(tmp_path / "ids.lmt")
            index = HnswCPU.load(tmp_path / "ids.lmt")
        check(index, model, metric, queries)
        # A removed id never comes back, also in an exhaustive search.
        for i in set(range(0, 200)) - set(model.rows):
            assert i not in index
    assert index.size() == len(model.rows)


def build(threads, insertion):
    rng = np.random.default_rng(7)
    data = rng.standard_normal((1500, 8), dtype=np.float32)
    index = HnswCPU(M=8, ef_construction=60, seed=3, insertion=insertion)
    index.add_batch(data[:1000], threads, ids=np.arange(1000)[::-1] * 3 + 5000)
    index.remove(np.arange(0, 1000, 7) * 3 + 5000)
    index.update(index.ids()[::7][:120], data[1000:1120], num_threads=threads)
    index.add_batch(data[1120:1300], threads)
    index.remove(index.ids()[::5])
    index.compact(num_threads=threads)
    index.add_batch(data[1300:], threads)
    return index


@pytest.mark.parametrize("insertion", ["free_slot", "repair"])
def test_the_thread_count_changes_nothing(insertion):
    saved = [build(t, insertion).__getstate__() for t in (1, 2, 8)]
    assert saved[0] == saved[1] == saved[2]
    assert saved[0][8:12] == (2).to_bytes(4, "little")


def refusal_cases():
    x = np.ones((2, DIM), dtype=np.float32)
    return [
        ("taken id", lambda ix: ix.add(x[0], id=3), ValueError, MSG["id_taken"]),
        ("taken default id", lambda ix: ix.add(x[0]), ValueError, MSG["id_taken"]),
        ("taken id in a batch", lambda ix: ix.add_batch(x, ids=[500, 3]), ValueError, MSG["id_taken"]),
        ("default ids of a batch taken", lambda ix: ix.add_batch(x), ValueError, MSG["id_taken"]),
        ("repeat in add_batch", lambda ix: ix.add_batch(x, ids=[9, 9]), ValueError, MSG["id_repeated"]),
        ("repeat in create", lambda ix: ix.create(x, ids=[9, 9]), ValueError, MSG["id_repeated"]),
        ("repeat in create, batched", lambda ix: ix.create(x, ids=[9, 9], num_threads=2), ValueError,
         MSG["id_repeated"]),
        ("repeat in remove", lambda ix: ix.remove([1, 1]), ValueError, MSG["id_repeated"]),
        ("repeat in update", lambda ix: ix.update([1, 1], x), ValueError, MSG["id_repeated"]),
        ("negative id", lambda ix: ix.add(x[0], id=-1), ValueError, MSG["id_range"]),
        ("negative in a batch", lambda ix: ix.add_batch(x, ids=[500, -2]), ValueError, MSG["id_range"]),
        ("id above int64", lambda ix: ix.add(x[0], id=2**63), ValueError, MSG["id_range"]),
        ("uint64 above int64", lambda ix: ix.add_batch(x, ids=np.array([2**63, 1], dtype=np.uint64)), ValueError,
         MSG["id_range"]),
        ("float id", lambda ix: ix.add(x[0], id=1.0), ValueError, MSG["ids_integer"]),
        ("float ids", lambda ix: ix.add_batch(x, ids=np.array([500.0, 501.0])), ValueError, MSG["ids_integer"]),
        ("bool ids", lambda ix: ix.remove(np.array([True])), ValueError, MSG["ids_integer"]),
        ("string ids", lambda ix: ix.remove("1"), ValueError, MSG["ids_integer"]),
        ("2D ids", lambda ix: ix.remove(np.array([[1]])), ValueError, MSG["ids_shape"]),
        ("short ids", lambda ix: ix.add_batch(x, ids=[500]), ValueError, MSG["ids_length"]),
        ("long ids in create", lambda ix: ix.create(x, ids=[500, 501, 502]), ValueError, MSG["ids_length"]),
        ("short ids in update", lambda ix: ix.update([1], x), ValueError, MSG["ids_length"]),
        ("missing id in remove", lambda ix: ix.remove([1, 77]), KeyError, "77"),
        ("removed id in remove", lambda ix: ix.remove(4), KeyError, "4"),
        ("missing id in update", lambda ix: ix.update([1, 77], x), KeyError, "77"),
        ("missing id in get", lambda ix: ix.get([1, 78]), KeyError, "78"),
        ("bad row in update", lambda ix: ix.update([1, 2], x * np.float32("nan")), ValueError,
         MSG["embedding_finite"]),
        ("negative threads in compact", lambda ix: ix.compact(num_threads=-1), ValueError,
         MSG["num_threads_negative"]),
    ]


@pytest.mark.parametrize("name,call,error,message", refusal_cases(), ids=[c[0] for c in refusal_cases()])
def test_refusals_change_nothing(name, call, error, message):
    rng = np.random.default_rng(0)
    index = HnswCPU(M=4, ef_construction=20)
    index.create(rng.standard_normal((10, DIM), dtype=np.float32))   # ids 0..9, next default id 10
    index.add(rng.standard_normal(DIM).astype(np.float32), id=11)    # the next default id, 11, is taken
    index.remove(4)
    before = index.__getstate__()
    with pytest.raises(error) as raised:
        call(index)
    assert (str(raised.value.args[0]) if error is KeyError else str(raised.value)) == message
    assert index.__getstate__() == before


def test_equal_distances_go_to_the_smaller_caller_id():
    index = HnswCPU(M=4, ef_construction=20)
    v = np.ones(DIM, dtype=np.float32)
    for i in (40, 7, 25, 3):
        index.add(v, id=i)
    index.add(v * 2, id=1)
    assert index.search(v, 5, 50) == [3, 7, 25, 40, 1]
    ids, _ = index.search_batch(v[None], 5, 50)
    assert ids[0].tolist() == [3, 7, 25, 40, 1]


def test_a_search_still_fills_k_after_removals():
    rng = np.random.default_rng(5)
    data = rng.standard_normal((300, DIM), dtype=np.float32)
    index = HnswCPU(M=6, ef_construction=50)
    index.create(data)
    index.remove(np.arange(290))   # 290 removed, 10 present
    assert len(index) == 10
    assert len(index.search(data[0], 10, 10)) == 10
    index.remove(index.ids())
    assert len(index) == 0 and index.search(data[0], 3) == []
    # Every node removed: an insertion starts from an empty graph.
    index.add(data[0])
    assert index.search(data[0], 3) == [300]


def test_files_without_ids_keep_their_version_and_load_with_positions(tmp_path):
    rng = np.random.default_rng(1)
    data = rng.standard_normal((50, DIM), dtype=np.float32)
    index = HnswCPU(M=4, ef_construction=20)
    index.create(data)
    index.add_batch(data[:5] + 1, 2)
    saved = index.__getstate__()
    assert saved[8:12] == (1).to_bytes(4, "little")
    index.save(tmp_path / "old.lmt")
    loaded = HnswCPU.load(tmp_path / "old.lmt")
    assert loaded.ids().tolist() == list(range(55))
    loaded.add(data[7])
    assert loaded.ids()[-1] == 55
    # One explicit id makes it the new version; the bytes carry the ids.
    index.add(data[0], id=1000)
    assert index.__getstate__()[8:12] == (2).to_bytes(4, "little")
    assert pickle.loads(pickle.dumps(index)).ids().tolist() == list(range(55)) + [1000]


def test_get_is_bit_for_bit_for_cosine():
    v = np.array([[3.0, 4.0, 0.0, 1e-30, -2.5, 7.0]], dtype=np.float32)
    index = HnswCPU(distance_type=DistanceType.COSINE)
    index.create(v, ids=[12])
    assert index.get(12).tobytes() == v.tobytes()
    assert index.get([12, 12]).shape == (2, DIM)


def test_compaction_frees_the_removed_nodes_and_keeps_ids_and_answers():
    rng = np.random.default_rng(11)
    data = rng.standard_normal((2000, DIM), dtype=np.float32)
    index = HnswCPU(M=8, ef_construction=60)
    index.create(data, ids=np.arange(2000) * 7 + 3)
    gone = index.ids()[rng.permutation(2000)[:1000]]
    index.remove(gone)
    queries = rng.standard_normal((20, DIM), dtype=np.float32)
    present = index.ids()
    # Searched on a copy, so that this index's scratch stays as small as its build left it.
    answers = [pickle.loads(pickle.dumps(index)).search(q, 10, 2000) for q in queries]
    before = index.memory_bytes()
    saved = len(index.__getstate__())
    index.compact(num_threads=1)
    # Half the nodes went, and their bytes with them: the index holds what a
    # copy made from its bytes (sized exactly) holds, plus the scratch of its
    # build and compaction (a tenth at this size; kept nodes would be 90 %).
    assert index.memory_bytes() < 0.65 * before
    assert index.memory_bytes() < 1.25 * pickle.loads(pickle.dumps(index)).memory_bytes()
    assert len(index.__getstate__()) < 0.55 * saved
    assert index.ids().tolist() == present.tolist()
    assert index.get(present).tobytes() == data[(present - 3) // 7].tobytes()
    assert [index.search(q, 10, 2000) for q in queries] == answers
    assert not any(int(i) in index for i in gone[:50])
    # A compacted index with nothing removed: compacting again changes nothing.
    again = index.__getstate__()
    index.compact(num_threads=2)
    assert index.__getstate__() == again
