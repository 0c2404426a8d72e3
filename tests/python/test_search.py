"""Building and querying from Python: answer quality against a brute-force
search, the order of answers, reproducibility, bulk builds, array conversion
and every refused call with its exact error."""

import math

import numpy as np
import pytest

from conftest import DistanceType, HnswCPU, brute_force, is_ranked, make_blobs

L2, IP, COSINE = DistanceType.L2, DistanceType.INNER_PRODUCT, DistanceType.COSINE
METRICS = list(DistanceType)

# Measured recall@10 on the blobs (M=16, ef_construction=100, ef_search=50):
# L2 0.9995, INNER_PRODUCT 0.8465, COSINE 1.0. The inner product is not a
# metric (a vector need not be its own nearest), so the walk is less reliable.
RECALL_FLOOR = {L2: 0.98, IP: 0.80, COSINE: 0.98}


@pytest.mark.parametrize("insertion", ["free_slot", "repair"])
@pytest.mark.parametrize("metric", METRICS)
def test_recall_at_10_against_brute_force(metric, insertion, blobs, blob_index):
    data, queries = blobs
    index = blob_index(metric, insertion=insertion)
    hits = 0
    for q in queries:
        hits += len(set(index.search(q, 10)) & set(brute_force(metric, data, q, 10)))
    assert hits / (10 * len(queries)) >= RECALL_FLOOR[metric]


@pytest.mark.parametrize("metric", METRICS)
def test_answers_are_ranked_nearest_first(metric, blobs, blob_index):
    # Nearest means the smallest squared distance for L2 and the largest dot
    # product or cosine for the similarities; equal values go to the smaller id.
    data, queries = blobs
    index = blob_index(metric)
    for q in queries:
        result = index.search(q, 20)
        assert len(result) == 20
        assert is_ranked(metric, data, q, result), result


@pytest.mark.parametrize("metric, expected", [(L2, [0, 1, 3, 2]), (IP, [1, 0, 3, 2]), (COSINE, [0, 1, 3, 2])])
def test_small_example_per_metric(metric, expected):
    # Against (1, 0): L2 gives 0, 1, 4, 1; the dot product 1, 2, -1, 0; the
    # cosine 1, 1, -1, 0. Ties (ids 1 and 3 for L2, 0 and 1 for the cosine)
    # go to the smaller id.
    index = HnswCPU(distance_type=metric)
    index.create(np.array([[1, 0], [2, 0], [-1, 0], [0, 1]], dtype=np.float32))
    result = index.search(np.array([1, 0], dtype=np.float32), 4)
    assert result == expected
    assert type(result) is list and all(type(i) is int for i in result)


@pytest.mark.parametrize("metric", [L2, COSINE])
def test_a_stored_vector_finds_itself_first(metric, blobs, blob_index):
    data, _ = blobs
    index = blob_index(metric)
    for i in range(0, len(data), 10):
        assert index.search(data[i], 1) == [i]


@pytest.mark.parametrize("insertion", ["free_slot", "repair"])
@pytest.mark.parametrize("metric", METRICS)
def test_scalar_and_vector_paths_build_the_same_index(metric, insertion, blobs, blob_index):
    # Both paths compute bit-identical distances, so the graphs and every
    # answer must be the same, not merely similar.
    _, queries = blobs
    fast, scalar = blob_index(metric, False, insertion), blob_index(metric, True, insertion)
    for q in queries:
        assert fast.search(q, 50) == scalar.search(q, 50)
        assert fast.search(q, 5, 5) == scalar.search(q, 5, 5)


def test_repairing_rule_reaches_every_vector_where_the_free_slot_one_does_not():
    # With M = 4 the free-slot rule's full lists take no more back-links and
    # cut later vectors off; the repairing rule re-selects them.
    data = np.random.default_rng(9).standard_normal((3000, 4)).astype(np.float32)
    reached = {}
    for insertion in ("free_slot", "repair"):
        index = HnswCPU(4, 64, 3, insertion=insertion)
        index.create(data)
        reached[insertion] = len(set(index.search(data[0], len(data), len(data))))
    assert reached["repair"] == len(data)
    assert reached["free_slot"] < 0.9 * len(data)


