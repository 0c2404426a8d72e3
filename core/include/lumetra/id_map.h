// The callers' ids of the stored vectors and which of them are present.
//
// Nodes keep dense internal numbers 0..n-1 (the graph's); every node carries
// the caller's id, a non-negative 64-bit integer, in a flat array, and a
// removed mark. The lookup from id to node is an open-addressing table of
// node numbers (linear probing, at most half full) whose keys are read
// through the id array, so a table slot is 4 bytes and the whole map costs
// about 8 + 8 + 1 bytes per node. Only present nodes are in the table: a
// removed node keeps its id in the array (an updated id is then held by a
// removed node and by the present node that replaced it) but is not found.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumetra {

class IndexFile;

class IdMap {
public:
    /// Largest id a caller may give: ids are non-negative int64 values.
    static constexpr int64_t kMaxId = INT64_MAX;
    /// A table slot that holds no node.
    static constexpr uint32_t kEmpty = UINT32_MAX;

    size_t nodes() const { return idOf_.size(); }
    /// Nodes that are not removed: the vectors a caller sees.
    size_t present() const { return present_; }
    bool anyRemoved() const { return present_ != idOf_.size(); }
    int64_t idOf(int node) const { return idOf_[static_cast<size_t>(node)]; }
    bool removed(int node) const { return removed_[static_cast<size_t>(node)] != 0; }
    const int64_t* idData() const { return idOf_.data(); }
    const uint8_t* removedData() const { return removed_.data(); }
    /// The id the next row without an explicit id gets: the rows added since
    /// the index was last emptied (by create), whatever ids they took.
    int64_t nextDefault() const { return nextDefault_; }
    /// True when every node's id is larger than every earlier node's, so
    /// ordering nodes by number orders them by id.
    bool increasing() const { return increasing_; }
    /// True when the map says nothing the node numbers do not: node i has id
    /// i, none is removed and the next default id is the node count.
    bool identity() const;

    /// The present node holding `id`, or -1.
    int find(int64_t id) const;
    bool contains(int64_t id) const { return find(id) >= 0; }

    /// No nodes, next default id 0; keeps the capacity.
    void clear();
    /// No nodes, the next default id kept; keeps the capacity.
    void clearNodes();
    /// Room for `more` nodes beyond the current ones, so that the appends
    /// that follow cannot fail; bad_alloc leaves the map as it was.
    void reserve(size_t more);
    /// Registers the next node under `id` (0 <= id, not present). Within the
    /// room reserve() made, so it does not allocate or throw.
    void append(int64_t id);
    /// Marks a present node removed and takes its id out of the table.
    void remove(int node);
    /// The next default id moves by `rows` (rows added by add or create).
    void advanceDefault(size_t rows) { nextDefault_ += static_cast<int64_t>(rows); }
    /// The map of the nodes kept (keep[i] != 0), numbered in order, with the
    /// next default id unchanged; may throw bad_alloc, leaving this as it was.
    IdMap squeezed(const std::vector<uint8_t>& keep) const;

    /// Table invariants: every present node found under its id, nothing else
    /// in the table, the load at most one half. A description of the first
    /// one broken, or "".
    std::string checkInvariants() const;
    /// Bytes held (capacity, not size).
    size_t memoryBytes() const;

private:
    friend class IndexFile;
    static size_t slotOf(int64_t id, size_t mask);
    /// Puts node into a table known to have room and not to hold its id.
    static void place(std::vector<uint32_t>& table, const int64_t* idOf, uint32_t node);
    /// The table size for `entries` present ids: a power of two >= 2 * entries (at least 16).
    static size_t tableSizeFor(size_t entries);

    /// idOf_[i]: the caller's id of node i (also kept for removed nodes).
    std::vector<int64_t> idOf_;
    /// removed_[i]: 1 when node i is removed, else 0.
    std::vector<uint8_t> removed_;
    /// Open-addressing table of present node numbers keyed by idOf_; kEmpty
    /// in free slots; empty or a power of two in size, at most half full.
    std::vector<uint32_t> table_;
    /// Nodes not removed; equals the table's used slots.
    size_t present_ = 0;
    /// The default id of the next row added without an id.
    int64_t nextDefault_ = 0;
    /// Every node's id exceeds every earlier node's (true for no nodes).
    bool increasing_ = true;
};

}  // namespace lumetra
