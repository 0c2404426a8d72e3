"""What Python sees of the module: its names, the metric enumeration, the
constructor's argument rules, the ranges of the integer arguments, the
accessors, the rendered signatures and the help texts."""

import enum
import weakref

import numpy as np
import pytest

import _lumetra
from _lumetra import DistanceType, HnswCPU


class Index:
    """An object that is not an int but converts to one through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


INIT_SIGNATURE = (
    "__init__(self, M: int = 16, ef_construction: int = 200, seed: int = 42, "
    "distance_type: _lumetra.DistanceType = DistanceType.L2, force_scalar: bool = False, "
    "*, insertion: str = 'free_slot', storage: str = 'float32') -> None"
)
ARRAY = "ndarray[dtype=float32, order='C', writable=False]"
SIGNATURES = {
    "__init__": INIT_SIGNATURE,
    "__len__": "__len__(self) -> int",
    "create": f"create(self, data: {ARRAY}, *, ids: object | None = None, num_threads: int | None = None) -> None",
    "add_batch": f"add_batch(self, data: {ARRAY}, num_threads: int = 0, *, ids: object | None = None) -> None",
    "add": f"add(self, arg: {ARRAY}, /, *, id: object | None = None) -> None",
    "search": (f"search(self, query: {ARRAY}, k: int, ef_search: int = 50, *, filter: object | None = None, "
               "exact: bool = False) -> list[int]"),
    "size": "size(self) -> int",
    "dimension": "dimension(self) -> int",
    "M": "M(self) -> int",
    "ef_construction": "ef_construction(self) -> int",
    "distance_type": "distance_type(self) -> _lumetra.DistanceType",
    "insertion": "insertion(self) -> str",
    "save": "save(self, path: str | os.PathLike) -> None",
    "load": "load(path: str | os.PathLike, *, mmap: bool = False) -> _lumetra.HnswCPU",
    "__copy__": "__copy__(self) -> _lumetra.HnswCPU",
    "__deepcopy__": "__deepcopy__(self, memo: dict) -> _lumetra.HnswCPU",
    "__getstate__": "__getstate__(self) -> bytes",
    "__setstate__": "__setstate__(self, arg: bytes, /) -> None",
    "search_batch": (f"search_batch(self, queries: {ARRAY}, k: int, ef_search: int = 50, "
                     "num_threads: int = 0, *, filter: object | None = None, exact: bool = False) -> tuple"),
}


def test_module_holds_exactly_the_enum_and_the_classes():
    public = sorted(name for name in vars(_lumetra) if not name.startswith("_"))
    assert public == ["DistanceType", "HnswCPU", "IdSet"]
    assert not hasattr(_lumetra, "L2")
    # The abstract base is not bound: nothing but object above the class.
    assert HnswCPU.__mro__ == (HnswCPU, object)
    assert (HnswCPU.__module__, HnswCPU.__qualname__) == ("_lumetra", "HnswCPU")


def test_distance_type_is_a_plain_enum():
    assert issubclass(DistanceType, enum.Enum)
    for special in (enum.IntEnum, enum.Flag, enum.StrEnum, int):
        assert not issubclass(DistanceType, special)
    assert (DistanceType.__module__, DistanceType.__qualname__) == ("_lumetra", "DistanceType")
    assert [(m.name, m.value) for m in DistanceType] == [("L2", 0), ("INNER_PRODUCT", 1), ("COSINE", 2)]
    for member in DistanceType:
        assert str(member) == repr(member) == f"DistanceType.{member.name}"
        assert DistanceType(member.value) is member
    # Members are not numbers.
    assert (DistanceType.L2 == 0) is False
    assert DistanceType.COSINE != 2
    with pytest.raises(TypeError):
        DistanceType.INNER_PRODUCT + 1


DEFAULTS = dict(M=16, ef_construction=200, distance_type=DistanceType.L2, insertion="free_slot")
INSERTION = "insertion must be 'free_slot' or 'repair'"
STORAGE = "storage must be 'float32', 'float16' or 'bfloat16'"
SEED = "seed must be in 0..4294967295"

# (keyword arguments, expected accessors or the raised exception and message).
# ValueError messages are exact; a TypeError is a refused conversion, whose text
# lists the constructor's signature.
CONSTRUCTOR_CASES = [
    ({}, DEFAULTS),
    (dict(M=32, ef_construction=100, seed=7, distance_type=DistanceType.COSINE, force_scalar=True),
     dict(M=32, ef_construction=100, distance_type=DistanceType.COSINE)),
    (dict(distance_type=0), DEFAULTS),
    (dict(distance_type=1), dict(DEFAULTS, distance_type=DistanceType.INNER_PRODUCT)),
    (dict(distance_type=2), dict(DEFAULTS, distance_type=DistanceType.COSINE)),
    (dict(distance_type=3), TypeError),
    (dict(distance_type=-1), TypeError),
    (dict(distance_type=None), TypeError),
    (dict(distance_type="L2"), TypeError),
    (dict(seed=0), DEFAULTS),
    (dict(seed=4294967295), DEFAULTS),
    # Ints outside a parameter's C++ type: ValueError, checked before the core's checks.
    (dict(seed=-1), (ValueError, SEED)),
    (dict(seed=4294967296), (ValueError, SEED)),
    (dict(seed=2**40), (ValueError, SEED)),
    (dict(seed=-(2**70)), (ValueError, SEED)),
    (dict(seed=Index(2**32)), (ValueError, SEED)),
    (dict(M=0, seed=-1), (ValueError, SEED)),
    (dict(seed=-1, insertion="bogus"), (ValueError, SEED)),
    (dict(seed=1.0), TypeError),
    (dict(seed="42"), TypeError),
    (dict(seed=None), TypeError),
    (dict(M=1), dict(DEFAULTS, M=1)),
    (dict(M=True), dict(DEFAULTS, M=1)),  # bool is an int subclass
    (dict(M=16.0), TypeError),
    (dict(M="16"), TypeError),
    (dict(M=None), TypeError),
    (dict(M=2**31), (ValueError, "M is too large")),
    (dict(M=2**64), (ValueError, "M is too large")),
    # Below int's range a value is as wrong as -1, and the core says so.
    (dict(M=-(2**31) - 1), (ValueError, "M must be positive")),
    (dict(M=-(2**100)), (ValueError, "M must be positive")),
    (dict(M=0), (ValueError, "M must be positive")),
    (dict(M=-1), (ValueError, "M must be positive")),
    (dict(M=-(2**31)), (ValueError, "M must be positive")),
    # Layer 0 holds 2 * M links, which must fit an int.
    (dict(M=1073741823), dict(DEFAULTS, M=1073741823)),
    (dict(M=1073741824), (ValueError, "M is too large")),
    (dict(M=2**31 - 1), (ValueError, "M is too large")),
    (dict(ef_construction=0), (ValueError, "ef_construction must be positive")),
    (dict(ef_construction=-5), (ValueError, "ef_construction must be positive")),
    (dict(ef_construction=2**31 - 1), dict(DEFAULTS, ef_construction=2**31 - 1)),
    (dict(ef_construction=2**31), (ValueError, "ef_construction is too large")),
    (dict(ef_construction=2**63), (ValueError, "ef_construction is too large")),
    (dict(ef_construction=-(2**31) - 1), (ValueError, "ef_construction must be positive")),
    (dict(ef_construction=np.int64(2**40)), (ValueError, "ef_construction is too large")),
    (dict(M=0, ef_construction=2**31), (ValueError, "ef_construction is too large")),
    (dict(ef_construction=2**31, seed=-1), (ValueError, "ef_construction is too large")),
    (dict(ef_construction=16.0), TypeError),
    # Checked in order: M first, then its upper bound, then ef_construction.
    (dict(M=0, ef_construction=0), (ValueError, "M must be positive")),
    (dict(M=1073741824, ef_construction=0), (ValueError, "M is too large")),
    (dict(force_scalar=True), DEFAULTS),
    (dict(force_scalar=False), DEFAULTS),
    (dict(force_scalar=1), TypeError),
    (dict(force_scalar=0), TypeError),
    (dict(force_scalar=None), TypeError),
    (dict(M=Index(5), ef_construction=Index(7), seed=Index(3), distance_type=Index(1)),
     dict(M=5, ef_construction=7, distance_type=DistanceType.INNER_PRODUCT)),
    (dict(M=Index(2**31)), (ValueError, "M is too large")),
    (dict(M=Index(0)), (ValueError, "M must be positive")),
    # The insertion rule, by name only; checked after the graph parameters.
    (dict(insertion="free_slot"), DEFAULTS),
    (dict(insertion="repair"), dict(DEFAULTS, insertion="repair")),
    (dict(M=4, insertion="repair", force_scalar=True), dict(DEFAULTS, M=4, insertion="repair")),
    (dict(insertion="Repair"), (ValueError, INSERTION)),
    (dict(insertion="repair "), (ValueError, INSERTION)),
    (dict(insertion=""), (ValueError, INSERTION)),
    (dict(insertion="free_slot\0"), (ValueError, INSERTION)),
    (dict(insertion="hnswlib"), (ValueError, INSERTION)),
    (dict(insertion=1), TypeError),
    (dict(insertion=None), TypeError),
    (dict(insertion=b"repair"), TypeError),
    # The storage type, by name only; checked after the insertion rule.
    (dict(storage="float16"), dict(DEFAULTS, storage="float16")),
    (dict(storage="bfloat16", insertion="repair"), dict(DEFAULTS, storage="bfloat16", insertion="repair")),
    (dict(storage="float32"), DEFAULTS),
    (dict(storage="f16"), (ValueError, STORAGE)),
    (dict(storage="Float16"), (ValueError, STORAGE)),
    (dict(insertion="x", storage="y"), (ValueError, INSERTION)),
    (dict(M=0, storage="y"), (ValueError, "M must be positive")),
    (dict(storage=16), TypeError),
    (dict(storage=None), TypeError),
    (dict(M=0, insertion="bogus"), (ValueError, "M must be positive")),
    (dict(ef_construction=0, insertion="bogus"), (ValueError, "ef_construction must be positive")),
]


@pytest.mark.parametrize("kwargs, outcome", CONSTRUCTOR_CASES, ids=lambda v: repr(v)[:60])
def test_constructor_arguments(kwargs, outcome):
    if outcome is TypeError:
        with pytest.raises(TypeError) as err:
            HnswCPU(**kwargs)
        assert INIT_SIGNATURE in str(err.value)
    elif isinstance(outcome, tuple):
        exc, message = outcome
        with pytest.raises(exc) as err:
            HnswCPU(**kwargs)
        assert str(err.value) == message
    else:
        index = HnswCPU(**kwargs)
        assert (index.M(), index.ef_construction(), index.distance_type(), index.insertion(), index.storage()) == (
            outcome["M"], outcome["ef_construction"], outcome["distance_type"], outcome.get("insertion", "free_slot"),
            outcome.get("storage", "float32"))
        assert (len(index), index.size(), index.dimension()) == (0, 0, 0)


def test_positional_and_keyword_construction_build_the_same_index():
    rng = np.random.default_rng(3)
    data = rng.standard_normal((300, 6)).astype(np.float32)
    queries = rng.standard_normal((20, 6)).astype(np.float32)
    a = HnswCPU(8, 30, 7, DistanceType.COSINE, True)
    b = HnswCPU(M=8, ef_construction=30, seed=7, distance_type=DistanceType.COSINE, force_scalar=True)
    for index in (a, b):
        index.create(data)
    assert [a.search(q, 10, 10) for q in queries] == [b.search(q, 10, 10) for q in queries]
    # The insertion rule is keyword-only: the positional form stays the five
    # graph parameters.
    with pytest.raises(TypeError) as err:
        HnswCPU(8, 30, 7, DistanceType.COSINE, True, "repair")
    assert INIT_SIGNATURE in str(err.value)


def test_accessors_follow_the_content():
    index = HnswCPU(M=4, ef_construction=9, distance_type=DistanceType.INNER_PRODUCT)
    index.add(np.ones(5, dtype=np.float32))
    index.add(np.zeros(5, dtype=np.float32))
    assert (len(index), index.size(), index.dimension()) == (2, 2, 5)
    index.create(np.ones((7, 3), dtype=np.float32))
    assert (len(index), index.size(), index.dimension()) == (7, 7, 3)
    index.create(np.ones((0, 3), dtype=np.float32))
    assert (len(index), index.size(), index.dimension()) == (0, 0, 0)
    # The parameters never change with the content.
    assert (index.M(), index.ef_construction(), index.distance_type()) == (4, 9, DistanceType.INNER_PRODUCT)
    for value in (len(index), index.size(), index.dimension(), index.M(), index.ef_construction()):
        assert type(value) is int
    assert type(index.distance_type()) is DistanceType
    assert type(index.insertion()) is str


def test_accessors_are_methods_and_instances_take_no_new_attributes():
    index = HnswCPU()
    bound = index.M
    assert callable(bound) and bound.__self__ is index and bound.__func__ is HnswCPU.M
    assert not isinstance(bound, int)
    with pytest.raises(AttributeError):
        index.tag = 1
    with pytest.raises(TypeError):
        weakref.ref(index)


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_rendered_signatures(name):
    method = getattr(HnswCPU, name)
    # The docstring follows the rendered signature after a blank line.
    assert method.__doc__.split("\n\n")[0] == SIGNATURES[name]
    # One overload each, rendered with placeholders for the default values.
    (signature,) = method.__nb_signature__
    text, _, defaults = signature
    for i, default in enumerate(defaults or ()):
        text = text.replace(f"\\{i}", repr(default))
    assert text == "def " + SIGNATURES[name]


V4 = np.array([1.0, 2.0, 3.0, 4.0], dtype=np.float32)
ROWS4 = np.stack([V4, V4 + 1, V4 - 1])
BIG, HUGE = 2**31, 2**70
K_POS, EF_POS, THREADS_NEG = "k must be positive", "ef_search must be positive", "num_threads must not be negative"
K_BIG, EF_BIG, THREADS_BIG = "k is too large", "ef_search is too large", "num_threads is too large"

# (case, method, args, kwargs, outcome) on an index of the three rows ROWS4.
# An outcome is the exact ValueError text, TypeError for a refused conversion
# (whose text lists the signature), or "ok". An int above the C++ int's range
# is refused by the module before the core's checks, in parameter order but
# after the array's shape; one below it is refused as the core refuses -1.
INTEGER_ARGUMENT_CASES = [
    ("k 2**31 - 1", "search", (V4, BIG - 1), {}, "ok"),
    ("k 2**31", "search", (V4, BIG), {}, K_BIG),
    ("k 2**70", "search", (V4, HUGE), {}, K_BIG),
    ("k -2**31", "search", (V4, -BIG), {}, K_POS),
    ("k below -2**31", "search", (V4, -BIG - 1), {}, K_POS),
    ("k -2**70", "search", (V4, -HUGE), {}, K_POS),
    ("k 2**31 by __index__", "search", (V4, Index(BIG)), {}, K_BIG),
    ("k 2**40 as numpy int", "search", (V4, np.int64(2**40)), {}, K_BIG),
    ("k 2**32 as numpy uint", "search", (V4, np.uint64(2**32)), {}, K_BIG),
    ("k 0", "search", (V4, 0), {}, K_POS),
    ("ef 2**31 - 1", "search", (V4, 2, BIG - 1), {}, "ok"),
    ("ef 2**31", "search", (V4, 5, BIG), {}, EF_BIG),
    ("ef 2**31 by keyword", "search", (V4, 5), {"ef_search": BIG}, EF_BIG),
    ("ef below -2**31", "search", (V4, 5, -BIG - 1), {}, EF_POS),
    ("ef 0", "search", (V4, 5, 0), {}, EF_POS),
    # Order: the array's shape, then the ranges (k first), then the core.
    ("k and ef 2**31", "search", (V4, BIG, BIG), {}, K_BIG),
    ("k 2**31, ef 0", "search", (V4, BIG, 0), {}, K_BIG),
    ("k 0, ef 2**31", "search", (V4, 0, BIG), {}, EF_BIG),
    ("k below range, ef 2**31", "search", (V4, -HUGE, BIG), {}, EF_BIG),
    ("k 2**31 with a 2-D query", "search", (ROWS4, BIG), {}, "query must be a 1D float32 array"),
    ("k 2**31 with a short query", "search", (V4[:3], BIG), {}, K_BIG),
    ("k 2**31 with a NaN query", "search", (np.full(4, np.nan, np.float32), BIG), {}, K_BIG),
    # Not ints: refused conversions, as before.
    ("k float", "search", (V4, 5.0), {}, TypeError),
    ("k huge float", "search", (V4, 1e20), {}, TypeError),
    ("k str", "search", (V4, "5"), {}, TypeError),
    ("ef None", "search", (V4, 5, None), {}, TypeError),
    ("k float 2**31", "search", (V4, float(BIG)), {}, TypeError),
    ("batch k 2**31", "search_batch", (ROWS4, BIG), {}, K_BIG),
    ("batch k below range", "search_batch", (ROWS4, -BIG - 1), {}, K_POS),
    ("batch ef 2**31", "search_batch", (ROWS4, 5, BIG), {}, EF_BIG),
    ("batch threads 2**31", "search_batch", (ROWS4, 5, 50, BIG), {}, THREADS_BIG),
    ("batch threads 2**31 - 1", "search_batch", (ROWS4, 2, 50, BIG - 1), {}, "ok"),
    ("batch threads below range", "search_batch", (ROWS4, 5), {"num_threads": -HUGE}, THREADS_NEG),
    ("batch threads -1", "search_batch", (ROWS4, 5, 50, -1), {}, THREADS_NEG),
    ("batch k 0, threads 2**31", "search_batch", (ROWS4, 0, 50, BIG), {}, THREADS_BIG),
    ("batch ef 2**31, threads 2**31", "search_batch", (ROWS4, 5, BIG, BIG), {}, EF_BIG),
    ("batch k 2**31 with 1-D queries", "search_batch", (V4, BIG), {}, "queries must be a 2D float32 array"),
    ("batch threads float", "search_batch", (ROWS4, 5, 50, 1.0), {}, TypeError),
    ("add_batch threads 2**31", "add_batch", (ROWS4, BIG), {}, THREADS_BIG),
    ("add_batch threads below range", "add_batch", (ROWS4, -BIG - 1), {}, THREADS_NEG),
    ("add_batch threads 2**31, rows too short", "add_batch", (ROWS4[:, :3], BIG), {}, THREADS_BIG),
    ("add_batch threads 2**31 with 1-D data", "add_batch", (V4, BIG), {}, "data must be a 2D float32 array"),
    ("add_batch threads str", "add_batch", (ROWS4, "2"), {}, TypeError),
    ("create threads 2**31", "create", (ROWS4,), {"num_threads": BIG}, THREADS_BIG),
    ("create threads 2**31, NaN row", "create", (ROWS4 * np.nan,), {"num_threads": BIG}, THREADS_BIG),
    ("create threads below range", "create", (ROWS4,), {"num_threads": -HUGE}, THREADS_NEG),
    ("create threads 2**31 with 1-D data", "create", (V4,), {"num_threads": BIG}, "data must be a 2D float32 array"),
    ("create threads float", "create", (ROWS4,), {"num_threads": 2.0}, TypeError),
]


@pytest.mark.parametrize("method, args, kwargs, outcome", [c[1:] for c in INTEGER_ARGUMENT_CASES],
                         ids=[c[0] for c in INTEGER_ARGUMENT_CASES])
def test_integer_arguments_outside_their_range(method, args, kwargs, outcome):
    index = HnswCPU(M=4, ef_construction=20, seed=5)
    index.create(ROWS4)
    twin = HnswCPU(M=4, ef_construction=20, seed=5)
    twin.create(ROWS4)
    if outcome == "ok":
        getattr(index, method)(*args, **kwargs)
        return
    with pytest.raises(TypeError if outcome is TypeError else ValueError) as err:
        getattr(index, method)(*args, **kwargs)
    if outcome is TypeError:
        assert "incompatible function arguments" in str(err.value)
        assert getattr(HnswCPU, method).__doc__.split("\n\n")[0] in str(err.value)
    else:
        assert str(err.value) == outcome
        # help() names the refusal.
        assert f"ValueError: {outcome}\n" in getattr(HnswCPU, method).__doc__ + "\n"
    # A refused call changed nothing: the same content and generator position.
    for index_ in (index, twin):
        index_.add(V4 * 3)
    assert [index.search(q, 4) for q in ROWS4] == [twin.search(q, 4) for q in ROWS4]
    assert len(index) == len(twin) == 4


def test_new_refusals_are_exported_with_the_others():
    texts = set(_lumetra._messages.values())
    assert {K_BIG, EF_BIG, THREADS_BIG, "ef_construction is too large", SEED} <= texts
    assert len(texts) == len(_lumetra._messages), "two keys share a text"


def _is_sentence(line):
    return bool(line) and line[0].isupper() and line.endswith(".") and line == line.strip()


PUBLIC = {name: getattr(HnswCPU, name) for name in vars(HnswCPU)
          if callable(getattr(HnswCPU, name)) and hasattr(getattr(HnswCPU, name), "__nb_signature__")}


def test_every_method_has_help():
    # Every bound function, the public ones and the protocol methods.
    assert set(SIGNATURES) <= set(PUBLIC)
    for name, method in PUBLIC.items():
        (signature,) = method.__nb_signature__
        doc = signature[1]
        assert doc, f"HnswCPU.{name} has no docstring"
        # help() shows the signature, a blank line, then a one-line summary sentence.
        head, blank, first, *_ = method.__doc__.split("\n") + [""]
        assert head.startswith(name + "(")
        assert blank == "" and _is_sentence(first), f"HnswCPU.{name}: {first!r}"
        assert first == doc.split("\n")[0]


@pytest.mark.parametrize("obj", [_lumetra, HnswCPU, DistanceType, *DistanceType], ids=repr)
def test_module_class_and_enum_have_help(obj):
    doc = obj.__doc__
    assert doc and _is_sentence(doc.split("\n")[0]), repr(doc)
