// The `_lumetra` extension module: a thin layer over the index core. Each
// binding converts its arguments, checks the shape of an array argument,
// makes exactly one call into the core and converts the result. Core errors
// are std::invalid_argument and reach Python as ValueError with the same text.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>
#include <vector>

#include "lumetra/hnsw.h"

namespace nb = nanobind;
using namespace nb::literals;

using lumetra::DistanceType;
using lumetra::HnswCPU;

namespace {

// Read-only float32 in C order; other dtypes and strided views are converted
// by nanobind to a temporary that lives until the call returns.
using FloatArray = nb::ndarray<const float, nb::c_contig>;

// The bindings read the data as host memory, so an array that lives on a
// device is refused before anything touches it.
void requireHost(const FloatArray& a) {
    if (a.device_type() != nb::device::cpu::value)
        throw std::invalid_argument("array must be in host memory");
}

std::vector<float> copyVector(const FloatArray& a) {
    const float* p = a.data();
    return std::vector<float>(p, p + a.shape(0));
}

}  // namespace

NB_MODULE(_lumetra, m) {
    nb::enum_<DistanceType>(m, "DistanceType")
        .value("L2", DistanceType::L2)
        .value("INNER_PRODUCT", DistanceType::INNER_PRODUCT)
        .value("COSINE", DistanceType::COSINE);

    nb::class_<HnswCPU>(m, "HnswCPU")
        .def(nb::init<int, int, unsigned, DistanceType, bool>(), "M"_a = 16,
             "ef_construction"_a = 200, "seed"_a = 42, "distance_type"_a = DistanceType::L2,
             "force_scalar"_a = false)
        .def("__len__", &HnswCPU::size)
        .def("create",
             [](HnswCPU& self, const FloatArray& arr) {
                 requireHost(arr);
                 if (arr.ndim() != 2) throw std::invalid_argument("data must be a 2D float32 array");
                 // Straight from the caller's buffer into the index's own store:
                 // no table of row vectors in between.
                 self.createFromArray(arr.data(), arr.shape(0), arr.shape(1));
             })
        .def("add",
             [](HnswCPU& self, const FloatArray& arr) {
                 requireHost(arr);
                 if (arr.ndim() != 1) throw std::invalid_argument("embedding must be a 1D float32 array");
                 self.add(copyVector(arr));
             })
        .def(
            "search",
            [](HnswCPU& self, const FloatArray& query, int k, int efSearch) {
                requireHost(query);
                if (query.ndim() != 1) throw std::invalid_argument("query must be a 1D float32 array");
                return self.search(copyVector(query), k, efSearch);
            },
            "query"_a, "k"_a, "ef_search"_a = 50)
        .def("size", &HnswCPU::size)
        .def("dimension", &HnswCPU::getDimension)
        .def("M", &HnswCPU::getM)
        .def("ef_construction", &HnswCPU::getEfConstruction)
        .def("distance_type", &HnswCPU::getDistanceType);
}
