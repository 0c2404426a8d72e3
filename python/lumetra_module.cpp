// The `_lumetra` extension module: a thin layer over the index core. Each
// binding converts its arguments, checks the shape of an array argument,
// makes exactly one call into the core and converts the result. Core errors
// are std::invalid_argument and reach Python as ValueError with the same text;
// the index file's OS failures (std::system_error) become OSError.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "gil.h"
#include "index_lock.h"
#include "lumetra/hnsw.h"
#include "lumetra/messages.h"
#include "lumetra/index_file.h"

namespace nb = nanobind;
using namespace nb::literals;

using lumetra::DistanceType;
using lumetra::HnswCPU;
using lumetra::binding::Locked;
using lumetra::binding::ReadGuard;
using lumetra::binding::Unlocked;
using lumetra::binding::WriteGuard;

namespace {

// The Python type HnswCPU: the index and the lock that lets searches run
// together while add and create run alone (index_lock.h).
struct LockedIndex : HnswCPU {
    using HnswCPU::HnswCPU;
    /// A loaded or copied index, with a lock of its own.
    explicit LockedIndex(HnswCPU&& index) : HnswCPU(std::move(index)) {}
    lumetra::binding::IndexLock lock;
};

// Read-only float32 in C order; other dtypes and strided views are converted
// by nanobind to a temporary that lives until the call returns.
using FloatArray = nb::ndarray<const float, nb::c_contig>;

// The insertion rule by its Python name. Any other name becomes a value
// outside the enumeration, which the constructor refuses with its message
// after the graph parameters, in the same order as for a native caller.
lumetra::InsertionRule insertionRule(const std::string& name) {
    if (name == "free_slot") return lumetra::InsertionRule::FREE_SLOT;
    if (name == "repair") return lumetra::InsertionRule::REPAIR;
    return static_cast<lumetra::InsertionRule>(-1);
}

// The binding's own refusals: array shapes and memory. Exported with the
// core's table (lumetra/messages.h) as `_lumetra._messages`.
namespace shape {
constexpr const char* kHostMemory = "array must be in host memory";
constexpr const char* kData2D = "data must be a 2D float32 array";
constexpr const char* kEmbedding1D = "embedding must be a 1D float32 array";
constexpr const char* kQuery1D = "query must be a 1D float32 array";
constexpr const char* kQueries2D = "queries must be a 2D float32 array";
constexpr lumetra::msg::Entry kAll[] = {
    {"host_memory", kHostMemory},   {"data_2d", kData2D},       {"embedding_1d", kEmbedding1D},
    {"query_1d", kQuery1D},         {"queries_2d", kQueries2D},
};
}  // namespace shape

// DLPack's device code for plain host memory.
constexpr int kDLCPU = 1;

// An array argument, or the note that it lives on a device. A device array
// of another dtype or layout would fail inside nanobind's conversion with a
// generic TypeError, so the device is asked first: __dlpack_device__ is one
// cheap call and exports nothing.
struct HostArray {
    FloatArray array;
    bool onDevice = false;
};

// True when `obj` reports through __dlpack_device__ that its data is not in
// host memory. An object without the method, or one whose answer cannot be
// read, is left to the ordinary conversion.
bool reportsDevice(nb::handle obj) noexcept {
    PyObject* answer = PyObject_CallMethod(obj.ptr(), "__dlpack_device__", nullptr);
    if (!answer) {
        PyErr_Clear();
        return false;
    }
    bool device = false;
    if (PyTuple_Check(answer) && PyTuple_Size(answer) >= 1) {
        const long type = PyLong_AsLong(PyTuple_GetItem(answer, 0));
        if (type == -1 && PyErr_Occurred()) PyErr_Clear();
        else device = type != kDLCPU;
    }
    Py_DECREF(answer);
    return device;
}

// The bindings read the data as host memory, so an array that lives on a
// device is refused before anything touches it. The caster of HostArray
// (below) catches the arrays that say so up front; this catches an exporter
// whose tensor names a device its __dlpack_device__ did not.
const FloatArray& hostArray(const HostArray& a) {
    if (a.onDevice || a.array.device_type() != nb::device::cpu::value)
        throw std::invalid_argument(shape::kHostMemory);
    return a.array;
}

// NumPy and DLPack allow a float32 array to start at any byte (a view into a
// message buffer at an odd offset, say), and reading such data as floats is
// undefined behaviour. The bytes are therefore copied, never loaded as floats.
bool misaligned(const FloatArray& a) {
    return reinterpret_cast<std::uintptr_t>(a.data()) % alignof(float) != 0;
}

std::vector<float> copyFloats(const FloatArray& a, size_t count) {
    std::vector<float> out(count);
    if (count != 0) std::memcpy(out.data(), static_cast<const void*>(a.data()), count * sizeof(float));
    return out;
}

std::vector<float> copyVector(const FloatArray& a) {
    return copyFloats(a, a.shape(0));
}

// A bulk build polls this between rows, so Ctrl-C (or any signal whose
// handler raises) ends it: the handler runs here and leaves its exception set.
bool signalRaised() { return PyErr_CheckSignals() != 0; }

// signalRaised() from a thread that does not hold the interpreter lock.
bool signalRaisedUnlocked() {
    const Locked gil;
    return PyErr_CheckSignals() != 0;
}

// A heap block of rows x cols values handed to NumPy, which frees it with the array.
template <class T>
nb::ndarray<nb::numpy, T, nb::ndim<2>> toNumpy(std::unique_ptr<T[]> block, size_t rows, size_t cols) {
    nb::capsule owner(block.get(), [](void* p) noexcept { delete[] static_cast<T*>(p); });
    T* data = block.release();
    return nb::ndarray<nb::numpy, T, nb::ndim<2>>(data, {rows, cols}, owner);
}

// A batched insertion (add_batch, create with num_threads), run without the
// interpreter lock and with the index held for writing. The rows are read
// from a copy: other threads may write the caller's array meanwhile. Signals
// are asked for about every 20 ms; a handler that raises stops the build
// between batches, keeping the finished ones.
void insertBatched(LockedIndex& self, const FloatArray& arr, int numThreads, bool replace) {
    if (numThreads < 0) throw std::invalid_argument(lumetra::msg::kNumThreadsNegative);
    const size_t count = arr.shape(0), dim = arr.shape(1);
    const std::vector<float> rows = copyFloats(arr, count * dim);
    // The caller's reference keeps the object alive for the call; this one
    // makes that independent of how it was called.
    const nb::object keepAlive = nb::find(&self);
    bool stopped = false;
    {
        const WriteGuard writing(self.lock);
        const Unlocked unlocked;
        try {
            if (replace) self.createBatch(rows.data(), count, dim, numThreads, signalRaisedUnlocked);
            else self.addBatch(rows.data(), count, dim, numThreads, signalRaisedUnlocked);
        } catch (const lumetra::BuildStopped&) {
            stopped = true;
        }
    }
    // The signal handler's exception (KeyboardInterrupt for Ctrl-C) is set; raise it.
    if (stopped) throw nb::python_error();
}

// nanobind builds DistanceType with the standard library's enum module and
// terminates the process when that fails, so a module that shadows it (a
// file enum.py in the current directory, say) must be refused beforehand
// with an ImportError. What it checks is what the enumeration is built
// from: an Enum class with the standard member tables.
void requireStandardEnum() {
    nb::object mod;
    try {
        mod = nb::module_::import_("enum");
    } catch (nb::python_error& e) {
        throw std::runtime_error(std::string("_lumetra needs the standard library's enum module, but "
                                             "importing 'enum' failed: ") +
                                 nb::str(nb::getattr(e.type(), "__name__")).c_str() + ": " +
                                 nb::str(e.value()).c_str());
    }
    const nb::object base = nb::getattr(mod, "Enum", nb::none());
    const bool standard = PyType_Check(base.ptr()) && nb::hasattr(base, "_member_map_") &&
                          nb::hasattr(base, "_value2member_map_") && nb::hasattr(base, "_member_names_");
    if (!standard) {
        const nb::object file = nb::getattr(mod, "__file__", nb::str("an unknown location"));
        throw std::runtime_error(std::string("_lumetra needs the standard library's enum module, but "
                                             "'enum' is loaded from ") +
                                 nb::str(file).c_str() + "; rename or remove that file");
    }
}

// Raises the OSError Python's own file functions raise: OSError(errno, its
// text, the path), which Python turns into the subclass for that errno
// (FileNotFoundError, PermissionError, IsADirectoryError, ...).
[[noreturn]] void raiseOSError(const std::system_error& e, const std::string& path) {
    const int code = e.code().value();
    const nb::object filename =
        nb::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!filename.is_valid()) throw nb::python_error();
    const nb::object args = nb::make_tuple(code, nb::str(std::strerror(code)), filename);
    PyErr_SetObject(PyExc_OSError, args.ptr());
    throw nb::python_error();
}

