// The caller's id set (lumetra/id_set.h).
#include "lumetra/id_set.h"

#include <algorithm>
#include <stdexcept>

#include "lumetra/messages.h"

namespace lumetra {

IdSet::IdSet(const int64_t* ids, size_t count) {
    for (size_t j = 0; j < count; ++j)
        if (ids[j] < 0) throw std::invalid_argument(msg::kIdRange);
    sorted_.assign(ids, ids + count);
    std::sort(sorted_.begin(), sorted_.end());
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
    sorted_.shrink_to_fit();
    if (sorted_.empty()) return;
    const uint64_t largest = static_cast<uint64_t>(sorted_.back());
    // The bitset costs (largest + 1) / 8 bytes, the table 16 bytes or more
    // per id: the bitset wins up to about 128 ids' worth of range per id, and
    // a small range is always a bitset (a few KiB).
    const size_t n = sorted_.size();
    if (largest / 128 <= n + 256) {
        limit_ = largest + 1;
        bits_.assign(static_cast<size_t>((limit_ + 63) / 64), 0);
        for (const int64_t id : sorted_) {
            const uint64_t u = static_cast<uint64_t>(id);
            bits_[u >> 6] |= uint64_t{1} << (u & 63);
        }
        return;
    }
    size_t slots = 16;
    while (slots < 2 * n) slots *= 2;
    table_.assign(slots, -1);
    const size_t mask = slots - 1;
    for (const int64_t id : sorted_) {
        size_t slot = hash(static_cast<uint64_t>(id)) & mask;
        while (table_[slot] >= 0) slot = (slot + 1) & mask;
        table_[slot] = id;
    }
}

size_t IdSet::memoryBytes() const {
    return sorted_.capacity() * sizeof(int64_t) + bits_.capacity() * sizeof(uint64_t) +
           table_.capacity() * sizeof(int64_t);
}

}  // namespace lumetra