@pytest.mark.parametrize("insertion", ["free_slot", "repair"])
def test_same_seed_and_calls_give_the_same_answers(insertion):
    data = make_blobs(800, 16, 10, seed=5)
    queries = make_blobs(100, 16, 10, seed=6)

    def build(seed):
        index = HnswCPU(8, 40, seed, insertion=insertion)
        index.create(data[:500])
        for row in data[500:]:
            index.add(row)
        return index

    def answers(index):
        return [index.search(q, 10, 10) for q in queries]

    first = answers(build(11))
    assert answers(build(11)) == first
    # The seed drives the levels: another seed builds another graph.
    assert answers(build(12)) != first
    # create never reseeds: a second create of the same rows draws other levels
    # than the first create of a fresh index did.
    again = build(11)
    again.create(data)
    fresh = HnswCPU(8, 40, 11, insertion=insertion)
    fresh.create(data)
    assert answers(again) != answers(fresh)


def test_create_replaces_the_content_and_restarts_ids():
    rng = np.random.default_rng(8)
    index = HnswCPU(M=4, ef_construction=20)
    for row in rng.standard_normal((20, 4)).astype(np.float32):
        index.add(row)
    rows = rng.standard_normal((10, 6)).astype(np.float32)
    index.create(rows)
    assert (len(index), index.size(), index.dimension()) == (10, 10, 6)
    assert [index.search(r, 1) for r in rows] == [[i] for i in range(10)]
    with pytest.raises(ValueError, match="^query dimension does not match index$"):
        index.search(np.zeros(4, dtype=np.float32), 1)
    extra = np.full(6, 9.0, dtype=np.float32)
    index.add(extra)
    assert index.search(extra, 1) == [10]


def test_create_with_no_rows_or_no_columns_empties_the_index():
    index = HnswCPU()
    index.create(np.ones((5, 4), dtype=np.float32))
    index.create(np.ones((0, 4), dtype=np.float32))
    assert (len(index), index.dimension()) == (0, 0)
    index.add(np.ones(3, dtype=np.float32))
    assert (len(index), index.dimension()) == (1, 3)
    with pytest.raises(ValueError) as err:
        index.create(np.ones((3, 0), dtype=np.float32))
    assert str(err.value) == "embedding dimension must be positive"
    assert (len(index), index.dimension()) == (0, 0)


@pytest.mark.parametrize("row, value", [(3, math.nan), (0, math.inf), (5, -math.inf)])
def test_create_stops_at_a_non_finite_row_and_keeps_the_rows_before(row, value):
    rng = np.random.default_rng(4)
    rows = rng.standard_normal((6, 4)).astype(np.float32)
    bad = rows.copy()
    bad[row, 1] = value
    index = HnswCPU(M=4, ef_construction=10, seed=9)
    index.add(np.ones(7, dtype=np.float32))
    with pytest.raises(ValueError) as err:
        index.create(bad)
    assert str(err.value) == "embedding must be finite"
    assert len(index) == row
    if row == 0:
        # Nothing kept: no dimension is fixed, so any length is welcome next.
        assert index.dimension() == 0
        index.add(np.ones(7, dtype=np.float32))
        assert (len(index), index.dimension()) == (1, 7)
        return
    # The kept rows form the same index that a create of just those rows builds,
    # and the refused row drew no level: later adds agree too.
    same = HnswCPU(M=4, ef_construction=10, seed=9)
    same.add(np.ones(7, dtype=np.float32))
    same.create(rows[:row])
    later = rng.standard_normal((300, 4)).astype(np.float32)
    for r in later:
        index.add(r)
        same.add(r)
    for q in later[::6]:
        assert index.search(q, 10, 5) == same.search(q, 10, 5)
    assert [index.search(rows[i], 1) for i in range(row)] == [[i] for i in range(row)]


