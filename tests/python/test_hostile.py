"""Objects a careless or hostile caller can hand the module: subclasses,
uninitialised instances, arrays that claim to live on a device, exporters that
misbehave, and arrays changed behind the index's back. Every one must end in a
Python exception, never in a crash or a read of memory the index does not own."""

import ctypes
import gc
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _lumetra
from conftest import HnswCPU, DistanceType

# nanobind warns when it meets an instance whose __init__ never ran; the
# TypeError that follows is what these tests are about.
pytestmark = pytest.mark.filterwarnings("ignore:nanobind:RuntimeWarning")

V = np.array([1.0, 2.0, 3.0, 4.0], dtype=np.float32)

# One call of every method, each valid on an initialised index of dimension 4.
CALLS = {
    "__len__": lambda h: len(h),
    "size": lambda h: h.size(),
    "dimension": lambda h: h.dimension(),
    "M": lambda h: h.M(),
    "ef_construction": lambda h: h.ef_construction(),
    "distance_type": lambda h: h.distance_type(),
    "add": lambda h: h.add(V),
    "search": lambda h: h.search(V, 1),
    "create": lambda h: h.create(np.stack([V, V])),
}


def test_python_subclass_behaves_as_the_class():
    class Named(HnswCPU):
        def __init__(self, name, **kwargs):
            super().__init__(**kwargs)
            self.name = name  # subclasses get an attribute dictionary

        def nearest(self, q):
            return self.search(q, 1)[0]

    rng = np.random.default_rng(0)
    rows = rng.standard_normal((200, 4)).astype(np.float32)
    sub = Named("x", M=6, seed=3, distance_type=DistanceType.COSINE)
    plain = HnswCPU(M=6, seed=3, distance_type=DistanceType.COSINE)
    for index in (sub, plain):
        index.create(rows[:150])
        for row in rows[150:]:
            index.add(row)
    assert isinstance(sub, HnswCPU) and sub.name == "x" and sub.M() == 6
    assert [sub.search(q, 10) for q in rows[::9]] == [plain.search(q, 10) for q in rows[::9]]
    assert sub.nearest(rows[17]) == 17
    # The class's own methods work on the subclass when called unbound.
    assert HnswCPU.size(sub) == len(sub) == 200


def _skipped_init():
    class NoInit(HnswCPU):
        def __init__(self):
            pass

    return NoInit()


UNINITIALISED = {
    "subclass that skips __init__": _skipped_init,
    "bare __new__": lambda: HnswCPU.__new__(HnswCPU),
}


@pytest.mark.parametrize("make", list(UNINITIALISED.values()), ids=list(UNINITIALISED))
@pytest.mark.parametrize("call", list(CALLS.values()), ids=list(CALLS))
def test_uninitialised_instance_is_refused(make, call):
    with pytest.raises(TypeError):
        call(make())


def test_failed_construction_leaves_an_unusable_object():
    index = HnswCPU.__new__(HnswCPU)
    with pytest.raises(ValueError, match="^M must be positive$"):
        index.__init__(M=0)
    for call in CALLS.values():
        with pytest.raises(TypeError):
            call(index)
    # A later successful __init__ makes it a normal index.
    index.__init__(M=5)
    index.add(V)
    assert (len(index), index.M(), index.search(V, 3)) == (1, 5, [0])


def test_second_init_is_refused_and_keeps_the_index():
    index = HnswCPU(M=4)
    index.add(V)
    with pytest.raises(TypeError):
        index.__init__(M=8)
    assert (len(index), index.M(), index.search(V, 1)) == (1, 4, [0])


@pytest.mark.parametrize("not_an_index", [None, object(), 5, np.zeros(4, np.float32)], ids=repr)
def test_unbound_methods_refuse_a_foreign_self(not_an_index):
    for name, call in CALLS.items():
        with pytest.raises(TypeError):
            call(_Unbound(not_an_index))


