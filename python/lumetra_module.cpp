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

#include <cassert>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "gil.h"
#include "index_lock.h"
#include "lumetra/hnsw.h"
#include "lumetra/id_set.h"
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

// The storage type by its Python name; any other name becomes a value the
// constructor refuses, after the graph parameters and the insertion rule.
lumetra::Storage storageType(const std::string& name) {
    lumetra::Storage s = lumetra::Storage::FLOAT32;
    return lumetra::storageByName(name, s) ? s : static_cast<lumetra::Storage>(-1);
}

// The binding's own refusals: array shapes, memory and integers outside the
// range of the C++ parameter they are passed as. Exported with the core's
// table (lumetra/messages.h) as `_lumetra._messages`.
namespace refusal {
constexpr const char* kHostMemory = "array must be in host memory";
constexpr const char* kData2D = "data must be a 2D float32 array";
constexpr const char* kEmbedding1D = "embedding must be a 1D float32 array";
constexpr const char* kQuery1D = "query must be a 1D float32 array";
constexpr const char* kQueries2D = "queries must be a 2D float32 array";
// Above 2**31 - 1, the largest int. (M has the core's own upper bound, below it.)
constexpr const char* kEfConstructionTooLarge = "ef_construction is too large";
constexpr const char* kKTooLarge = "k is too large";
constexpr const char* kEfSearchTooLarge = "ef_search is too large";
constexpr const char* kNumThreadsTooLarge = "num_threads is too large";
// The seed is an unsigned 32-bit value.
constexpr const char* kSeedRange = "seed must be in 0..4294967295";
// Filters (TypeError for the first, ValueError for the second).
constexpr const char* kFilterType = "filter must be an IdSet or a 1D array of non-negative integer ids";
constexpr const char* kFiltersLength = "a sequence of filters must hold one filter per query";
constexpr lumetra::msg::Entry kAll[] = {
    {"host_memory", kHostMemory},
    {"data_2d", kData2D},
    {"embedding_1d", kEmbedding1D},
    {"query_1d", kQuery1D},
    {"queries_2d", kQueries2D},
    {"ef_construction_too_large", kEfConstructionTooLarge},
    {"k_too_large", kKTooLarge},
    {"ef_search_too_large", kEfSearchTooLarge},
    {"num_threads_too_large", kNumThreadsTooLarge},
    {"seed_range", kSeedRange},
    {"filter_type", kFilterType},
    {"filters_length", kFiltersLength},
};
}  // namespace refusal

// An integer argument before its range is checked. Every Python int converts
// (values beyond any C++ type too), so that a value outside T's range reaches
// the binding and is refused with a ValueError naming the parameter, instead
// of failing the call's only overload with nanobind's generic TypeError.
template <class T>
struct WideInt {
    static_assert(std::is_integral_v<T> && sizeof(T) < sizeof(long long), "T must fit a long long");
    // The value, or the nearest bound of T when it lies outside.
    T value{};
    // -1 below T's range, +1 above it, 0 within.
    int outside = 0;
};

// The value of `arg`; one above T's range is refused with `tooLarge`, one
// below with `tooSmall`. Without `tooSmall` a value below the range goes on as
// T's smallest value, which the core then refuses with its own lower-bound
// message ("k must be positive") at that check's turn: a huge negative k is
// wrong in the same way as -1.
template <class T>
T inRange(const WideInt<T>& arg, const char* tooLarge, const char* tooSmall = nullptr) {
    if (arg.outside > 0) throw std::invalid_argument(tooLarge);
    if (arg.outside < 0 && tooSmall) throw std::invalid_argument(tooSmall);
    return arg.value;
}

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
        throw std::invalid_argument(refusal::kHostMemory);
    return a.array;
}

// The queries of search_batch, never copied whole. Float32 in C order is
// read in place; any other dtype or layout that the converting caster of
// FloatArray would accept is read element by element into float32 as the
// searches take its rows. Either way the searches copy each row into scratch
// of their own before they read it (HnswCPU::QueryReader): they run without
// the interpreter lock while other threads may write the caller's array.
using AnyArray = nb::ndarray<nb::ro>;

// The element types read without a converted copy. Each converts to the
// float32 NumPy's astype gives: integers and float64 rounded to nearest (the
// searches run in the IEEE default mode), float16 and bool exactly.
enum class Element { kOther, kFloat32, kFloat64, kFloat16, kInt8, kInt16, kInt32, kInt64,
                     kUInt8, kUInt16, kUInt32, kUInt64, kBool };

Element elementOf(const nb::dlpack::dtype& t) {
    using nb::dlpack::dtype_code;
    if (t.lanes != 1) return Element::kOther;
    if (t.code == static_cast<uint8_t>(dtype_code::Float)) {
        if (t.bits == 32) return Element::kFloat32;
        if (t.bits == 64) return Element::kFloat64;
        if (t.bits == 16) return Element::kFloat16;
    } else if (t.code == static_cast<uint8_t>(dtype_code::Int)) {
        if (t.bits == 8) return Element::kInt8;
        if (t.bits == 16) return Element::kInt16;
        if (t.bits == 32) return Element::kInt32;
        if (t.bits == 64) return Element::kInt64;
    } else if (t.code == static_cast<uint8_t>(dtype_code::UInt)) {
        if (t.bits == 8) return Element::kUInt8;
        if (t.bits == 16) return Element::kUInt16;
        if (t.bits == 32) return Element::kUInt32;
        if (t.bits == 64) return Element::kUInt64;
    } else if (t.code == static_cast<uint8_t>(dtype_code::Bool) && t.bits == 8) {
        return Element::kBool;
    }
    return Element::kOther;
}

