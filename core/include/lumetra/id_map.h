// The callers' ids of the stored vectors and which of them are present.
//
// Nodes keep dense internal numbers 0..n-1 (the graph's); every node carries
// the caller's id, a non-negative 64-bit integer, in a flat array, and a
// removed mark, one bit of a dense bitset (the search tests it on every
// candidate it meets, so it is kept small enough to stay in cache).
//
// While node i has id i and nothing is removed (default ids, the common
// case) the lookup from id to node is a bounds check and no table exists.
// Otherwise it is an open-addressing table of 4-byte slots (linear probing,
// between about 5/8 and 4/5 full) whose keys are read through the id array.
// A slot holds the node number in its low bits and, in the bits the node
// count leaves free, a fingerprint of the id's hash, so a probe reads the id
// array only when the fingerprint matches. The whole map costs about
// 8 + 1/8 + 5..6.4 bytes per node. Only present nodes are in the table: a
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
    bool removed(int node) const { return markedIn(removed_.data(), node); }
    const int64_t* idData() const { return idOf_.data(); }
    /// The removed marks as a bitset: bit (node % 64) of word node / 64.
    const uint64_t* removedData() const { return removed_.data(); }
    /// Whether `node` is marked in a bitset laid out as removedData().
    static bool markedIn(const uint64_t* marks, int node) {
        const size_t i = static_cast<size_t>(node);
        return (marks[i >> 6] >> (i & 63)) & 1u;
    }
    /// The id the next row without an explicit id gets: the rows added since
    /// the index was last emptied (by create), whatever ids they took.
    int64_t nextDefault() const { return nextDefault_; }
    /// True when every node's id is larger than every earlier node's, so
    /// ordering nodes by number orders them by id.
    bool increasing() const { return increasing_; }
    /// True when the map says nothing the node numbers do not: node i has id
    /// i, none is removed and the next default id is the node count.
    bool identity() const { return sequential_ && nextDefault_ == static_cast<int64_t>(idOf_.size()); }
    /// True when node i has id i and none is removed: find() is then a
    /// bounds check and the map may hold no table.
    bool sequential() const { return sequential_; }
    /// True when the map holds a lookup table (always, unless sequential()).
    bool hasTable() const { return !table_.empty(); }
    /// Slots of the lookup table (0 without one).
    size_t tableSlots() const { return table_.size(); }

    /// The present node holding `id`, or -1.
    int find(int64_t id) const {
        if (sequential_) return static_cast<uint64_t>(id) < idOf_.size() ? static_cast<int>(id) : -1;
        return findInTable(id);
    }
    bool contains(int64_t id) const { return find(id) >= 0; }
    /// nodes[i] = find(ids[i]) for every i < count, with the memory reads of
    /// later ids started ahead of time; returns the first i whose id is not
    /// present, or count.
    size_t findMany(const int64_t* ids, size_t count, int* nodes) const;

    /// No nodes, next default id 0; keeps the capacity.
    void clear();
    /// No nodes, the next default id kept; keeps the capacity.
    void clearNodes();
    /// Room for `more` nodes of any ids beyond the current ones, and the
    /// table, so that the appends and removals that follow cannot fail;
    /// bad_alloc leaves the map as it was.
    void reserve(size_t more);
    /// Room for appending the `count` ids in order (null: the default ids
    /// nextDefault(), nextDefault() + 1, ...): the same guarantee as
    /// reserve() for these appends, without building a table when they keep
    /// node i at id i (removals then need reserveRemovals() to be sure not
    /// to fail). The node arrays grow by at least a sixteenth, so that
    /// single adds reallocate O(log n) times while a large known count is
    /// reserved exactly.
    void reserveFor(const int64_t* ids, size_t count);
    /// Builds the table if the map has none, so that removals cannot fail;
    /// bad_alloc leaves the map as it was.
    void reserveRemovals();
    /// Registers the next node under `id` (0 <= id, not present). Within the
    /// room reserve() made, so it does not allocate or throw.
    void append(int64_t id);
    /// Marks a present node removed and takes its id out of the table. Does
    /// not allocate when the map has a table (after reserve() or
    /// reserveRemovals()); otherwise it builds one first, and bad_alloc
    /// leaves the map as it was.
    void remove(int node);
    /// The next default id moves by `rows` (rows added by add or create).
    void advanceDefault(size_t rows) { nextDefault_ += static_cast<int64_t>(rows); }
    /// The map of the nodes kept (keep[i] != 0), numbered in order, with the
    /// next default id unchanged; may throw bad_alloc, leaving this as it was.
    IdMap squeezed(const std::vector<uint8_t>& keep) const;

    /// Invariants: every present node found under its id, nothing else in
    /// the table, the load at most four fifths, the marks and counts
    /// consistent, the slot layout able to hold every node number the
    /// capacity allows. A description of the first one broken, or "".
    std::string checkInvariants() const;
    /// Bytes held (capacity, not size).
    size_t memoryBytes() const;

private:
    friend class IndexFile;
    int findInTable(int64_t id) const;
    /// The table size for `entries` present ids: about 8/5 of them (at least 16).
    static size_t tableSizeFor(size_t entries);
    /// True when `entries` ids overfill a table of `slots` (load above 4/5).
    static bool overfull(size_t entries, size_t slots) { return 5 * entries > 4 * slots; }
    /// Low bits of a slot that hold the node number, for node arrays of
    /// `capacity` entries: capacity < 2^bits, so the all-ones node field
    /// (kEmpty's) is no node; at most 31, leaving a fingerprint bit.
    static unsigned nodeBitsFor(size_t capacity);
    /// Puts every present node into `table` (of the right size, any content)
    /// laid out with `nodeBits`; does not allocate.
    void fill(std::vector<uint32_t>& table, unsigned nodeBits) const;
    /// Puts node into a table known to have room and not to hold its id.
    static void place(std::vector<uint32_t>& table, unsigned nodeBits, int64_t id, uint32_t node);
    /// A table for the current nodes plus `more` present ones and a node
    /// capacity of `capacity`, when the current one would not do: sized and
    /// filled, or empty when the current table stays. May throw bad_alloc.
    std::vector<uint32_t> tableFor(size_t more, size_t capacity, unsigned& nodeBits) const;
    /// Room for `nodes` nodes in the id array and the marks (a sixteenth
    /// more at least when they must grow), then the table when `table`:
    /// everything allocated before anything changes.
    void grow(size_t nodes, size_t more, bool table);
    /// Recomputes present_, increasing_, sequential_ and the table from the
    /// ids and marks (loading a file). False when a present id repeats.
    bool rebuildFromNodes();

    /// idOf_[i]: the caller's id of node i (also kept for removed nodes).
    std::vector<int64_t> idOf_;
    /// Bit i: node i is removed; words past the last node are zero.
    std::vector<uint64_t> removed_;
    /// Open-addressing table of present nodes keyed by idOf_: each used slot
    /// holds (fingerprint << nodeBits_) | node, free slots kEmpty; empty (no
    /// table) or at least 16 slots, at most 4/5 full.
    std::vector<uint32_t> table_;
    /// Node-number bits of the table's slots.
    unsigned nodeBits_ = 0;
    /// Nodes not removed; equals the table's used slots when it exists.
    size_t present_ = 0;
    /// The default id of the next row added without an id.
    int64_t nextDefault_ = 0;
    /// Every node's id exceeds every earlier node's (true for no nodes).
    bool increasing_ = true;
    /// Node i has id i for every i and none is removed (true for no nodes).
    bool sequential_ = true;
};

}  // namespace lumetra