class _Unbound:
    """Calls the class's functions with `self` set to an arbitrary object."""

    def __init__(self, obj):
        self.obj = obj

    def __len__(self):
        return HnswCPU.__len__(self.obj)

    def __getattr__(self, name):
        return lambda *args: getattr(HnswCPU, name)(self.obj, *args)


def test_index_keeps_no_reference_to_caller_memory():
    rng = np.random.default_rng(2)
    rows = rng.standard_normal((100, 4)).astype(np.float32)
    queries = rows[::5].copy()
    reference = HnswCPU(seed=1)
    reference.create(rows.copy())
    index = HnswCPU(seed=1)
    scratch = rows.copy()
    index.create(scratch)
    extra = rng.standard_normal(4).astype(np.float32)
    reference.add(extra.copy())
    index.add(extra)
    # Overwrite and free everything the index was given.
    scratch[:] = 1e30
    extra[:] = -1e30
    del scratch, extra
    gc.collect()
    assert [index.search(q, 10) for q in queries] == [reference.search(q, 10) for q in queries]


def _unaligned(a):
    """A copy of a whose data starts one byte past an aligned address."""
    out = np.zeros(a.nbytes + 1, dtype=np.uint8)[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


def test_unaligned_float32_arrays_are_read_as_their_values():
    # Views into byte buffers may start at any address; the sanitizer stage
    # turns a float load from one into a failure.
    rng = np.random.default_rng(3)
    rows = rng.standard_normal((300, 12)).astype(np.float32)
    extra = rng.standard_normal(12).astype(np.float32)
    reference, index = HnswCPU(seed=4), HnswCPU(seed=4)
    reference.create(rows)
    reference.add(extra)
    index.create(_unaligned(rows))
    index.add(_unaligned(extra))
    assert len(index) == 301
    for q in rows[::15]:
        assert index.search(_unaligned(q), 10) == reference.search(q, 10)
    bad = rows.copy()
    bad[7, 3] = np.nan
    with pytest.raises(ValueError, match="^embedding must be finite$"):
        index.create(_unaligned(bad))
    assert len(index) == 7


class ArgIndexThatAdds:
    """A k whose conversion writes to the very index being searched."""

    def __init__(self, index):
        self.index = index

    def __index__(self):
        self.index.add(V * 2)
        return 5


def test_reentrant_argument_conversion():
    index = HnswCPU()
    index.add(V)
    # The conversion runs to its end before the search starts, so the search
    # sees both vectors.
    assert index.search(V, ArgIndexThatAdds(index)) == [0, 1]

    class Raising:
        def __index__(self):
            raise RuntimeError("no")

    with pytest.raises(TypeError):
        index.search(V, Raising())
    assert len(index) == 2


# A DLPack producer built by hand, so the device it reports can be anything.
class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int32),
                ("dtype", DLDataType), ("shape", ctypes.POINTER(ctypes.c_int64)),
                ("strides", ctypes.POINTER(ctypes.c_int64)), ("byte_offset", ctypes.c_uint64)]


class DLManagedTensor(ctypes.Structure):
    pass


DELETER = ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensor))
DLManagedTensor._fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", DELETER)]

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_CAPSULE_NAME = b"dltensor"  # must outlive every capsule made with it

KDL_CPU, KDL_CUDA = 1, 2
KDL_FLOAT, KDL_INT = 2, 0