// The index as the bytes of its file, written straight into the bytes object
// (no other thread sees that object before it is returned).
nb::bytes serialized(LockedIndex& index) {
    const nb::object keepAlive = nb::find(&index);
    const ReadGuard reading(index.lock);
    const size_t size = index.serializedSize();
    nb::bytes out = nb::steal<nb::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!out.is_valid()) throw nb::python_error();
    unsigned char* to = reinterpret_cast<unsigned char*>(PyBytes_AsString(out.ptr()));
    {
        const Unlocked unlocked;
        index.serializeInto(to, size);
    }
    return out;
}

// An independent index with the same content and a lock of its own. Searches
// may run beside the copy (it is a reader): each holds a context of its own
// from the index's pool, and the copy takes the idle ones under the pool's lock.
LockedIndex* copied(LockedIndex& index) {
    const ReadGuard reading(index.lock);
    return new LockedIndex(HnswCPU(index));
}

}  // namespace

namespace nanobind::detail {

// Converts like FloatArray and renders exactly like it, with the device
// question asked first.
template <>
struct type_caster<HostArray> {
    using Inner = make_caster<FloatArray>;
    NB_TYPE_CASTER(HostArray, Inner::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        if (reportsDevice(src)) {
            value.onDevice = true;
            return true;
        }
        Inner inner;
        if (!inner.from_python(src, flags, cleanup)) return false;
        value.array = std::move(inner.value);
        return true;
    }
};

}  // namespace nanobind::detail

