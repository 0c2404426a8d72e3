// Portable emulation of every kernel set's arithmetic, in plain C++: the same
// lanes, the same order, one rounding where the set fuses (std::fma). Where the
// CPU runs a set, the tests check the emulation against it bit for bit; where
// it does not (AVX-512 on most machines), the emulation stands in for it, so
// the arithmetic of every set is checked on every machine.
//
// Test code only, compiled like the core with -ffp-contract=off, so that
// `acc + x * y` stays a rounded multiply and a rounded add.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "simd/kernels.h"

namespace lumetra_test {

namespace kernels = lumetra::kernels;

/// Where dimension i of a row goes in the float pass of a set with L float
/// lanes (kernel_common.h): flush group, accumulator, lane, and position in
/// that accumulator's chain since the last flush.
struct FloatSlot {
    size_t group;
    size_t acc;
    size_t lane;
    size_t chain;
};

inline FloatSlot floatSlot(size_t i, size_t dim, size_t L) {
    const size_t W = kernels::kFloatAccs * L;
    const size_t blocks = dim / W;
    if (i < blocks * W) {
        const size_t b = i / W, r = i % W;
        return {b / kernels::kFlushBlocks, r / L, r % L, b % kernels::kFlushBlocks};
    }
    // The remainder: one vector into each accumulator in turn, in the group of
    // the blocks still pending.
    const size_t t = i - blocks * W;
    return {blocks / kernels::kFlushBlocks, t / L, t % L, blocks % kernels::kFlushBlocks};
}

/// The float pass's sum of a against b for `set` (the ApproxFn contract for one row).
inline double emulatedFloatSum(const kernels::KernelSet& set, lumetra::DistanceType type,
                               const float* a, const float* b, size_t dim) {
    static_assert(kernels::kFloatAccs == 4, "the flush below is (0 + 1) + (2 + 3)");
    const size_t L = set.floatLanes, K = kernels::kFloatAccs, W = K * L;
    const bool diff = type != lumetra::DistanceType::INNER_PRODUCT &&
                      type != lumetra::DistanceType::COSINE;
    const auto term = [&](float acc, float x, float y) -> float {
        if (diff) {
            const float d = x - y;
            return set.fused ? std::fma(d, d, acc) : acc + d * d;
        }
        return set.fused ? std::fma(x, y, acc) : acc + x * y;
    };
    std::vector<float> s(K * L, 0.0f);
    std::vector<double> lo(L / 2, 0.0), hi(L / 2, 0.0);
    const auto flush = [&] {
        for (size_t l = 0; l < L; ++l) {
            const float v = (s[l] + s[L + l]) + (s[2 * L + l] + s[3 * L + l]);
            double& d = l < L / 2 ? lo[l] : hi[l - L / 2];
            d = d + static_cast<double>(v);
        }
        for (float& x : s) x = 0.0f;
    };
    size_t i = 0, pending = 0;
    for (; i + W <= dim; i += W) {
        for (size_t k = 0; k < K; ++k)
            for (size_t l = 0; l < L; ++l)
                s[k * L + l] = term(s[k * L + l], a[i + k * L + l], b[i + k * L + l]);
        if (++pending == kernels::kFlushBlocks) {
            flush();
            pending = 0;
        }
    }
    for (size_t k = 0; i < dim; ++k, i += L) {
        const size_t n = dim - i < L ? dim - i : L;
        for (size_t l = 0; l < L; ++l)
            s[k * L + l] = term(s[k * L + l], l < n ? a[i + l] : 0.0f, l < n ? b[i + l] : 0.0f);
    }
    flush();
    // lo + hi, then halves of the double lanes added until one is left.
    std::vector<double> t(L / 2);
    for (size_t l = 0; l < L / 2; ++l) t[l] = lo[l] + hi[l];
    for (size_t w = L / 2; w > 1; w /= 2)
        for (size_t l = 0; l < w / 2; ++l) t[l] = t[l] + t[l + w / 2];
    return t[0];
}

inline void emulatedApprox(const kernels::KernelSet& set, lumetra::DistanceType type,
                           const float* a, const float* const* rows, size_t count, size_t dim,
                           double* out) {
    for (size_t j = 0; j < count; ++j) out[j] = emulatedFloatSum(set, type, a, rows[j], dim);
}

/// One lane of an exact kernel (kernel_common.h's step and each set's
/// cosine()): the query component q against the row's x, a rounded multiply
/// and a rounded add per term, the query's own sum of squares in the same
/// order, the root of each side taken apart. Lanes never mix, so every set's
/// exact kernel is this, once per row, whatever its width and padding.
inline double emulatedExactLane(lumetra::DistanceType type, const float* a, const float* x,
                                size_t dim) {
    double acc = 0.0, norm = 0.0, na = 0.0;
    for (size_t i = 0; i < dim; ++i) {
        const double q = a[i], v = x[i];
        if (type == lumetra::DistanceType::INNER_PRODUCT) {
            acc = acc + q * v;
        } else if (type == lumetra::DistanceType::COSINE) {
            acc = acc + q * v;
            norm = norm + v * v;
            na = na + q * q;
        } else {
            const double d = q - v;
            acc = acc + d * d;
        }
    }
    if (type != lumetra::DistanceType::COSINE) return acc;
    if (na == 0.0 || norm == 0.0) return 0.0;
    return acc / (std::sqrt(na) * std::sqrt(norm));
}

inline void emulatedExact(lumetra::DistanceType type, const float* a, const float* const* rows,
                          size_t count, size_t dim, double* out) {
    for (size_t j = 0; j < count; ++j) out[j] = emulatedExactLane(type, a, rows[j], dim);
}

/// The set's float pass: its own kernel where this CPU runs it, else the emulation.
inline void floatPass(const kernels::KernelSet& set, lumetra::DistanceType type, const float* a,
                      const float* const* rows, size_t count, size_t dim, double* out) {
    if (set.available)
        set.approx(type, a, rows, count, dim, out);
    else
        emulatedApprox(set, type, a, rows, count, dim, out);
}

}  // namespace lumetra_test
