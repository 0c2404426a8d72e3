#include "lumetra/distance.h"

#include <cmath>
#include <iostream>

#include "kernels.h"

namespace lumetra {
namespace kernels {

// The reference arithmetic. Each float is widened to double first; each sum is
// one accumulator fed in index order. This file is built with
// -ffp-contract=off, so `s += d * d` stays a rounded multiply and a rounded add.
double scalarDistance(DistanceType type, const float* a, const float* b, size_t dim) {
    switch (type) {
        case DistanceType::INNER_PRODUCT: {
            double dot = 0.0;
            for (size_t i = 0; i < dim; ++i) dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
            return dot;
        }
        case DistanceType::COSINE: {
            double dot = 0.0, na = 0.0, nb = 0.0;
            for (size_t i = 0; i < dim; ++i) {
                const double x = a[i], y = b[i];
                dot += x * y;
                na += x * x;
                nb += y * y;
            }
            // A sum of squares of floats is 0.0 only for an all-zero vector (a
            // nonzero float squared never underflows in double), so this is the
            // "no direction" case, answered 0.0 rather than NaN.
            if (na == 0.0) return 0.0;
            if (nb == 0.0) return 0.0;
            return dot / (std::sqrt(na) * std::sqrt(nb));
        }
        case DistanceType::L2:
        default: {
            double s = 0.0;
            for (size_t i = 0; i < dim; ++i) {
                const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
                s += d * d;
            }
            return s;
        }
    }
}

void batchScalar(DistanceType type, const float* a, const float* const* rows, size_t count,
                 size_t dim, double* out) {
    for (size_t j = 0; j < count; ++j) out[j] = scalarDistance(type, a, rows[j], dim);
}

}  // namespace kernels

namespace {

struct Kernel {
    kernels::BatchFn fn;
    const char* name;
};

Kernel chooseKernel() {
    return {kernels::batchScalar, "scalar"};
}

// Chosen once, on first use, from what the running CPU supports.
const Kernel& activeKernelEntry() {
    static const Kernel k = chooseKernel();
    return k;
}

}  // namespace

double computeDistance(DistanceType type, const float* a, const float* b, size_t dim,
                       bool forceScalar) {
    if (forceScalar) return kernels::scalarDistance(type, a, b, dim);
    double out;
    activeKernelEntry().fn(type, a, &b, 1, dim, &out);
    return out;
}

void computeDistanceBatch(DistanceType type, const float* a, const float* const* rows,
                          size_t count, size_t dim, double* out, bool forceScalar) {
    if (forceScalar) {
        kernels::batchScalar(type, a, rows, count, dim, out);
        return;
    }
    activeKernelEntry().fn(type, a, rows, count, dim, out);
}

const char* activeKernel() { return activeKernelEntry().name; }

void printSimdInfo() { std::cout << "[SIMD] Compiled with SSE2\n"; }

}  // namespace lumetra