def _rows_of_wider(x):
    return np.repeat(x, 2, axis=0)[::2]


def _readonly(x):
    x = x.copy()
    x.flags.writeable = False
    return x


# Small integers so that every conversion to float32 is exact.
INT_ROWS = np.random.default_rng(12).integers(-8, 8, (120, 6)).astype(np.float32)

LAYOUTS_2D = {
    "float64": lambda x: x.astype(np.float64),
    "int64": lambda x: x.astype(np.int64),
    "every second row": _rows_of_wider,
    "every second column": lambda x: np.repeat(x, 2, axis=1)[:, ::2],
    "fortran order": np.asfortranarray,
    "transposed view": lambda x: np.ascontiguousarray(x.T).T,
    "reversed view": lambda x: x[::-1].copy()[::-1],
    "read-only": _readonly,
}
LAYOUTS_1D = {
    "float64": lambda v: v.astype(np.float64),
    "int64": lambda v: v.astype(np.int64),
    "every second element": lambda v: np.repeat(v, 2)[::2],
    "reversed view": lambda v: v[::-1].copy()[::-1],
    "read-only": _readonly,
}


@pytest.mark.parametrize("layout", list(LAYOUTS_2D))
def test_create_takes_any_layout_as_its_float32_copy(layout):
    converted = LAYOUTS_2D[layout](INT_ROWS)
    assert not (converted.dtype == np.float32 and converted.flags.c_contiguous and converted.flags.writeable)
    plain, other = HnswCPU(M=6, ef_construction=30, seed=2), HnswCPU(M=6, ef_construction=30, seed=2)
    plain.create(INT_ROWS)
    other.create(converted)
    assert (len(other), other.dimension()) == (120, 6)
    for q in INT_ROWS[::7]:
        assert other.search(q, 10) == plain.search(q, 10)


@pytest.mark.parametrize("layout", list(LAYOUTS_1D))
def test_add_and_search_take_any_layout_as_its_float32_copy(layout):
    convert = LAYOUTS_1D[layout]
    plain, other = HnswCPU(M=6, ef_construction=30, seed=2), HnswCPU(M=6, ef_construction=30, seed=2)
    for row in INT_ROWS:
        plain.add(row)
        other.add(convert(row))
    for q in INT_ROWS[::7]:
        assert other.search(convert(q), 10) == plain.search(q, 10)
        assert other.search(q, 10) == plain.search(q, 10)


def test_result_length_limits(blobs, blob_index):
    data, queries = blobs
    index = blob_index(L2)
    q = queries[0]
    # The layer-0 breadth is not raised to k, so ef_search caps the answer.
    assert len(index.search(q, 10, 3)) == 3
    assert index.search(q, 5) == index.search(q, 5, 50) == index.search(query=q, k=5, ef_search=50)
    assert len(index.search(q, 100)) == 50
    assert len(index.search(q, 100, 100)) == 100
    # The largest values the 32-bit parameters take are accepted; a breadth
    # beyond the size of the index walks all of layer 0, so the answer is exact.
    assert len(index.search(q, 2**31 - 1)) == 50
    assert index.search(q, 10, 2**31 - 1) == brute_force(L2, data, q, 10)

    small = HnswCPU()
    small.create(data[:5])
    result = small.search(q, 10)
    assert sorted(result) == [0, 1, 2, 3, 4] and is_ranked(L2, data[:5], q, result)
    assert small.search(q, 2**31 - 1, 2**31 - 1) == result


@pytest.mark.parametrize("metric", METRICS)
def test_one_vector_index_always_answers_its_vector(metric):
    index = HnswCPU(distance_type=metric)
    index.add(np.array([0.5, -2.0, 1.0], dtype=np.float32))
    for q in ([0.5, -2.0, 1.0], [0, 0, 0], [-1e30, 1e30, 3]):
        for k, ef in ((1, 1), (10, 50), (2**31 - 1, 1)):
            assert index.search(np.array(q, dtype=np.float32), k, ef) == [0]


