// Software prefetch of stored rows and link lists. The graph walk is bound by
// memory latency, and the batch kernels read several rows side by side, which
// the hardware prefetcher does not follow well, so both request what they are
// about to read. GCC and Clang builtin; a hint only, never a correctness matter.
#pragma once

#include <cstddef>

namespace lumetra {

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

/// Requests every 64-byte line of the `bytes` bytes from `row`.
inline void prefetchRow(const void* row, size_t bytes) {
    const char* p = static_cast<const char*>(row);
    for (size_t off = 0; off < bytes; off += 64) prefetch(p + off);
}

}  // namespace lumetra