NB_MODULE(_lumetra, m) {
    requireStandardEnum();
    nb::enum_<DistanceType>(m, "DistanceType")
        .value("L2", DistanceType::L2)
        .value("INNER_PRODUCT", DistanceType::INNER_PRODUCT)
        .value("COSINE", DistanceType::COSINE);

    nb::class_<LockedIndex>(m, "HnswCPU")
        .def(
            "__init__",
            [](LockedIndex* self, int M, int efConstruction, unsigned seed, DistanceType distanceType,
               bool forceScalar, const std::string& insertion) {
                new (self) LockedIndex(M, efConstruction, seed, distanceType, forceScalar,
                                   insertionRule(insertion));
            },
            "M"_a = 16, "ef_construction"_a = 200, "seed"_a = 42, "distance_type"_a = DistanceType::L2,
            "force_scalar"_a = false, nb::kw_only(), "insertion"_a = "free_slot")
        // The size and the dimension change during a batched insertion, which
        // runs without the interpreter lock: they are read as readers.
        .def("__len__",
             [](LockedIndex& self) {
                 const ReadGuard reading(self.lock);
                 return self.size();
             })
        .def(
            "create",
            [](LockedIndex& self, const HostArray& arg, std::optional<int> numThreads) {
                 const FloatArray& arr = hostArray(arg);
                 if (arr.ndim() != 2) throw std::invalid_argument(shape::kData2D);
                 if (numThreads) {
                     insertBatched(self, arr, *numThreads, true);
                     return;
                 }
                 const WriteGuard writing(self.lock);
                 // Straight from the caller's buffer into the index's own store:
                 // no table of row vectors in between.
                 // An unaligned array is built from an aligned copy (rare: it
                 // costs one more copy of the data for the call's duration).
                 std::vector<float> aligned;
                 const float* rows = arr.data();
                 if (misaligned(arr)) {
                     aligned = copyFloats(arr, arr.shape(0) * arr.shape(1));
                     rows = aligned.data();
                 }
                 try {
                     self.createFromArray(rows, arr.shape(0), arr.shape(1), signalRaised);
                 } catch (const lumetra::BuildStopped&) {
                     // The signal handler's exception (KeyboardInterrupt for
                     // Ctrl-C) is already set; raise it.
                     throw nb::python_error();
                 }
            },
            "data"_a, nb::kw_only(), "num_threads"_a = nb::none())
        .def(
            "add_batch",
            [](LockedIndex& self, const HostArray& arg, int numThreads) {
                const FloatArray& arr = hostArray(arg);
                if (arr.ndim() != 2) throw std::invalid_argument(shape::kData2D);
                insertBatched(self, arr, numThreads, false);
            },
            "data"_a, "num_threads"_a = 0)
        .def("add",
             [](LockedIndex& self, const HostArray& arg) {
                 const FloatArray& arr = hostArray(arg);
                 if (arr.ndim() != 1) throw std::invalid_argument(shape::kEmbedding1D);
                 std::vector<float> row = copyVector(arr);
                 const WriteGuard writing(self.lock);
                 self.add(row);
             })
        .def(
            "search",
            [](LockedIndex& self, const HostArray& arg, int k, int efSearch) {
                const FloatArray& query = hostArray(arg);
                if (query.ndim() != 1) throw std::invalid_argument(shape::kQuery1D);
                std::vector<float> row = copyVector(query);
                // A reader beside the batch searches, on a context leased from
                // the index's pool.
                const ReadGuard reading(self.lock);
                return self.search(row, k, efSearch);
            },
            "query"_a, "k"_a, "ef_search"_a = 50)
        .def(
            "save",
            [](LockedIndex& self, const std::filesystem::path& path) {
                const std::string p = path.string();
                const nb::object keepAlive = nb::find(&self);
                try {
                    // A reader: searches go on beside it, writers wait for it.
                    const ReadGuard reading(self.lock);
                    const Unlocked unlocked;
                    self.save(p);
                } catch (const std::system_error& e) {
                    raiseOSError(e, p);
                }
            },
            "path"_a)
        .def_static(
            "load",
            [](const std::filesystem::path& path) {
                const std::string p = path.string();
                try {
                    // Nothing but the new index is touched, so other threads run meanwhile.
                    const Unlocked unlocked;
                    return new LockedIndex(HnswCPU::load(p));
                } catch (const std::system_error& e) {
                    raiseOSError(e, p);
                }
            },
            "path"_a)
        // Copies go through the copy constructor; pickling through the file's bytes.
        .def("__copy__", &copied)
        .def("__deepcopy__", [](LockedIndex& self, const nb::dict&) { return copied(self); }, "memo"_a)
        .def("__getstate__", &serialized)
        .def("__setstate__",
             [](LockedIndex& self, const nb::bytes& state) {
                 const unsigned char* bytes = reinterpret_cast<const unsigned char*>(state.c_str());
                 const size_t size = state.size();
                 // `state` is immutable and held by the caller for the call's duration.
                 HnswCPU loaded = [&] {
                     const Unlocked unlocked;
                     return HnswCPU::deserialize(bytes, size);
                 }();
                 new (&self) LockedIndex(std::move(loaded));
             })
        .def(
            "search_batch",
            [](LockedIndex& self, const HostArray& arg, int k, int efSearch, int numThreads) {
                const FloatArray& arr = hostArray(arg);
                if (arr.ndim() != 2) throw std::invalid_argument(shape::kQueries2D);
                const size_t rows = arr.shape(0), dim = arr.shape(1);
                // The searches run without the interpreter lock, while other
                // threads may write the caller's array: they read a copy.
                const std::vector<float> queries = copyFloats(arr, rows * dim);
                const size_t width = k > 0 ? static_cast<size_t>(k) : 0;
                if (rows != 0 && width > std::numeric_limits<size_t>::max() / sizeof(double) / rows)
                    throw std::bad_alloc();
                std::unique_ptr<int64_t[]> ids(new int64_t[rows * width]);
                std::unique_ptr<double[]> distances(new double[rows * width]);
                // The caller's reference keeps the object alive for the call;
                // this one makes that independent of how it was called.
                const nb::object keepAlive = nb::find(&self);
                bool stopped = false;
                {
                    const ReadGuard reading(self.lock);
                    const Unlocked unlocked;
                    try {
                        self.searchBatch(queries.data(), rows, dim, k, efSearch, numThreads, ids.get(),
                                         distances.get(), signalRaisedUnlocked);
                    } catch (const lumetra::BuildStopped&) {
                        stopped = true;
                    }
                }
                // The signal handler's exception (KeyboardInterrupt for
                // Ctrl-C) is set; raise it.
                if (stopped) throw nb::python_error();
                return nb::make_tuple(toNumpy(std::move(ids), rows, width),
                                      toNumpy(std::move(distances), rows, width));
            },
            "queries"_a, "k"_a, "ef_search"_a = 50, "num_threads"_a = 0)
        .def("size",
             [](LockedIndex& self) {
                 const ReadGuard reading(self.lock);
                 return self.size();
             })
        .def("dimension",
             [](LockedIndex& self) {
                 const ReadGuard reading(self.lock);
                 return self.getDimension();
             })
        .def("M", &HnswCPU::getM)
        .def("ef_construction", &HnswCPU::getEfConstruction)
        .def("distance_type", &HnswCPU::getDistanceType)
        .def("insertion", [](const LockedIndex& self) {
            return self.getInsertion() == lumetra::InsertionRule::REPAIR ? "repair" : "free_slot";
        });

    // The conversion every array argument above goes through, on its own: the
    // sharded index in the `lumetra` package converts its arguments here, so it
    // accepts and refuses exactly what HnswCPU does, with the same messages.
    // The result is a read-only float32 C-order NumPy array; it shares the
    // caller's data when that already has this form and owns the converted
    // copy otherwise.
    m.def(
        "_float32_array",
        [](const HostArray& arg) {
            const FloatArray& arr = hostArray(arg);
            // A new NumPy array over the converted data (returning the
            // converted array itself would hand back the caller's object when
            // no copy was made). Its owner keeps that data alive: the caller's
            // object, or nanobind's converted copy.
            auto* kept = new FloatArray(arr);
            nb::capsule owner(kept, [](void* p) noexcept { delete static_cast<FloatArray*>(p); });
            std::vector<size_t> shape(arr.ndim());
            for (size_t i = 0; i < shape.size(); ++i) shape[i] = arr.shape(i);
            return nb::ndarray<nb::numpy, const float, nb::c_contig>(arr.data(), shape.size(), shape.data(),
                                                                      owner);
        },
        "arg"_a, nb::sig("def _float32_array(arg: _Array, /) -> NDArray[numpy.float32]"));

    // What the core knows and the package needs, from the one place that
    // defines it: the refusal texts, the padding value of each metric and the
    // batched insertion's schedule (a shard builds in steps of whole batches).
    nb::dict messages;
    for (const lumetra::msg::Entry& e : lumetra::msg::kAll) messages[e.key] = e.text;
    for (const lumetra::msg::Entry& e : shape::kAll) messages[e.key] = e.text;
    m.attr("_messages") = messages;
    m.def(
        "_worst_distance", [](DistanceType type) { return lumetra::metricInfo(type).worst; }, "distance_type"_a,
        "The raw value that pads a short answer row of an index of this metric.");
    m.def(
        "_batch_rows", [](size_t start) { return lumetra::BatchSchedule().rowsAt(start); }, "start"_a,
        "Rows of the batch that the batched insertion starts at id `start`.");
}
