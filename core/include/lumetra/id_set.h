// A set of callers' ids, built once and read by any number of searches.
//
// A filtered search asks, for every node it visits, whether the node's id
// is in the caller's set, so membership must cost one or two memory reads
// whatever the ids look like. Ids that fill a range densely (the common case:
// ids 0..n of a corpus, a tenant's block of them) are a bitset over the
// range; sparse ones (hashes, timestamps) an open-addressing table at most
// half full. The set is immutable once built, so threads read it without a
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumetra {

class IdSet {
public:
    /// The empty set.
    IdSet() = default;
    /// The distinct ids of ids[0..count), any order, repeats allowed.
    /// std::invalid_argument (msg::kIdRange) for a negative id, nothing built.
    IdSet(const int64_t* ids, size_t count);

    /// Distinct ids held.
    size_t size() const { return sorted_.size(); }
    bool empty() const { return sorted_.empty(); }
    /// The distinct ids, ascending.
    const std::vector<int64_t>& sorted() const { return sorted_; }

    bool contains(int64_t id) const {
        if (id < 0) return false;
        const uint64_t u = static_cast<uint64_t>(id);
        if (!table_.empty()) return containsHashed(u);
        // Bitset over 0..limit_: words past the largest id are not stored.
        if (u >= limit_) return false;
        return (bits_[u >> 6] >> (u & 63)) & 1u;
    }

    /// Bytes held (capacity).
    size_t memoryBytes() const;

private:
    bool containsHashed(uint64_t id) const {
        const size_t mask = table_.size() - 1;
        for (size_t slot = hash(id) & mask;; slot = (slot + 1) & mask) {
            const int64_t held = table_[slot];
            if (held == static_cast<int64_t>(id)) return true;
            if (held < 0) return false;
        }
    }
    /// Fibonacci hashing: ids that differ in their low bits only (a run of
    /// consecutive ones) land far apart.
    static size_t hash(uint64_t id) { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> 17); }

    std::vector<int64_t> sorted_;  ///< the distinct ids, ascending
    /// Bit i set: id i is in the set (the dense layout); empty for the hashed one.
    std::vector<uint64_t> bits_;
    uint64_t limit_ = 0;           ///< ids below it are covered by bits_
    /// The hashed layout: a power-of-two table of ids, -1 in free slots, at
    /// most half full so a miss ends after a short probe. Empty for the dense one.
    std::vector<int64_t> table_;
};

}  // namespace lumetra