class Exporter:
    """Exports `array`'s buffer over DLPack, claiming it lives on `device`.

    `address` replaces the data pointer; `dtype` is a (code, bits) pair;
    `strides` (in elements) describes a non-contiguous view; `reported` is what
    __dlpack_device__ answers, if not `device`. The consumer must call the
    deleter exactly once per export.
    """

    def __init__(self, array, device, address=None, dtype=(KDL_FLOAT, 32), strides=None, reported=None):
        self.array = np.ascontiguousarray(array)
        self.device, self.address, self.dtype, self.strides = device, address, dtype, strides
        self.reported = device if reported is None else reported
        self.exports = self.deletes = 0
        self._alive = []

        def deleter(_):
            self.deletes += 1

        self._deleter = DELETER(deleter)

    def __dlpack__(self, **kwargs):
        self.exports += 1
        shape = (ctypes.c_int64 * self.array.ndim)(*self.array.shape)
        managed = DLManagedTensor()
        t = managed.dl_tensor
        t.data = self.array.ctypes.data if self.address is None else self.address
        t.device = DLDevice(self.device, 0)
        t.ndim = self.array.ndim
        t.dtype = DLDataType(self.dtype[0], self.dtype[1], 1)
        t.shape = shape
        t.strides = None if self.strides is None else (ctypes.c_int64 * self.array.ndim)(*self.strides)
        t.byte_offset = 0
        managed.deleter = self._deleter
        self._alive += [shape, managed, t.strides]
        return _capsule_new(ctypes.addressof(managed), _CAPSULE_NAME, None)

    def __dlpack_device__(self):
        return (self.reported, 0)


ROWS = np.stack([V, V + 1, V - 1])
DEVICE_CALLS = {
    "add": (V, lambda h, a: h.add(a)),
    "search": (V, lambda h, a: h.search(a, 2)),
    "create": (ROWS, lambda h, a: h.create(a)),
}
# Device tensors that need no conversion, and ones that would (another dtype,
# a strided view): all are refused for where they live, before any export.
DEVICE_KINDS = {
    "float32": {},
    "float64": {"dtype": (KDL_FLOAT, 64)},
    "int64": {"dtype": (KDL_INT, 64)},
    "strided": {"strided": True},
}


def device_options(kind, array):
    """Exporter options for one of DEVICE_KINDS; a strided view takes every third element."""
    options = dict(DEVICE_KINDS[kind])
    if options.pop("strided", False):
        c = np.ascontiguousarray(array)
        options["strides"] = tuple(3 * s // c.itemsize for s in c.strides)
    return options


@pytest.mark.parametrize("method", list(DEVICE_CALLS))
def test_dlpack_host_array_is_read(method):
    # The hand-built tensor is a valid one: on the host it is used like numpy's.
    array, call = DEVICE_CALLS[method]
    index, reference = HnswCPU(), HnswCPU()
    for h in (index, reference):
        h.create(ROWS)
    exporter = Exporter(array, KDL_CPU)
    assert call(index, exporter) == call(reference, array)
    assert (exporter.exports, exporter.deletes) == (1, 1)
    assert index.search(V, 5) == reference.search(V, 5)


@pytest.mark.parametrize("kind", list(DEVICE_KINDS))
@pytest.mark.parametrize("method", list(DEVICE_CALLS))
def test_dlpack_device_array_is_refused(method, kind):
    array, call = DEVICE_CALLS[method]
    index = HnswCPU()
    index.create(ROWS)
    exporter = Exporter(array, KDL_CUDA, **device_options(kind, array))
    with pytest.raises(ValueError) as err:
        call(index, exporter)
    assert str(err.value) == "array must be in host memory"
    assert (exporter.exports, exporter.deletes) == (0, 0)
    assert (len(index), index.dimension()) == (3, 4)


def test_dlpack_device_tensor_behind_a_host_answer():
    # __dlpack_device__ says host, the tensor says device: the tensor decides.
    array, call = DEVICE_CALLS["add"]
    index = HnswCPU()
    index.create(ROWS)
    exporter = Exporter(array, KDL_CUDA, reported=KDL_CPU)
    with pytest.raises(ValueError, match="^array must be in host memory$"):
        call(index, exporter)
    assert (exporter.exports, exporter.deletes, len(index)) == (1, 1, 3)


def test_dlpack_device_array_is_never_dereferenced():
    # The device pointer is an address no process maps; reading it would kill
    # the interpreter, so this runs in a child process.
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {repr(__file__.rsplit('/', 1)[0])})
        from test_hostile import (Exporter, DEVICE_CALLS, DEVICE_KINDS, ROWS, KDL_CPU, KDL_CUDA, KDL_INT,
                                  HnswCPU, device_options)
        index = HnswCPU()
        index.create(ROWS)

        def outcome(call, exporter):
            try:
                call(index, exporter)
                return "accepted"
            except TypeError:
                return "TypeError"
            except Exception as e:
                return type(e).__name__ + ": " + str(e)

        outcomes = []
        for array, call in DEVICE_CALLS.values():
            for kind in DEVICE_KINDS:
                options = device_options(kind, array)
                outcomes.append(outcome(call, Exporter(array, KDL_CUDA, address=16, **options)))
            # Tensors that hide their device behind a host answer.
            for dtype in ((2, 32), (KDL_INT, 64)):
                outcomes.append(outcome(call, Exporter(array, KDL_CUDA, address=16, dtype=dtype, reported=KDL_CPU)))
        print(len(index), outcomes)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    length, outcomes = run.stdout.strip().split(" ", 1)
    assert length == "3"
    refused = "ValueError: array must be in host memory"
    # A hidden device tensor that needs no conversion reaches the host check;
    # one that would need a conversion is refused by the conversion itself.
    assert outcomes == repr(([refused] * len(DEVICE_KINDS) + [refused, "TypeError"]) * 3)