// An IEEE half as float32, exactly (every half is a float32 value).
float halfToFloat(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1Fu, mantissa = h & 0x3FFu;
    uint32_t bits;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else {
        // Subnormal or zero: mantissa x 2**-24, a normal float32 (or zero) exactly.
        const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
        std::memcpy(&bits, &magnitude, sizeof bits);
        bits |= sign;
    }
    float out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

struct QueryRows {
    FloatArray array;        ///< float32 in C order, read in place (at any alignment)
    AnyArray other;          ///< any other dtype or layout, when `converted`
    Element element = Element::kOther;
    bool converted = false;
    bool onDevice = false;

    size_t ndim() const { return converted ? other.ndim() : array.ndim(); }
    size_t shape(size_t i) const { return converted ? other.shape(i) : array.shape(i); }
    int deviceType() const { return converted ? other.device_type() : array.device_type(); }
};

// Row `row` of a converted 2D array into out. Elements are copied as bytes
// before they are read: a view may start at any address, and reading a
// misaligned element in place is undefined behaviour.
template <class T, class Convert>
void convertRow(const AnyArray& a, size_t row, float* out, Convert convert) {
    const unsigned char* base = static_cast<const unsigned char*>(a.data());
    const auto item = static_cast<int64_t>(sizeof(T));
    const int64_t s0 = a.stride(0) * item, s1 = a.stride(1) * item;
    const unsigned char* at = base + static_cast<int64_t>(row) * s0;
    for (size_t j = 0, n = a.shape(1); j < n; ++j, at += s1) {
        T v;
        std::memcpy(&v, at, sizeof v);
        out[j] = convert(v);
    }
}

template <class T>
void convertRow(const AnyArray& a, size_t row, float* out) {
    convertRow<T>(a, row, out, [](T v) { return static_cast<float>(v); });
}

// What the searches read the rows of `q` (2D, on the host) with.
HnswCPU::QueryReader queryReader(const QueryRows& q) {
    if (!q.converted) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(q.array.data());
        const size_t rowBytes = q.array.shape(1) * sizeof(float);
        return [bytes, rowBytes](size_t row, float* out) { std::memcpy(out, bytes + row * rowBytes, rowBytes); };
    }
    const AnyArray* a = &q.other;
    switch (q.element) {
        case Element::kFloat32: return [a](size_t row, float* out) { convertRow<float>(*a, row, out); };
        case Element::kFloat64: return [a](size_t row, float* out) { convertRow<double>(*a, row, out); };
        case Element::kFloat16:
            return [a](size_t row, float* out) { convertRow<uint16_t>(*a, row, out, halfToFloat); };
        case Element::kInt8: return [a](size_t row, float* out) { convertRow<int8_t>(*a, row, out); };
        case Element::kInt16: return [a](size_t row, float* out) { convertRow<int16_t>(*a, row, out); };
        case Element::kInt32: return [a](size_t row, float* out) { convertRow<int32_t>(*a, row, out); };
        case Element::kInt64: return [a](size_t row, float* out) { convertRow<int64_t>(*a, row, out); };
        case Element::kUInt8: return [a](size_t row, float* out) { convertRow<uint8_t>(*a, row, out); };
        case Element::kUInt16: return [a](size_t row, float* out) { convertRow<uint16_t>(*a, row, out); };
        case Element::kUInt32: return [a](size_t row, float* out) { convertRow<uint32_t>(*a, row, out); };
        case Element::kUInt64: return [a](size_t row, float* out) { convertRow<uint64_t>(*a, row, out); };
        case Element::kBool:
            return [a](size_t row, float* out) {
                convertRow<uint8_t>(*a, row, out, [](uint8_t v) { return v != 0 ? 1.0f : 0.0f; });
            };
        case Element::kOther: break;
    }
    // The caster converts every other element type whole.
    assert(false && "a query array of an element type read whole");
    return {};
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

// One id: a Python int or an object with __index__ (a NumPy integer), not a
// bool. Anything else is no id (kIdsInteger); one beyond int64 is out of range.
int64_t oneId(nb::handle obj) {
    if (PyBool_Check(obj.ptr()) || !PyIndex_Check(obj.ptr())) throw std::invalid_argument(lumetra::msg::kIdsInteger);
    const nb::object number = nb::steal(PyNumber_Index(obj.ptr()));
    if (!number.is_valid()) throw nb::python_error();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || v < 0) throw std::invalid_argument(lumetra::msg::kIdRange);
    return static_cast<int64_t>(v);
}

// A get of at least this many floats (256 KiB) runs without the interpreter
// lock into an array NumPy allocates: the copy then takes long against the
// cost of both (a few microseconds).
constexpr size_t kUnlockedGetFloats = size_t{1} << 16;

// The values of a non-empty 1D NumPy array as ids: an integer dtype (else
// `wrongKind` raises), no negative value and none beyond int64 (kIdRange).
template <class WrongKind>
std::vector<int64_t> int64Ids(const nb::module_& np, const nb::object& arr, WrongKind wrongKind) {
    const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u") wrongKind();
    // Checked before the cast: negative values, and unsigned ones beyond int64.
    if (kind == "i" && nb::cast<long long>(arr.attr("min")()) < 0) throw std::invalid_argument(lumetra::msg::kIdRange);
    if (kind == "u" && nb::cast<unsigned long long>(arr.attr("max")()) > static_cast<unsigned long long>(INT64_MAX))
        throw std::invalid_argument(lumetra::msg::kIdRange);
    const nb::object wide = np.attr("ascontiguousarray")(arr, "dtype"_a = "int64");
    const auto view = nb::cast<nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig>>(wide);
    return std::vector<int64_t>(view.data(), view.data() + view.shape(0));
}

// The ids an `ids` argument names: one int, or anything NumPy reads as a
// 1D array of integers (a list, a tuple, an integer array of any width).
// Floats, bools and other kinds are refused whatever their values, an empty
// sequence is no ids. `scalar`, when given, says whether one int was passed.
std::vector<int64_t> idList(nb::handle obj, bool* scalar = nullptr) {
    if (scalar) *scalar = false;
    if (PyLong_Check(obj.ptr()) || (!PyBool_Check(obj.ptr()) && PyIndex_Check(obj.ptr()) &&
                                    !nb::hasattr(obj, "__len__"))) {
        if (scalar) *scalar = true;
        return {oneId(obj)};
    }
    const nb::module_ np = nb::module_::import_("numpy");
    nb::object arr;
    try {
        arr = np.attr("asarray")(obj);
    } catch (nb::python_error&) {
        throw std::invalid_argument(lumetra::msg::kIdsInteger);
    }
    const size_t ndim = nb::cast<size_t>(arr.attr("ndim"));
    const size_t size = nb::cast<size_t>(arr.attr("size"));
    if (ndim == 0) {
        if (scalar) *scalar = true;
        return {oneId(arr.attr("item")())};
    }
    if (ndim != 1) throw std::invalid_argument(lumetra::msg::kIdsShape);
    if (size == 0) return {};
    return int64Ids(np, arr, [] { throw std::invalid_argument(lumetra::msg::kIdsInteger); });
}

// The ids argument of a call that adds or replaces `rows` rows, or none.
std::optional<std::vector<int64_t>> rowIds(const nb::handle ids, size_t rows) {
    if (ids.is_none()) return std::nullopt;
    std::vector<int64_t> out = idList(ids);
    if (out.size() != rows) throw std::invalid_argument(lumetra::msg::kIdsLength);
    return out;
}

// A set of at least this many ids is built without the interpreter lock
// (sorting them is the cost).
constexpr size_t kUnlockedIdSetIds = size_t{1} << 16;

