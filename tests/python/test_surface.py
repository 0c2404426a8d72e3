"""What Python sees of the module: its names, the metric enumeration, the
constructor's argument rules, the accessors and the rendered signatures."""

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
    "*, insertion: str = 'free_slot') -> None"
)
ARRAY = "ndarray[dtype=float32, order='C', writable=False]"
SIGNATURES = {
    "__init__": INIT_SIGNATURE,
    "__len__": "__len__(self) -> int",
    "create": f"create(self, data: {ARRAY}, *, num_threads: int | None = None) -> None",
    "add_batch": f"add_batch(self, data: {ARRAY}, num_threads: int = 0) -> None",
    "add": f"add(self, arg: {ARRAY}, /) -> None",
    "search": f"search(self, query: {ARRAY}, k: int, ef_search: int = 50) -> list[int]",
    "size": "size(self) -> int",
    "dimension": "dimension(self) -> int",
    "M": "M(self) -> int",
    "ef_construction": "ef_construction(self) -> int",
    "distance_type": "distance_type(self) -> _lumetra.DistanceType",
    "insertion": "insertion(self) -> str",
    "save": "save(self, path: str | os.PathLike) -> None",
    "load": "load(path: str | os.PathLike) -> _lumetra.HnswCPU",
    "__copy__": "__copy__(self) -> _lumetra.HnswCPU",
    "__deepcopy__": "__deepcopy__(self, memo: dict) -> _lumetra.HnswCPU",
    "__getstate__": "__getstate__(self) -> bytes",
    "__setstate__": "__setstate__(self, arg: bytes, /) -> None",
}


def test_module_holds_exactly_the_enum_and_the_class():
    public = sorted(name for name in vars(_lumetra) if not name.startswith("_"))
    assert public == ["DistanceType", "HnswCPU"]
    assert not hasattr(_lumetra, "L2")
    assert _lumetra.__doc__ is None
    # The abstract base is not bound: nothing but object above the class.
    assert HnswCPU.__mro__ == (HnswCPU, object)
    assert (HnswCPU.__module__, HnswCPU.__qualname__, HnswCPU.__doc__) == ("_lumetra", "HnswCPU", None)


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
    (dict(seed=-1), TypeError),
    (dict(seed=4294967296), TypeError),
    (dict(seed=None), TypeError),
    (dict(M=1), dict(DEFAULTS, M=1)),
    (dict(M=True), dict(DEFAULTS, M=1)),  # bool is an int subclass
    (dict(M=16.0), TypeError),
    (dict(M="16"), TypeError),
    (dict(M=None), TypeError),
    (dict(M=2**31), TypeError),
    (dict(M=-(2**31) - 1), TypeError),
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
    (dict(ef_construction=2**31), TypeError),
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
    (dict(M=Index(2**31)), TypeError),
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
        assert (index.M(), index.ef_construction(), index.distance_type(), index.insertion()) == (
            outcome["M"], outcome["ef_construction"], outcome["distance_type"], outcome.get("insertion", "free_slot"))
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
    assert method.__doc__ == SIGNATURES[name]
    # One overload each, rendered with placeholders for the default values.
    (signature,) = method.__nb_signature__
    text, _, defaults = signature
    for i, default in enumerate(defaults or ()):
        text = text.replace(f"\\{i}", repr(default))
    assert text == "def " + SIGNATURES[name]
