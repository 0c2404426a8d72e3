// The rules every neighbour list of a valid graph keeps: ids of existing
// nodes that have the list's layer, never the node itself, no id twice, the
// used slots first and -1 in the rest. The invariant checker and the index
// file's reader both check lists with this one routine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumetra/link_graph.h"

namespace lumetra {

/// The first rule a list breaks, in slot order.
enum class ListFault {
    kNone,
    kOutOfRange,   ///< a slot below -1, or an id of no node
    kAfterEmpty,   ///< a used slot after an empty one
    kSelf,         ///< the node lists itself
    kNoSuchLayer,  ///< a listed node does not have the list's layer
    kDuplicate,    ///< an id listed twice
};

/// Duplicates are found with a small hash set stamped per list, so checking
/// costs a few operations per slot and memory for one list.
class ListRules {
public:
    /// For a graph of `nodes` nodes whose longest list has `longest` slots.
    ListRules(size_t nodes, size_t longest) {
        size_t want = 4;
        while (want < 2 * std::min(longest, nodes)) want *= 2;
        table_.assign(want, 0);
    }

    /// Checks the `cap` slots at `list`, node id's list on `level`, against
    /// a graph of `n` nodes whose records are `nodes`. The slot of the fault
    /// goes to *slot.
    ListFault check(const int* list, int cap, int id, int level, size_t n, const LinkGraph::NodeInfo* nodes,
                    int* slot) {
        if (++stamp_ == 0) {
            std::fill(table_.begin(), table_.end(), 0);
            stamp_ = 1;
        }
        const size_t mask = table_.size() - 1;
        bool empty = false;
        size_t used = 0;
        for (int s = 0; s < cap; ++s) {
            *slot = s;
            const int v = list[s];
            if (v < -1 || (v >= 0 && static_cast<size_t>(v) >= n)) return ListFault::kOutOfRange;
            if (v == -1) {
                empty = true;
                continue;
            }
            if (empty) return ListFault::kAfterEmpty;
            if (v == id) return ListFault::kSelf;
            // Every node has layer 0; only the upper layers need the level.
            if (level > 0 && nodes[static_cast<size_t>(v)].level < level) return ListFault::kNoSuchLayer;
            // More used slots than other nodes means a repeat; it also keeps
            // the table (2 * min(cap, n) entries) from filling up.
            if (++used >= n) return ListFault::kDuplicate;
            const uint64_t key = (static_cast<uint64_t>(stamp_) << 32) | static_cast<uint32_t>(v);
            for (size_t at = (static_cast<uint32_t>(v) * 0x9E3779B1u) & mask;; at = (at + 1) & mask) {
                if (table_[at] == key) return ListFault::kDuplicate;
                if (table_[at] >> 32 != stamp_) {
                    table_[at] = key;
                    break;
                }
            }
        }
        return ListFault::kNone;
    }

private:
    /// (stamp << 32 | id) of the ids seen in the current list; other stamps are free.
    std::vector<uint64_t> table_;
    uint32_t stamp_ = 0;
};

}  // namespace lumetra