// The ids of a filter given as an array-like: anything NumPy reads as a 1D
// array of integers (a list, a range, an integer array), or a Python set.
// Another kind or shape is a TypeError; a negative id a ValueError.
std::vector<int64_t> filterIds(nb::handle obj) {
    const nb::module_ np = nb::module_::import_("numpy");
    nb::object source = nb::borrow(obj);
    if (PyAnySet_Check(obj.ptr())) source = nb::list(source);
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyLong_Check(obj.ptr()) ||
        PyFloat_Check(obj.ptr()) || PyDict_Check(obj.ptr()))
        throw nb::type_error(refusal::kFilterType);
    nb::object arr;
    try {
        arr = np.attr("asarray")(source);
    } catch (nb::python_error&) {
        throw nb::type_error(refusal::kFilterType);
    }
    const size_t ndim = nb::cast<size_t>(arr.attr("ndim"));
    const size_t size = nb::cast<size_t>(arr.attr("size"));
    if (ndim != 1) throw nb::type_error(refusal::kFilterType);
    if (size == 0) return {};
    return int64Ids(np, arr, [] { throw nb::type_error(refusal::kFilterType); });
}

// The IdSet of a list of ids, built without the interpreter lock when large.
std::unique_ptr<lumetra::IdSet> buildIdSet(const std::vector<int64_t>& ids) {
    if (ids.size() < kUnlockedIdSetIds) return std::make_unique<lumetra::IdSet>(ids.data(), ids.size());
    const Unlocked unlocked;
    return std::make_unique<lumetra::IdSet>(ids.data(), ids.size());
}

// The filters of one call: sets the caller passed (held by the caller's
// references for the call) and the ones built here from arrays.
struct Filters {
    std::vector<const lumetra::IdSet*> sets;            ///< one per query, or one for all
    std::vector<std::unique_ptr<lumetra::IdSet>> built;  ///< those made from arrays
    std::vector<nb::object> held;                        ///< the IdSets passed in, kept alive

    // The set `obj` names: an IdSet, or an array-like of ids (None: no filter).
    const lumetra::IdSet* add(nb::handle obj) {
        if (obj.is_none()) return nullptr;
        if (nb::isinstance<lumetra::IdSet>(obj)) {
            // An instance never initialised (IdSet.__new__ alone) holds no set.
            if (!nb::inst_ready(obj)) throw nb::type_error(refusal::kFilterType);
            held.push_back(nb::borrow(obj));
            return nb::inst_ptr<lumetra::IdSet>(obj);
        }
        built.push_back(buildIdSet(filterIds(obj)));
        return built.back().get();
    }
};

// True when a batch's filter argument holds one filter per query: a list or
// tuple whose items are filters themselves (an IdSet, None or an
// array-like), or a 2D array (one row per query). A flat list of ints is
// one filter for every query.
bool perQueryFilters(nb::handle obj) {
    if (nb::isinstance<lumetra::IdSet>(obj)) return false;
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        if (nb::len(obj) == 0) return false;
        const nb::object first = obj[0];
        return first.is_none() || nb::isinstance<lumetra::IdSet>(first) || PyAnySet_Check(first.ptr()) ||
               nb::hasattr(first, "__len__");
    }
    if (nb::hasattr(obj, "ndim") && nb::hasattr(obj, "dtype")) return nb::cast<size_t>(obj.attr("ndim")) == 2;
    return false;
}

// What a batched call does with its rows.
enum class Batched { kAppend, kReplace, kUpdate };

