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

// The widest kernel the running CPU can execute. __builtin_cpu_supports also
// requires the operating system to save the wider registers, so on a system
// that leaves the AVX-512 register state disabled the choice falls back to
// AVX2. Every kernel returns the same bits, so the choice only changes speed.
Kernel chooseKernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2")) return {kernels::batchAvx512, "avx512"};
    if (__builtin_cpu_supports("avx2")) return {kernels::batchAvx2, "avx2"};
    return {kernels::batchSse2, "sse2"};
}

// Chosen once, on first use, from what the running CPU supports.
const Kernel& activeKernelEntry() {
    static const Kernel k = chooseKernel();
    return k;
}

}  // namespace

// One pair has no rows to spread across lanes: its sums are single chains
// that the reference loop already runs at the add latency, and a SIMD kernel
// would only add the transpose and the wasted lanes on top. So both settings
// of forceScalar take the reference loop here.
double computeDistance(DistanceType type, const float* a, const float* b, size_t dim,
                       bool forceScalar) {
    (void)forceScalar;
    return kernels::scalarDistance(type, a, b, dim);
}

void computeDistanceBatch(DistanceType type, const float* a, const float* const* rows,
                          size_t count, size_t dim, double* out, bool forceScalar) {
    // A single row is the single-pair case above.
    if (forceScalar || count < 2) {
        kernels::batchScalar(type, a, rows, count, dim, out);
        return;
    }
    activeKernelEntry().fn(type, a, rows, count, dim, out);
}

const char* activeKernel() { return activeKernelEntry().name; }

void printSimdInfo() { std::cout << "[SIMD] Compiled with SSE2\n"; }

}  // namespace lumetra
