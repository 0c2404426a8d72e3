"""Float16 and bfloat16 storage: rows are rounded once, to nearest with ties to
even, when they go in; what `get` returns, every distance and every answer are
those of the stored values, checked against NumPy's conversion, a plain
bfloat16 rounding and an exact scan of a dict of id -> stored vector."""

import copy
import pickle
import struct

import numpy as np
import pytest

import _lumetra
from conftest import ranking_values

DistanceType = _lumetra.DistanceType
HnswCPU = _lumetra.HnswCPU
IdSet = _lumetra.IdSet
MSG = _lumetra._messages

METRICS = [DistanceType.L2, DistanceType.INNER_PRODUCT, DistanceType.COSINE]


def crc32c(data):
    """CRC-32C (Castagnoli, reflected), the index file's checksum, written out plainly."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def bfloat16(values):
    """float32 -> bfloat16 -> float32, rounding to nearest with ties to even on the bits."""
    bits = np.asarray(values, dtype=np.float32).view(np.uint32).astype(np.uint64)
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16 << 16
    return rounded.astype(np.uint32).view(np.float32)


def stored(storage, values):
    values = np.asarray(values, dtype=np.float32)
    if storage == "float16":
        return values.astype(np.float16).astype(np.float32)
    if storage == "bfloat16":
        return bfloat16(values)
    return values


# Each type's edges: its largest finite value and values that round onto it,
# the smallest normal, subnormals and the ties below the smallest one, signed
# zeros, and ties between neighbours.
EDGES = {
    "float16": [65504.0, -65504.0, 65519.0, 2.0**-14, 2.0**-24, -(2.0**-24), 2.0**-25, 3 * 2.0**-26,
                0.0, -0.0, 1.0 + 2.0**-11, 1.0 + 3 * 2.0**-11, 1e-8, -1e-8],
    "bfloat16": [float(np.frombuffer(np.uint32(0x7F7F0000).tobytes(), np.float32)[0]),
                 float(np.frombuffer(np.uint32(0x7F7F7FFF).tobytes(), np.float32)[0]),
                 np.finfo(np.float32).tiny, 2.0**-133, -(2.0**-133), 2.0**-149, 0.0, -0.0,
                 1.0 + 2.0**-8, 1.0 + 3 * 2.0**-8, 1e-40],
}


def edge_rows(storage, n, dim, seed=3):
    rng = np.random.default_rng(seed)
    rows = (rng.standard_normal((n, dim)) * 0.5 + rng.standard_normal(dim)).astype(np.float32)
    edges = np.array(EDGES[storage], dtype=np.float32)
    mask = rng.random((n, dim)) < 0.08
    rows[mask] = rng.choice(edges, mask.sum())
    rows[5] = np.resize(edges, dim)
    return rows


@pytest.mark.parametrize("storage", ["float16", "bfloat16"])
def test_stored_values_are_the_rounded_rows_on_every_way_in(storage):
    dim = 24
    rows = edge_rows(storage, 120, dim)
    want = stored(storage, rows)
    ways = {
        "create": lambda ix: ix.create(rows, num_threads=3),
        "add_batch": lambda ix: ix.add_batch(rows, 2),
        "add": lambda ix: [ix.add(r) for r in rows],
    }
    for way, put in ways.items():
        index = HnswCPU(8, 40, 1, storage=storage)
        put(index)
        got = index.get(np.arange(len(rows)))
        assert got.dtype == np.float32
        # Bit for bit: signed zeros and subnormals included.
        assert np.array_equal(got.view(np.uint32), want.view(np.uint32)), way
    index.update([7, 9], rows[:2][::-1])
    assert np.array_equal(index.get([7, 9]).view(np.uint32), want[:2][::-1].view(np.uint32))
    twin = copy.copy(index)
    assert twin.storage() == storage
    assert np.array_equal(twin.get(np.arange(len(rows))), index.get(np.arange(len(rows))))


@pytest.mark.parametrize("storage", ["float16", "bfloat16"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("force_scalar", [False, True])
def test_answers_are_the_exact_scan_of_the_stored_values(storage, metric, force_scalar):
    rng = np.random.default_rng(11)
    n, dim = 600, 40
    rows = edge_rows(storage, n, dim)
    ids = rng.choice(10**9, n, replace=False).astype(np.int64)
    index = HnswCPU(8, 60, 2, metric, force_scalar, storage=storage)
    index.create(rows, ids=ids, num_threads=4)
    gone = ids[::5]
    index.remove(gone)
    model = {int(i): v for i, v in zip(ids, stored(storage, rows)) if i not in set(gone.tolist())}
    keys = np.array(sorted(model))
    table = np.array([model[int(k)] for k in keys])
    queries = np.vstack([rows[:6] + 0.01, rng.standard_normal((6, dim)).astype(np.float32)]).astype(np.float32)
    allowed = IdSet(keys[::3])
    # One batch: its queries share each pass over the rows (the blocked scan
    # for L2, rows widened once for all queries otherwise).
    got, dist = index.search_batch(queries, 10, 50, exact=True)
    for i, q in enumerate(queries):
        values = ranking_values(metric, table, q)
        order = np.lexsort((keys, values))
        assert got[i].tolist() == keys[order[:10]].tolist()
        raw = -values[order[:10]] if metric != DistanceType.L2 else values[order[:10]]
        assert dist[i].tolist() == raw.tolist()
        assert index.search(q, 10, 50, exact=True) == got[i].tolist()
        inside = np.isin(keys, keys[::3])
        sub = np.lexsort((keys[inside], values[inside]))
        assert index.search(q, 10, 50, filter=allowed, exact=True) == keys[inside][sub[:10]].tolist()


@pytest.mark.parametrize("storage", ["float16", "bfloat16"])
def test_the_graph_does_not_depend_on_the_thread_count(storage):
    rows = edge_rows(storage, 800, 16)
    saved = set()
    for threads in (1, 2, 7):
        index = HnswCPU(8, 40, 4, insertion="repair", storage=storage)
        index.create(rows, num_threads=threads)
        saved.add(index.__getstate__())
    assert len(saved) == 1


@pytest.mark.parametrize("storage", ["float16", "bfloat16"])
def test_saved_16_bit_rows_load_and_pickle_bit_for_bit(tmp_path, storage):
    rows = edge_rows(storage, 300, 12)
    index = HnswCPU(8, 40, 4, DistanceType.COSINE, storage=storage)
    index.create(rows, ids=np.arange(300) * 3)
    index.remove([0, 3])
    path = tmp_path / "x.lmt"
    index.save(path)
    queries = rows[::30] + np.float32(0.01)
    want = index.search_batch(queries, 10, 30)
    for other in (HnswCPU.load(path), HnswCPU.load(path, mmap=True), pickle.loads(pickle.dumps(index)),
                  copy.deepcopy(index)):
        assert other.storage() == storage
        assert np.array_equal(other.get(other.ids()).view(np.uint32), index.get(index.ids()).view(np.uint32))
        got = other.search_batch(queries, 10, 30)
        assert got[0].tolist() == want[0].tolist() and got[1].tobytes() == want[1].tobytes()
    # A stored bit pattern of infinity (its checksums made right) is refused
    # like a non-finite float32.
    data = bytearray(path.read_bytes())
    nodes, slots = struct.unpack_from("<QQ", data, 40)
    up = lambda at: -(-at // 64) * 64  # noqa: E731  (sections start on 64-byte lines)
    vectors = up(up(2572 + 4 * nodes) + 4 * slots)
    struct.pack_into("<H", data, vectors + 2 * 5, {"float16": 0x7C00, "bfloat16": 0x7F80}[storage])
    struct.pack_into("<I", data, len(data) - 4, crc32c(bytes(data[:-4])))
    path.write_bytes(bytes(data))
    for mmap in (False, True):
        with pytest.raises(ValueError) as e:
            HnswCPU.load(path, mmap=mmap)
        assert str(e.value) == "index file has a non-finite vector"


def test_storage_names_and_refusals():
    assert HnswCPU().storage() == "float32"
    for name in ("float32", "float16", "bfloat16"):
        assert HnswCPU(storage=name).storage() == name
    for bad in ("float64", "FLOAT16", "half", ""):
        with pytest.raises(ValueError) as e:
            HnswCPU(storage=bad)
        assert str(e.value) == MSG["storage"]
    with pytest.raises(TypeError):
        HnswCPU(storage=16)
    with pytest.raises(TypeError):
        HnswCPU(16, 200, 42, DistanceType.L2, False, "free_slot", "float16")  # keyword only


@pytest.mark.parametrize("storage, value, fits", [
    ("float16", 65504.0, True), ("float16", 65519.996, True), ("float16", 65520.0, False),
    ("float16", -7e4, False), ("float16", 1e-30, True),
    ("bfloat16", 3.3895e38, True), ("bfloat16", 3.4e38, False), ("bfloat16", -3.4e38, False),
    ("float32", 3.4e38, True),
])
def test_values_outside_the_storage_range_are_refused(storage, value, fits):
    index = HnswCPU(4, 10, storage=storage)
    index.add(np.ones(3, np.float32))
    row = np.array([0.5, value, 1.0], np.float32)
    calls = [lambda: index.add(row), lambda: index.add_batch(row[None]), lambda: index.update([0], row[None])]
    for call in calls:
        if fits:
            call()
            continue
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == MSG["embedding_range"]
        assert len(index) == 1 and index.get([0]).tolist() == [[1.0, 1.0, 1.0]]
    # NaN keeps its own message.
    with pytest.raises(ValueError) as e:
        index.add(np.array([np.nan, value, 1.0], np.float32))
    assert str(e.value) == MSG["embedding_finite"]
