// The finiteness test of every row and query that enters the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumetra {

/// No NaN or infinity among v[0..n): no component with all exponent bits
/// set. Without an early exit, so that the loop is vectorised.
inline bool allFinite(const float* v, size_t n) {
    uint32_t special = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, v + i, 4);
        special |= static_cast<uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
    }
    return special == 0;
}

}  // namespace lumetra
