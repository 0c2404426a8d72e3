// Growth of the stores before anything is appended, so that an insertion
// either fails there (bad_alloc, nothing changed) or cannot fail later.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace lumetra {

/// Capacity for `needed` elements, at least doubling the current one.
template <class Vector>
void growCapacity(Vector& v, size_t needed) {
    if (needed <= v.capacity()) return;
    const size_t doubled = v.capacity() > v.max_size() / 2 ? v.max_size() : v.capacity() * 2;
    v.reserve(std::max(needed, doubled));
}

}  // namespace lumetra