// A batched insertion (add_batch, create with num_threads, update), run
// without the interpreter lock and with the index held for writing. The rows
// are read from a copy: other threads may write the caller's array
// meanwhile. Signals are asked for about every 20 ms; a handler that raises
// stops the build between batches, keeping the finished ones (an update
// keeps none: it is undone whole).
void insertBatched(LockedIndex& self, const FloatArray& arr, int numThreads, Batched mode,
                   const std::optional<std::vector<int64_t>>& ids) {
    if (numThreads < 0) throw std::invalid_argument(lumetra::msg::kNumThreadsNegative);
    const size_t count = arr.shape(0), dim = arr.shape(1);
    const std::vector<float> rows = copyFloats(arr, count * dim);
    const int64_t* idData = ids ? ids->data() : nullptr;
    // The caller's reference keeps the object alive for the call; this one
    // makes that independent of how it was called.
    const nb::object keepAlive = nb::find(&self);
    bool stopped = false;
    {
        const WriteGuard writing(self.lock);
        const Unlocked unlocked;
        try {
            const lumetra::BatchSchedule schedule;
            if (mode == Batched::kReplace)
                self.createBatch(rows.data(), count, dim, numThreads, signalRaisedUnlocked, schedule, idData);
            else if (mode == Batched::kAppend)
                self.addBatch(rows.data(), count, dim, numThreads, signalRaisedUnlocked, schedule, idData);
            else
                self.update(idData, count, rows.data(), dim, numThreads, signalRaisedUnlocked, schedule);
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

// A save or load whose system call a signal interrupted runs the signal
// handlers and goes on, as Python's own open() does; a handler that raised
// (KeyboardInterrupt for Ctrl-C) ends it with that exception, which stays set
// on this thread's state until the call has the interpreter lock back.
struct SignalRaised {};

void raiseOnSignal() {
    if (signalRaisedUnlocked()) throw SignalRaised{};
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

// The first check of every call that changes the index: a mapped one refuses
// before any argument is converted (the core refuses it too, for its own callers).
void requireWritable(const LockedIndex& index) {
    if (index.mapped()) throw lumetra::ReadOnlyIndex();
}

// The line the docstring of every call that changes the index gives a mapped one.
const std::string kMappedRaises = std::string("RuntimeError: ") + lumetra::msg::kMappedReadOnly;

// A docstring: `text`, then a Raises section with the ValueError texts the
// call raises, taken from the tables the code throws them from (so help()
// cannot drift from the messages), then `others`, lines on other exceptions.
std::string describe(const char* text, std::initializer_list<const char*> refusals,
                     std::initializer_list<const char*> others = {}) {
    std::string doc = text;
    if (refusals.size() + others.size() != 0) doc += "\n\nRaises:";
    for (const char* r : refusals) doc += std::string("\n    ValueError: ") + r;
    for (const char* o : others) doc += std::string("\n    ") + o;
    return doc;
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

// The queries of search_batch: rendered like FloatArray and taking exactly
// the arrays its converting caster takes, with the device question asked
// first, but without converting a whole array. Whether an array converts is
// decided by converting its first row the way the caster would convert it
// all (the element type, the framework's conversion); an array that cannot
// be cut into rows, or whose element type QueryRows does not read, is
// converted whole as before.
template <>
struct type_caster<QueryRows> {
    using Inner = make_caster<FloatArray>;
    NB_TYPE_CASTER(QueryRows, Inner::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        if (reportsDevice(src)) {
            value.onDevice = true;
            return true;
        }
        const uint32_t exact = flags & ~static_cast<uint32_t>(cast_flags::convert);
        Inner inner;
        if (inner.from_python(src, exact, cleanup)) {
            value.array = std::move(inner.value);
            return true;
        }
        if (!(flags & static_cast<uint32_t>(cast_flags::convert))) return false;
        if (readAsRows(src, flags, cleanup)) return true;
        if (!inner.from_python(src, flags, cleanup)) return false;
        value.array = std::move(inner.value);
        return true;
    }

    bool readAsRows(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        // A capsule can be imported once only, and is never converted.
        if (PyCapsule_CheckExact(src.ptr())) return false;
        const object head = steal(PySlice_New(nullptr, steal(PyLong_FromLong(1)).ptr(), nullptr));
        if (!head.is_valid()) {
            PyErr_Clear();
            return false;
        }
        const object first = steal(PyObject_GetItem(src.ptr(), head.ptr()));
        if (!first.is_valid()) {
            PyErr_Clear();
            return false;
        }
        Inner probe;
        if (!probe.from_python(first, flags, cleanup)) return false;
        make_caster<AnyArray> any;
        if (!any.from_python(src, flags & ~static_cast<uint32_t>(cast_flags::convert), cleanup)) return false;
        const Element element = elementOf(any.value.dtype());
        // Another shape is refused before any row is read, whatever its element type.
        if (any.value.ndim() == 2 && element == Element::kOther) return false;
        value.other = std::move(any.value);
        value.element = element;
        value.converted = true;
        return true;
    }
};

// Takes exactly the objects nanobind's integer caster takes, renders as `int`
// like it, and converts every value, noting the ones outside T's range. Which
// objects are integers follows that caster: an int always; in the converting
// pass also an int subclass (bool) and an object with __index__, whose
// __index__ is called once (it may have side effects). A float or a str is
// no integer, so it still fails the call with the generic TypeError.
template <class T>
struct type_caster<WideInt<T>> {
    NB_TYPE_CASTER(WideInt<T>, const_name("int"))

    bool from_python(handle src, uint32_t flags, cleanup_list*) noexcept {
        PyObject* number = src.ptr();
        object converted;
        if (!PyLong_CheckExact(number)) {
            if (!(flags & cast_flags::convert)) return false;
            if (!PyLong_Check(number)) {
                if (!PyIndex_Check(number)) return false;
                converted = steal(PyNumber_Index(number));
                if (!converted.is_valid()) {
                    PyErr_Clear();
                    return false;
                }
                number = converted.ptr();
            }
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        using Limits = std::numeric_limits<T>;
        if (overflow < 0 || (overflow == 0 && v < static_cast<long long>(Limits::min()))) {
            value = {Limits::min(), -1};
        } else if (overflow > 0 || v > static_cast<long long>(Limits::max())) {
            value = {Limits::max(), 1};
        } else {
            value = {static_cast<T>(v), 0};
        }
        return true;
    }
};

}  // namespace nanobind::detail

NB_MODULE(_lumetra, m) {
    requireStandardEnum();
    // An id that is not in the index is a KeyError naming it, as a dict's is.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const lumetra::UnknownId& e) {
            const nb::object key = nb::steal(PyLong_FromLongLong(static_cast<long long>(e.id)));
            PyErr_SetObject(PyExc_KeyError, key.ptr());
        }
    });
    namespace msg = lumetra::msg;
    m.doc() =
        "Nearest-neighbour search over float32 vectors on the HNSW layered graph.\n\n"
        "HnswCPU is the index and DistanceType its metric. Distances are computed exactly, in double\n"
        "precision; the same parameters, seed and calls give the same graph and answers on every machine.";

    nb::enum_<DistanceType>(m, "DistanceType", "The metric of an index, fixed when the index is made.")
        .value("L2", DistanceType::L2, "Squared Euclidean distance (no square root); the smallest first.")
        .value("INNER_PRODUCT", DistanceType::INNER_PRODUCT, "Dot product; the largest first.")
        .value("COSINE", DistanceType::COSINE, "Cosine similarity, 0 for an all-zero vector; the largest first.");

    nb::class_<lumetra::IdSet>(m, "IdSet",
                               "An immutable set of non-negative int ids, built once and passed as the filter of\n"
                               "many searches (membership costs one or two memory reads in the walk).")
        .def(
            "__init__",
            [](lumetra::IdSet* self, const nb::handle idsArg) {
                const std::vector<int64_t> ids = filterIds(idsArg);
                std::unique_ptr<lumetra::IdSet> built = buildIdSet(ids);
                new (self) lumetra::IdSet(std::move(*built));
            },
            "ids"_a = nb::tuple(),
            describe("Make the set of the ids in ids: an array-like of non-negative ints (a list, a range, an\n"
                     "integer array, a Python set), any order, repeats allowed.",
                     {msg::kIdRange}, {(std::string("TypeError: ") + refusal::kFilterType).c_str()})
                .c_str())
        .def("__len__", &lumetra::IdSet::size, "Return the number of distinct ids.")
        .def(
            "__contains__",
            [](const lumetra::IdSet& self, const nb::handle id) {
                if (PyBool_Check(id.ptr()) || !PyIndex_Check(id.ptr())) return false;
                const nb::object number = nb::steal(PyNumber_Index(id.ptr()));
                if (!number.is_valid()) throw nb::python_error();
                int overflow = 0;
                const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
                if (v == -1 && PyErr_Occurred()) throw nb::python_error();
                return overflow == 0 && self.contains(static_cast<int64_t>(v));
            },
            "id"_a, "Return whether id is in the set.")
        .def(
            "ids",
            [](const lumetra::IdSet& self) {
                const std::vector<int64_t>& sorted = self.sorted();
                std::unique_ptr<int64_t[]> out(new int64_t[sorted.empty() ? 1 : sorted.size()]);
                std::copy(sorted.begin(), sorted.end(), out.get());
                const size_t n = sorted.size();
                nb::capsule owner(out.get(), [](void* p) noexcept { delete[] static_cast<int64_t*>(p); });
                int64_t* data = out.release();
                return nb::ndarray<nb::numpy, int64_t, nb::ndim<1>>(data, {n}, owner);
            },
            "Return the ids as a new int64 array, ascending.")
        .def(
            "__reduce__",
            [](const nb::handle self) {
                return nb::make_tuple(nb::type<lumetra::IdSet>(), nb::make_tuple(self.attr("ids")()));
            },
            "Pickle as the ids.")
        .def("__repr__", [](const lumetra::IdSet& self) { return "IdSet(" + std::to_string(self.size()) + " ids)"; });

    nb::class_<LockedIndex>(m, "HnswCPU",
                            "An in-memory HNSW index of float32 vectors; a vector's id is its insertion number.\n\n"
                            "Searches from many threads run together; add, create and add_batch run alone.\n"
                            "An argument of the wrong type raises TypeError, a wrong value ValueError.")
        .def(
            "__init__",
            [](LockedIndex* self, const WideInt<int>& M, const WideInt<int>& efConstruction,
               const WideInt<unsigned>& seed, DistanceType distanceType, bool forceScalar,
               const std::string& insertion, const std::string& storage) {
                // An int above the range is refused here, before the core's
                // checks (which refuse the values below it), in parameter order.
                const int links = inRange(M, msg::kMTooLarge);
                const int ef = inRange(efConstruction, refusal::kEfConstructionTooLarge);
                const unsigned s = inRange(seed, refusal::kSeedRange, refusal::kSeedRange);
                new (self) LockedIndex(links, ef, s, distanceType, forceScalar, insertionRule(insertion),
                                       storageType(storage));
            },
            "M"_a = 16, "ef_construction"_a = 200, "seed"_a = 42, "distance_type"_a = DistanceType::L2,
            "force_scalar"_a = false, nb::kw_only(), "insertion"_a = "free_slot", "storage"_a = "float32",
            describe("Make an empty index with these parameters, fixed for its life.\n\n"
                     "M: links per node on each layer above 0, 2 * M on layer 0 (1 to 2**30 - 1).\n"
                     "ef_construction: candidates kept while a vector is linked in (1 to 2**31 - 1).\n"
                     "seed: seeds the generator that draws node levels (0 to 2**32 - 1).\n"
                     "distance_type: the metric.\n"
                     "force_scalar: compute distances with the element-by-element loop (same answers).\n"
                     "insertion: 'free_slot' or 'repair', the rule that links new vectors.\n"
                     "storage: 'float32', 'float16' or 'bfloat16', the type the vectors are kept in; a\n"
                     "vector is rounded to it (to nearest, ties to even) when it goes in, and every\n"
                     "distance is exact over the stored values. Queries stay float32.",
                     {msg::kMPositive, msg::kMTooLarge, msg::kEfConstructionPositive,
                      refusal::kEfConstructionTooLarge, refusal::kSeedRange, msg::kInsertionRule, msg::kStorage})
                .c_str())
        // The size and the dimension change during a batched insertion, which
        // runs without the interpreter lock: they are read as readers.
        .def(
            "__len__",
            [](LockedIndex& self) {
                const ReadGuard reading(self.lock);
                return self.size();
            },
            "Return the number of vectors in the index.")
        .def(
            "create",
            [](LockedIndex& self, const HostArray& arg, const nb::handle idsArg,
               const std::optional<WideInt<int>>& numThreads) {
                 requireWritable(self);
                 const FloatArray& arr = hostArray(arg);
                 if (arr.ndim() != 2) throw std::invalid_argument(refusal::kData2D);
                 const std::optional<std::vector<int64_t>> ids = rowIds(idsArg, arr.shape(0));
                 if (numThreads) {
                     insertBatched(self, arr, inRange(*numThreads, refusal::kNumThreadsTooLarge), Batched::kReplace,
                                   ids);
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
                     self.createFromArray(rows, arr.shape(0), arr.shape(1), signalRaised, ids ? ids->data() : nullptr);
                 } catch (const lumetra::BuildStopped&) {
                     // The signal handler's exception (KeyboardInterrupt for
                     // Ctrl-C) is already set; raise it.
                     throw nb::python_error();
                 }
            },
            "data"_a, nb::kw_only(), "ids"_a = nb::none(), "num_threads"_a = nb::none(),
            describe("Replace the content with the rows of data; row i gets id i, or ids[i].\n\n"
                     "data: a 2D float32 array of shape (n, d); other real, integer and bool arrays are converted.\n"
                     "num_threads: None links the rows one by one. An int links them in batches on that many\n"
                     "threads (0: every core the process may use), the same graph for every count, without\n"
                     "the interpreter lock. A refused row leaves the rows before it (one by one) or the\n"
                     "old content (batched).\n"
                     "ids: None, or one non-negative int per row, none twice; checked before anything changes.",
                     {refusal::kHostMemory, refusal::kData2D, msg::kIdsInteger, msg::kIdsShape, msg::kIdRange,
                      msg::kIdsLength, msg::kIdRepeated, msg::kNumThreadsNegative,
                      refusal::kNumThreadsTooLarge, msg::kEmbeddingDimensionPositive, msg::kEmbeddingFinite, msg::kEmbeddingRange,
                      msg::kIndexFull},
                     {"KeyboardInterrupt: Ctrl-C during the build; the rows linked so far stay.",
                      kMappedRaises.c_str()})
                .c_str())
        .def(
            "add_batch",
            [](LockedIndex& self, const HostArray& arg, const WideInt<int>& numThreads, const nb::handle idsArg) {
                requireWritable(self);
                const FloatArray& arr = hostArray(arg);
                if (arr.ndim() != 2) throw std::invalid_argument(refusal::kData2D);
                const std::optional<std::vector<int64_t>> ids = rowIds(idsArg, arr.shape(0));
                insertBatched(self, arr, inRange(numThreads, refusal::kNumThreadsTooLarge), Batched::kAppend, ids);
            },
            "data"_a, "num_threads"_a = 0, nb::kw_only(), "ids"_a = nb::none(),
            describe("Append the rows of data, linked in batches on num_threads threads.\n\n"
                     "data: a 2D float32 array of shape (n, d), d the index's dimension unless it is empty.\n"
                     "num_threads: 0 for every core the process may use; the graph is the same for every count.\n"
                     "The rows get the next default ids (the rows added since create: len(self), len(self) + 1, ...\n"
                     "while nothing was removed), or ids: one non-negative int per row, none twice, none in the\n"
                     "index. A refused row or id leaves the index as it was. Runs without the interpreter lock.",
                     {refusal::kHostMemory, refusal::kData2D, msg::kIdsInteger, msg::kIdsShape, msg::kIdRange,
                      msg::kIdsLength, msg::kIdRepeated, msg::kIdTaken, msg::kNumThreadsNegative,
                      refusal::kNumThreadsTooLarge, msg::kEmbeddingDimensionPositive, msg::kEmbeddingDimension,
                      msg::kEmbeddingFinite, msg::kEmbeddingRange, msg::kIndexFull},
                     {"KeyboardInterrupt: Ctrl-C during the build; the finished batches stay.", kMappedRaises.c_str()})
                .c_str())
        .def(
            "add",
            [](LockedIndex& self, const HostArray& arg, const nb::handle idArg) {
                requireWritable(self);
                const FloatArray& arr = hostArray(arg);
                if (arr.ndim() != 1) throw std::invalid_argument(refusal::kEmbedding1D);
                std::optional<int64_t> id;
                if (!idArg.is_none()) id = oneId(idArg);
                std::vector<float> row = copyVector(arr);
                const WriteGuard writing(self.lock);
                self.addWithId(row.data(), row.size(), id ? &*id : nullptr);
            },
            nb::arg(), nb::kw_only(), "id"_a = nb::none(),
            // An unnamed argument beside a named one renders as "arg0"; the
            // vector keeps the name "arg" that add's one-argument form has.
            nb::sig("def add(self, arg: ndarray[dtype=float32, order='C', writable=False], /, *, "
                    "id: object | None = None) -> None"),
            describe("Append one vector under id, or under the next default id.\n\n"
                     "The next default id is the number of rows added since create (len(self) while nothing\n"
                     "was removed and no id was given).\n"
                     "arg: a 1D float32 array. Its length sets the dimension of an empty index and must\n"
                     "match it otherwise.\n"
                     "id: None or a non-negative int that no vector in the index has.",
                     {refusal::kHostMemory, refusal::kEmbedding1D, msg::kIdsInteger, msg::kIdRange,
                      msg::kEmbeddingEmpty, msg::kEmbeddingDimension, msg::kEmbeddingFinite, msg::kEmbeddingRange,
                      msg::kIdTaken, msg::kIndexFull},
                     {kMappedRaises.c_str()})
                .c_str())
        .def(
            "search",
            [](LockedIndex& self, const HostArray& arg, const WideInt<int>& kArg, const WideInt<int>& efArg,
               const nb::handle filterArg, bool exact) {
                const FloatArray& query = hostArray(arg);
                if (query.ndim() != 1) throw std::invalid_argument(refusal::kQuery1D);
                const int k = inRange(kArg, refusal::kKTooLarge);
                const int efSearch = inRange(efArg, refusal::kEfSearchTooLarge);
                Filters filters;
                const lumetra::IdSet* set = filters.add(filterArg);
                std::vector<float> row = copyVector(query);
                // A reader beside the batch searches, on a context leased from
                // the index's pool.
                const ReadGuard reading(self.lock);
                return self.searchIds(row, k, efSearch, lumetra::SearchOptions{set, exact});
            },
            "query"_a, "k"_a, "ef_search"_a = 50, nb::kw_only(), "filter"_a = nb::none(), "exact"_a = false,
            describe("Return the ids of the k stored vectors nearest to query, nearest first.\n\n"
                     "query: a 1D float32 array of the index's dimension.\n"
                     "k: the number of answers wanted (1 to 2**31 - 1).\n"
                     "ef_search: the candidates the walk keeps (1 to 2**31 - 1); more is slower and finds more.\n"
                     "Returns a list of at most k ids, and no more than ef_search or len(self): the nearest\n"
                     "vectors the graph walk reaches, almost always the true nearest ones.\n"
                     "filter: None, an IdSet or an array-like of non-negative int ids: only those ids are\n"
                     "answered (ids not in the index are ignored), up to k of them whatever ef_search is.\n"
                     "exact: score every vector that may be answered: the true k nearest.",
                     {refusal::kHostMemory, refusal::kQuery1D, refusal::kKTooLarge, refusal::kEfSearchTooLarge,
                      msg::kIdRange, msg::kKPositive, msg::kEfSearchPositive, msg::kQueryDimension,
                      msg::kQueryFinite},
                     {(std::string("TypeError: ") + refusal::kFilterType).c_str()})
                .c_str())
        .def(
            "save",
            [](LockedIndex& self, const std::filesystem::path& path) {
                const std::string p = path.string();
                const nb::object keepAlive = nb::find(&self);
                try {
                    // A reader: searches go on beside it, writers wait for it.
                    const ReadGuard reading(self.lock);
                    const Unlocked unlocked;
                    self.save(p, raiseOnSignal);
                } catch (const SignalRaised&) {
                    throw nb::python_error();
                } catch (const std::system_error& e) {
                    raiseOSError(e, p);
                }
            },
            "path"_a,
            describe("Write the index to the file path, replacing any file there atomically.\n\n"
                     "The bytes go to a temporary file beside it, flushed to disk and renamed over path.\n"
                     "A symbolic link is followed (a chain of them too) and the file it names is replaced;\n"
                     "the link stays a link. Temporary files that saves to the same file left behind when\n"
                     "their process was killed are removed. Searches may run meanwhile.",
                     {},
                     {"OSError: the file cannot be written; an old file of that name stays as it was.",
                      "KeyboardInterrupt: Ctrl-C (or another signal handler's exception); the old file stays."})
                .c_str())
        .def_static(
            "load",
            [](const std::filesystem::path& path, bool mapped) {
                const std::string p = path.string();
                try {
                    // Nothing but the new index is touched, so other threads run meanwhile.
                    const Unlocked unlocked;
                    return new LockedIndex(
                        HnswCPU::load(p, raiseOnSignal, mapped ? lumetra::LoadMode::MAP : lumetra::LoadMode::COPY));
                } catch (const SignalRaised&) {
                    throw nb::python_error();
                } catch (const std::system_error& e) {
                    raiseOSError(e, p);
                }
            },
            "path"_a, nb::kw_only(), "mmap"_a = false,
            describe("Return the index saved in the file path, as a new index.\n\n"
                     "Every part of the file is checked before it is used; the index goes on as the saved\n"
                     "one would, its level generator included. A pipe is read to its end. A signal that\n"
                     "arrives while the load waits runs its handler, and the load goes on unless it raised.\n"
                     "mmap: map the file read-only and search its links and vectors in place, sharing\n"
                     "their memory with every process that maps the same file. The answers are the same;\n"
                     "the index refuses every change (RuntimeError; copy.copy gives a writable copy). The\n"
                     "file must not be truncated or written in place while the index lives: a save that\n"
                     "replaces it is safe, a truncation ends the process with SIGBUS. A pipe cannot be mapped.",
                     {},
                     {"OSError: the file cannot be read (FileNotFoundError, PermissionError, ...).",
                      "ValueError: the file is not a valid index; the message names the failed check.",
                      "KeyboardInterrupt: Ctrl-C (or another signal handler's exception)."})
                .c_str())
        .def_prop_ro(
            "mapped", [](const LockedIndex& self) { return self.mapped(); },
            "Whether the index reads its file in place (load(path, mmap=True)) and so refuses changes.")
        // Copies go through the copy constructor; pickling through the file's bytes.
        .def("__copy__", &copied, "Return an independent copy of the index (copy.copy).")
        .def(
            "__deepcopy__", [](LockedIndex& self, const nb::dict&) { return copied(self); }, "memo"_a,
            "Return an independent copy of the index (copy.deepcopy).")
        .def("__getstate__", &serialized, "Return the bytes of the index's file, for pickling.")
        .def(
            "__setstate__",
            [](LockedIndex& self, const nb::bytes& state) {
                const unsigned char* bytes = reinterpret_cast<const unsigned char*>(state.c_str());
                const size_t size = state.size();
                // `state` is immutable and held by the caller for the call's duration.
                HnswCPU loaded = [&] {
                    const Unlocked unlocked;
                    return HnswCPU::deserialize(bytes, size);
                }();
                new (&self) LockedIndex(std::move(loaded));
            },
            describe("Make this object the index that the bytes of a file hold, for unpickling.", {},
                     {"ValueError: the bytes are not a valid index; the message names the failed check."})
                .c_str())
        .def(
            "search_batch",
            [](LockedIndex& self, const QueryRows& arr, const WideInt<int>& kArg, const WideInt<int>& efArg,
               const WideInt<int>& threadsArg, const nb::handle filterArg, bool exact) {
                if (arr.onDevice || arr.deviceType() != nb::device::cpu::value)
                    throw std::invalid_argument(refusal::kHostMemory);
                if (arr.ndim() != 2) throw std::invalid_argument(refusal::kQueries2D);
                const int k = inRange(kArg, refusal::kKTooLarge);
                const int efSearch = inRange(efArg, refusal::kEfSearchTooLarge);
                const int numThreads = inRange(threadsArg, refusal::kNumThreadsTooLarge);
                const size_t rows = arr.shape(0), dim = arr.shape(1);
                Filters filters;
                const bool perQuery = !filterArg.is_none() && perQueryFilters(filterArg);
                if (perQuery) {
                    if (nb::len(filterArg) != rows) throw std::invalid_argument(refusal::kFiltersLength);
                    for (size_t i = 0; i < rows; ++i) filters.sets.push_back(filters.add(filterArg[i]));
                }
                const lumetra::IdSet* shared = perQuery ? nullptr : filters.add(filterArg);
                const HnswCPU::QueryReader read = queryReader(arr);
                // The caller's reference keeps the object alive for the call;
                // this one makes that independent of how it was called.
                const nb::object keepAlive = nb::find(&self);
                std::unique_ptr<int64_t[]> ids;
                std::unique_ptr<double[]> distances;
                size_t width = 0;
                bool stopped = false;
                {
                    const ReadGuard reading(self.lock);
                    // min(k, len(index)) columns: the answers there can be, so
                    // that a huge k costs no memory the index cannot fill. Read
                    // under the lock, which keeps len(index) as it is.
                    width = self.batchWidth(k);
                    if (rows != 0 && width > std::numeric_limits<size_t>::max() / sizeof(double) / rows)
                        throw std::bad_alloc();
                    ids.reset(new int64_t[rows * width]);
                    distances.reset(new double[rows * width]);
                    const Unlocked unlocked;
                    try {
                        self.searchBatch(read, rows, dim, k, efSearch, numThreads, ids.get(), distances.get(),
                                         signalRaisedUnlocked, lumetra::SearchOptions{shared, exact},
                                         perQuery ? filters.sets.data() : nullptr);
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
            "queries"_a, "k"_a, "ef_search"_a = 50, "num_threads"_a = 0, nb::kw_only(), "filter"_a = nb::none(),
            "exact"_a = false,
            describe("Search for the rows of queries at once, on num_threads threads.\n\n"
                     "queries: a 2D float32 array of shape (n, d). k and ef_search: as for search.\n"
                     "num_threads: 0 for every core the process may use; the answers are the same for every count.\n"
                     "Returns (ids, distances), int64 and float64 arrays of shape (n, min(k, len(index))):\n"
                     "row i holds the ids search(queries[i], k, ef_search) returns and their exact metric\n"
                     "values, padded with id -1 and the metric's worst value (inf for L2, -inf for the others).\n"
                     "Every row is checked before any search starts. Runs without the interpreter lock; the\n"
                     "queries are read in place (another dtype or layout converted row by row), never copied whole.\n"
                     "filter: as for search, one for every query; or a list or tuple of filters (IdSet,\n"
                     "array-like or None) or a 2D integer array, one per query.\n"
                     "exact: as for search; the scans of queries with one filter share passes over the rows.",
                     {refusal::kHostMemory, refusal::kQueries2D, refusal::kKTooLarge, refusal::kEfSearchTooLarge,
                      refusal::kNumThreadsTooLarge, refusal::kFiltersLength, msg::kIdRange, msg::kKPositive,
                      msg::kEfSearchPositive, msg::kNumThreadsNegative, msg::kQueryDimension, msg::kQueryFinite},
                     {(std::string("TypeError: ") + refusal::kFilterType).c_str(),
                      "MemoryError: no room for the answer arrays.",
                      "KeyboardInterrupt: Ctrl-C during the searches; the index is unchanged."})
                .c_str())
        .def(
            "__contains__",
            [](LockedIndex& self, const nb::handle id) {
                // Only a non-negative int can be an id; anything else is not in the index.
                if (PyBool_Check(id.ptr()) || !PyIndex_Check(id.ptr())) return false;
                int overflow = 0;
                const nb::object number = nb::steal(PyNumber_Index(id.ptr()));
                if (!number.is_valid()) throw nb::python_error();
                const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
                if (v == -1 && PyErr_Occurred()) throw nb::python_error();
                if (overflow != 0 || v < 0) return false;
                const ReadGuard reading(self.lock);
                return self.contains(static_cast<int64_t>(v));
            },
            "id"_a.none(), "Return whether a vector in the index has this id.")
        .def(
            "ids",
            [](LockedIndex& self) {
                const ReadGuard reading(self.lock);
                const size_t n = static_cast<size_t>(self.size());
                std::unique_ptr<int64_t[]> out(new int64_t[n == 0 ? 1 : n]);
                self.presentIds(out.get());
                nb::capsule owner(out.get(), [](void* p) noexcept { delete[] static_cast<int64_t*>(p); });
                int64_t* data = out.release();
                return nb::ndarray<nb::numpy, int64_t, nb::ndim<1>>(data, {n}, owner);
            },
            "Return the ids of the vectors in the index as int64, in insertion order.\n\n"
            "An updated id comes where its update put it: last.")
        .def(
            "get",
            [](LockedIndex& self, const nb::handle idsArg) {
                const std::vector<int64_t> ids = idList(idsArg);
                const ReadGuard reading(self.lock);
                const size_t dim = self.getDimension();
                const size_t floats = ids.size() * dim;
                if (floats < kUnlockedGetFloats) {
                    std::unique_ptr<float[]> out(new float[floats == 0 ? 1 : floats]);
                    self.get(ids.data(), ids.size(), out.get());
                    return toNumpy(std::move(out), ids.size(), dim);
                }
                // A large one is allocated by NumPy, whose allocator asks the
                // kernel for huge pages for large arrays (page faults on fresh
                // memory otherwise take as long as the copy), and filled while
                // other threads run Python; the read lock keeps writers out.
                const nb::object arr = nb::module_::import_("numpy").attr("empty")(
                    nb::make_tuple(ids.size(), dim), "dtype"_a = "float32");
                float* out = nb::cast<nb::ndarray<float, nb::ndim<2>, nb::c_contig>>(arr).data();
                {
                    const Unlocked unlocked;
                    self.get(ids.data(), ids.size(), out);
                }
                return nb::cast<nb::ndarray<nb::numpy, float, nb::ndim<2>>>(arr);
            },
            "ids"_a,
            describe("Return the stored vectors of ids, bit for bit as they were added.\n\n"
                     "ids: an int or a 1D array of ints. Returns a float32 array of shape (len(ids), dimension),\n"
                     "never normalised, whatever the metric.",
                     {msg::kIdsInteger, msg::kIdsShape, msg::kIdRange},
                     {"KeyError: an id that no vector in the index has (the first one); nothing is returned."})
                .c_str())
        .def(
            "remove",
            [](LockedIndex& self, const nb::handle idsArg) {
                requireWritable(self);
                const std::vector<int64_t> ids = idList(idsArg);
                const WriteGuard writing(self.lock);
                self.remove(ids.data(), ids.size());
            },
            "ids"_a,
            describe("Take the vectors of ids out of the index.\n\n"
                     "ids: an int or a 1D array of ints. No later answer holds them; their nodes stay in the\n"
                     "graph as routes that searches walk through.",
                     {msg::kIdsInteger, msg::kIdsShape, msg::kIdRange, msg::kIdRepeated},
                     {"KeyError: an id that no vector in the index has; nothing is removed.", kMappedRaises.c_str()})
                .c_str())
        .def(
            "update",
            [](LockedIndex& self, const nb::handle idsArg, const HostArray& arg, const WideInt<int>& numThreads) {
                requireWritable(self);
                const FloatArray& arr = hostArray(arg);
                if (arr.ndim() != 2) throw std::invalid_argument(refusal::kData2D);
                const std::optional<std::vector<int64_t>> ids = rowIds(idsArg, arr.shape(0));
                if (!ids) throw std::invalid_argument(msg::kIdsInteger);
                insertBatched(self, arr, inRange(numThreads, refusal::kNumThreadsTooLarge), Batched::kUpdate, ids);
            },
            "ids"_a, "data"_a, nb::kw_only(), "num_threads"_a = 0,
            describe("Replace the vectors of ids by the rows of data, whole or not at all.\n\n"
                     "As remove(ids) and then add_batch(data, ids=ids, num_threads=num_threads): the ids come\n"
                     "last in ids(); the next default id does not move. Runs without the interpreter lock.",
                     {refusal::kHostMemory, refusal::kData2D, msg::kIdsInteger, msg::kIdsShape, msg::kIdRange,
                      msg::kIdsLength, msg::kNumThreadsNegative, refusal::kNumThreadsTooLarge,
                      msg::kEmbeddingDimensionPositive, msg::kEmbeddingDimension, msg::kEmbeddingFinite, msg::kEmbeddingRange,
                      msg::kIndexFull, msg::kIdRepeated},
                     {"KeyError: an id that no vector in the index has; nothing changes.",
                      "KeyboardInterrupt, MemoryError: the index stays as it was.", kMappedRaises.c_str()})
                .c_str())
        .def(
            "compact",
            [](LockedIndex& self, const WideInt<int>& numThreads) {
                requireWritable(self);
                const int threads = inRange(numThreads, refusal::kNumThreadsTooLarge);
                if (threads < 0) throw std::invalid_argument(msg::kNumThreadsNegative);
                const nb::object keepAlive = nb::find(&self);
                bool stopped = false;
                {
                    const WriteGuard writing(self.lock);
                    const Unlocked unlocked;
                    try {
                        self.compact(threads, signalRaisedUnlocked);
                    } catch (const lumetra::BuildStopped&) {
                        stopped = true;
                    }
                }
                if (stopped) throw nb::python_error();
            },
            nb::kw_only(), "num_threads"_a = 0,
            describe("Drop the removed vectors' nodes from the graph for good and free their memory.\n\n"
                     "Every neighbour list that linked to a removed node is chosen again from its other links\n"
                     "and the removed node's links; the ids and the order of ids() stay. The result is the same\n"
                     "for every num_threads (0: every core the process may use). Nothing removed: nothing\n"
                     "changes. Runs without the interpreter lock.",
                     {msg::kNumThreadsNegative, refusal::kNumThreadsTooLarge},
                     {"KeyboardInterrupt, MemoryError: the index stays as it was.", kMappedRaises.c_str()})
                .c_str())
        .def(
            "memory_bytes",
            [](LockedIndex& self) {
                const ReadGuard reading(self.lock);
                return self.memoryBytes();
            },
            "Return the bytes the index holds: vectors, graph, ids and scratch, counted by capacity.")
        .def(
            "size",
            [](LockedIndex& self) {
                const ReadGuard reading(self.lock);
                return self.size();
            },
            "Return the number of vectors in the index, as len() does.")
        .def(
            "dimension",
            [](LockedIndex& self) {
                const ReadGuard reading(self.lock);
                return self.getDimension();
            },
            "Return the length of the stored vectors, 0 while the index is empty.")
        .def("M", &HnswCPU::getM, "Return the M the index was made with.")
        .def("ef_construction", &HnswCPU::getEfConstruction, "Return the ef_construction the index was made with.")
        .def("distance_type", &HnswCPU::getDistanceType, "Return the metric of the index.")
        .def(
            "insertion",
            [](const LockedIndex& self) {
                return self.getInsertion() == lumetra::InsertionRule::REPAIR ? "repair" : "free_slot";
            },
            "Return the insertion rule of the index, 'free_slot' or 'repair'.")
        .def(
            "storage", [](const LockedIndex& self) { return lumetra::storageName(self.getStorage()); },
            "Return the type the vectors are kept in: 'float32', 'float16' or 'bfloat16'.");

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
        "arg"_a, nb::sig("def _float32_array(arg: _Array, /) -> NDArray[numpy.float32]"),
        describe("Return arg as the read-only float32 C-order array the array arguments convert it into.\n\n"
                 "It shares arg's data when no copy was needed.",
                 {refusal::kHostMemory})
            .c_str());

    // What the core knows and the package needs, from the one place that
    // defines it: the refusal texts, the padding value of each metric and the
    // batched insertion's schedule (a shard builds in steps of whole batches).
    nb::dict messages;
    for (const lumetra::msg::Entry& e : lumetra::msg::kAll) messages[e.key] = e.text;
    for (const lumetra::msg::Entry& e : refusal::kAll) messages[e.key] = e.text;
    m.attr("_messages") = messages;
    m.def(
        "_per_query_filters", [](const nb::handle obj) { return !obj.is_none() && perQueryFilters(obj); }, "filter"_a,
        "Whether search_batch reads this filter argument as one filter per query.");
    m.def(
        "_worst_distance", [](DistanceType type) { return lumetra::metricInfo(type).worst; }, "distance_type"_a,
        "The raw value that pads a short answer row of an index of this metric.");
    m.def(
        "_batch_rows", [](size_t start) { return lumetra::BatchSchedule().rowsAt(start); }, "start"_a,
        "Rows of the batch that the batched insertion starts at id `start`.");
}
