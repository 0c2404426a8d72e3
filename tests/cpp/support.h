// Pieces several test binaries share: the plain reference metric every code
// path must reproduce, and the message of a refused call.
#pragma once

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "lumetra/distance.h"

namespace lumetra_test {

// The raw metric written out once: floats widened to double, one running
// accumulator per sum in index order, square roots taken separately, and 0.0
// for cosine with an all-zero side.
inline double referenceMetric(lumetra::DistanceType type, const float* a, const float* b,
                              size_t dim) {
    double dot = 0.0, na = 0.0, nb = 0.0, l2 = 0.0;
    for (size_t i = 0; i < dim; ++i) {
        const double x = a[i], y = b[i];
        dot += x * y;
        na += x * x;
        nb += y * y;
        l2 += (x - y) * (x - y);
    }
    switch (type) {
        case lumetra::DistanceType::INNER_PRODUCT: return dot;
        case lumetra::DistanceType::COSINE:
            if (na == 0.0 || nb == 0.0) return 0.0;
            return dot / (std::sqrt(na) * std::sqrt(nb));
        default: return l2;
    }
}

// What a call refused with std::invalid_argument says.
template <class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no std::invalid_argument>";
}

}  // namespace lumetra_test