def test_empty_index_answers_nothing_for_any_query_length():
    index = HnswCPU()
    for length in (0, 3, 100):
        assert index.search(np.ones(length, dtype=np.float32), 5) == []
    assert index.search(np.array([math.nan], dtype=np.float32), 1) == []


DIM = 8
V = np.linspace(-1.0, 1.0, DIM, dtype=np.float32)
ROWS = np.random.default_rng(1).standard_normal((40, DIM)).astype(np.float32)


def _with(value, length=DIM):
    v = np.resize(V, length).astype(np.float32)
    v[length // 2] = value
    return v


NAN, INF = math.nan, math.inf
SEARCH_1D = "query must be a 1D float32 array"
ADD_1D = "embedding must be a 1D float32 array"
CREATE_2D = "data must be a 2D float32 array"
QUERY_DIM = "query dimension does not match index"
EMB_DIM = "embedding dimension does not match index"
K_POS, EF_POS = "k must be positive", "ef_search must be positive"

# (case, index kind, method, args, kwargs, message). A message is a ValueError
# with exactly that text; None is a refused conversion (TypeError). A call that
# fails changes nothing.
BAD_CALLS = [
    # The shape of the array is checked before anything the core checks.
    ("2-D query", "filled", "search", (np.zeros((1, DIM), np.float32), 5), {}, SEARCH_1D),
    ("2-D query with k 0", "filled", "search", (np.zeros((1, DIM), np.float32), 0), {}, SEARCH_1D),
    ("2-D query with k and ef 0", "filled", "search", (np.zeros((2, DIM), np.float32), 0, 0), {}, SEARCH_1D),
    ("2-D query on empty index", "empty", "search", (np.zeros((2, 2), np.float32), 1), {}, SEARCH_1D),
    ("0-d query", "filled", "search", (np.array(1.0, np.float32), 5), {}, SEARCH_1D),
    ("2-D add", "filled", "add", (np.zeros((1, DIM), np.float32),), {}, ADD_1D),
    ("2-D add on empty index", "empty", "add", (np.zeros((DIM, 1), np.float32),), {}, ADD_1D),
    ("0-d add", "filled", "add", (np.array(1.0, np.float32),), {}, ADD_1D),
    ("1-D create", "filled", "create", (V,), {}, CREATE_2D),
    ("3-D create", "filled", "create", (np.zeros((2, 2, DIM), np.float32),), {}, CREATE_2D),
    ("0-d create", "filled", "create", (np.array(1.0, np.float32),), {}, CREATE_2D),
    # Core checks of search, in their order: k, ef_search, length, finiteness.
    ("k 0", "filled", "search", (V, 0), {}, K_POS),
    ("k -1", "filled", "search", (V, -1), {}, K_POS),
    ("k -2**31", "filled", "search", (V, -(2**31)), {}, K_POS),
    # An int outside int's range: too large is the module's refusal, too small the core's.
    ("k 2**31", "filled", "search", (V, 2**31), {}, "k is too large"),
    ("k below -2**31", "filled", "search", (V, -(2**31) - 1), {}, K_POS),
    ("ef 2**31", "filled", "search", (V, 5, 2**31), {}, "ef_search is too large"),
    ("k and ef 0", "filled", "search", (V, 0, 0), {}, K_POS),
    ("k 0 on empty index", "empty", "search", (V, 0), {}, K_POS),
    ("ef 0", "filled", "search", (V, 5, 0), {}, EF_POS),
    ("ef -1", "filled", "search", (V, 5), {"ef_search": -1}, EF_POS),
    ("ef 0 with short query", "filled", "search", (V[:3], 5, 0), {}, EF_POS),
    ("ef 0 on empty index", "empty", "search", (V, 5, 0), {}, EF_POS),
    ("empty query", "filled", "search", (np.zeros(0, np.float32), 5), {}, QUERY_DIM),
    ("short query", "filled", "search", (V[:-1], 5), {}, QUERY_DIM),
    ("long NaN query", "filled", "search", (_with(NAN, DIM + 1), 5), {}, QUERY_DIM),
    ("NaN query", "filled", "search", (_with(NAN), 5), {}, "query must be finite"),
    ("inf query", "filled", "search", (_with(INF), 5), {}, "query must be finite"),
    ("-inf query", "filled", "search", (_with(-INF), 5), {}, "query must be finite"),
    # Core checks of add, in their order: empty, length, finiteness.
    ("empty add", "filled", "add", (np.zeros(0, np.float32),), {}, "embedding must not be empty"),
    ("empty add on empty index", "empty", "add", (np.zeros(0, np.float32),), {}, "embedding must not be empty"),
    ("short add", "filled", "add", (V[:-1],), {}, EMB_DIM),
    ("long NaN add", "filled", "add", (_with(NAN, DIM + 1),), {}, EMB_DIM),
    ("NaN add", "filled", "add", (_with(NAN),), {}, "embedding must be finite"),
    ("inf add", "filled", "add", (_with(INF),), {}, "embedding must be finite"),
    ("-inf add", "filled", "add", (_with(-INF),), {}, "embedding must be finite"),
    ("NaN first add", "empty", "add", (_with(NAN),), {}, "embedding must be finite"),
    # Refused conversions.
    ("list query", "filled", "search", (V.tolist(), 5), {}, None),
    ("None query", "filled", "search", (None, 5), {}, None),
    ("str query", "filled", "search", ("abcdefgh", 5), {}, None),
    ("complex query", "filled", "search", (V.astype(np.complex64), 5), {}, None),
    ("object query", "filled", "search", (V.astype(object), 5), {}, None),
    ("missing k", "filled", "search", (V,), {}, None),
    ("float k", "filled", "search", (V, 5.0), {}, None),
    ("str k", "filled", "search", (V, "5"), {}, None),
    ("None k", "filled", "search", (V, None), {}, None),
    ("ef None", "filled", "search", (V, 5), {"ef_search": None}, None),
    ("extra search argument", "filled", "search", (V, 5, 50, 1), {}, None),
    ("unknown keyword", "filled", "search", (V, 5), {"ef": 50}, None),
    ("list add", "filled", "add", (V.tolist(),), {}, None),
    ("None add", "filled", "add", (None,), {}, None),
    ("str add", "filled", "add", ("abcdefgh",), {}, None),
    ("add by keyword", "filled", "add", (), {"arg": V}, None),
    ("add without array", "filled", "add", (), {}, None),
    ("add of two arrays", "filled", "add", (V, V), {}, None),
    ("list create", "filled", "create", (ROWS.tolist(),), {}, None),
    ("None create", "filled", "create", (None,), {}, None),
    ("create by keyword", "filled", "create", (), {"arg": ROWS}, None),
]


@pytest.fixture
def indexes():
    filled = HnswCPU(M=4, ef_construction=20, seed=5)
    filled.create(ROWS)
    return {"filled": filled, "empty": HnswCPU()}


@pytest.mark.parametrize("kind, method, args, kwargs, message", [c[1:] for c in BAD_CALLS],
                         ids=[c[0] for c in BAD_CALLS])
def test_bad_calls(indexes, kind, method, args, kwargs, message):
    index = indexes[kind]
    before = (len(index), index.dimension(), index.search(V, 10) if len(index) else [])
    with pytest.raises(TypeError if message is None else ValueError) as err:
        getattr(index, method)(*args, **kwargs)
    if message is None:
        # The text of a refused conversion lists the method's signature, the
        # first paragraph of its __doc__.
        assert getattr(HnswCPU, method).__doc__.split("\n\n")[0] in str(err.value)
    else:
        assert str(err.value) == message
    assert (len(index), index.dimension(), index.search(V, 10) if len(index) else []) == before