class DlpackReturnsNone:
    def __dlpack__(self, **kwargs):
        return None


class DlpackRaises:
    def __dlpack__(self, **kwargs):
        raise RuntimeError("export failed")


class DlpackNotCallable:
    __dlpack__ = 5


class DlpackWrongCapsule:
    def __dlpack__(self, **kwargs):
        return _capsule_new(ctypes.addressof(_SOME_MEMORY), b"not a tensor", None)


_SOME_MEMORY = ctypes.c_int64(0)


@pytest.mark.parametrize("exporter", [DlpackReturnsNone, DlpackRaises, DlpackNotCallable, DlpackWrongCapsule])
def test_misbehaving_exporters_are_refused(exporter):
    index = HnswCPU()
    index.add(V)
    for call in (lambda: index.add(exporter()), lambda: index.search(exporter(), 1),
                 lambda: index.create(exporter())):
        with pytest.raises(TypeError):
            call()
    assert len(index) == 1


SHADOWING_ENUMS = {
    "no enum.py": (None, None),
    "empty file": ("", "'enum' is loaded from {path}; rename or remove that file"),
    "Enum is no class": ("Enum = 5\n", "'enum' is loaded from {path}; rename or remove that file"),
    "a class of the same name": ("class Enum:\n    pass\n",
                                 "'enum' is loaded from {path}; rename or remove that file"),
    "import fails": ("raise RuntimeError('boom')\n", "importing 'enum' failed: RuntimeError: boom"),
}


@pytest.mark.parametrize("body, problem", list(SHADOWING_ENUMS.values()), ids=list(SHADOWING_ENUMS))
def test_enum_shadowed_by_a_local_file(tmp_path, body, problem):
    # `python -c` puts the current directory first on sys.path, so a file
    # enum.py there is what `import enum` finds, as long as nothing imported
    # the real one before. The module must refuse it with an ImportError,
    # never terminate the interpreter.
    if body is not None:
        (tmp_path / "enum.py").write_text(body)
    script = textwrap.dedent(f"""
        import sys
        sys.path.append({os.path.dirname(_lumetra.__file__)!r})  # the module under test, last on the path
        try:
            import _lumetra
        except ImportError as e:
            print("ImportError:", e)
        else:
            print("imported", _lumetra.DistanceType.COSINE.value)
    """)
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    if problem is None:
        assert run.stdout == "imported 2\n"
    else:
        expected = ("ImportError: _lumetra needs the standard library's enum module, but "
                    + problem.format(path=tmp_path / "enum.py") + "\n")
        assert run.stdout == expected
