// The layered graph: one record per node and one flat store of link slots.
//
// All per-node state lives in flat vectors addressed by node id, so adding a
// node costs amortised appends and finding a neighbour list is a few integer
// operations. Node i owns maxM0 + level * M consecutive slots from its
// linkOffset: layer 0 first, then M slots per layer 1..level; blocks are
// appended in id order. A slot holds a node id or -1 (empty), and the used
// slots of a list always form its beginning.
//
// The link store is either the graph's own vector or, for a graph mapped from
// its file, slots read in place from memory the graph does not own (the
// index keeps that memory alive). A mapped graph is read-only; copying it
// gives a graph that owns a copy of its slots.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lumetra/large_array.h"

namespace lumetra {

class IndexFile;

class LinkGraph {
public:
    /// One record per stored vector.
    struct NodeInfo {
        int32_t level;       ///< top layer of the node; it has a list on each layer 0..level
        int64_t linkOffset;  ///< position in the link store of its first slot (64-bit: the store may pass 2^31 slots)
    };

    /// Capacities M and 2M (0 for an M outside 1..INT_MAX / 2, which the index refuses).
    explicit LinkGraph(int M);
    /// A copy owns its slots, whatever the source reads them from.
    LinkGraph(const LinkGraph& other);
    LinkGraph& operator=(const LinkGraph& other);
    /// A move takes the slots over, borrowed ones too; the source is left empty of them.
    LinkGraph(LinkGraph&& other) noexcept;
    LinkGraph& operator=(LinkGraph&& other) noexcept;
    ~LinkGraph() = default;

    int M() const { return M_; }
    int maxM0() const { return maxM0_; }
    int size() const { return static_cast<int>(nodes_.size()); }
    bool empty() const { return nodes_.empty(); }
    int entryPoint() const { return entryPoint_; }  ///< earliest node of the top layer; -1 when empty
    int maxLevel() const { return maxLevel_; }      ///< top layer (0 when empty)

    /// Slots of one list on `level`: maxM0 on layer 0, M on every other layer.
    int capacity(int level) const { return level == 0 ? maxM0_ : M_; }
    /// Slots of a node of top layer `level`.
    size_t blockSlots(int level) const { return static_cast<size_t>(maxM0_) + static_cast<size_t>(level) * M_; }
    const NodeInfo& node(int id) const { return nodes_[static_cast<size_t>(id)]; }
    /// First slot of node id's list on `level`. Unchecked: 0 <= id < size() and
    /// 0 <= level <= node(id).level. Valid until the store next grows. Only
    /// a graph that owns its slots is written.
    int* list(int id, int level) {
        assert(!borrowed_);
        return links_.data() + slotPosition(id, level);
    }
    const int* list(int id, int level) const { return slotData() + slotPosition(id, level); }
    /// The whole link store of a graph that owns its slots, node after node.
    const ArrayVector<int>& slots() const {
        assert(!borrowed_);
        return links_;
    }
    /// The link store wherever it is (owned or mapped), slotCount() slots.
    const int* slotData() const { return borrowed_ ? borrowed_ : links_.data(); }
    size_t slotCount() const { return borrowed_ ? borrowedCount_ : links_.size(); }
    /// Whether the slots are read in place from memory the graph does not own.
    bool borrowsSlots() const { return borrowed_ != nullptr; }

    /// Back to no nodes; keeps the capacity.
    void clear();
    /// Room for a bulk build of `rows` nodes: their records and the slots
    /// they are expected to need.
    void reserveFor(size_t rows);
    /// Room for `nodes` records and `slots` link slots in all, exactly when
    /// the graph has less (a graph rebuilt at a known size). bad_alloc may
    /// leave capacity grown but changes no content.
    void reserveExact(size_t nodes, size_t slots);
    /// Room for `rows` more nodes of the given levels, grown geometrically,
    /// so that the appends that follow cannot fail; bad_alloc changes nothing.
    void growFor(size_t rows, const int* levels);
    /// Appends the next node with an empty block for `level` and returns its
    /// id. Within the room growFor made, so it does not allocate or throw.
    int append(int level);
    /// The entry point moves to `id` when the graph had none or id's level is
    /// strictly above the top (so ties keep the earliest node).
    void raiseEntry(int id);

    /// The graph's invariants (contiguous blocks, the entry point rule, every
    /// list's rules); a description of the first one broken, or "".
    std::string checkInvariants() const;
    /// Bytes held (capacity, not size).
    size_t memoryBytes() const;

private:
    friend class IndexFile;
    int64_t slotPosition(int id, int level) const {
        const int64_t base = nodes_[static_cast<size_t>(id)].linkOffset;
        return level == 0 ? base : base + maxM0_ + static_cast<int64_t>(level - 1) * M_;
    }

    int M_;                         ///< link capacity of a node on each layer >= 1
    int maxM0_;                     ///< link capacity on layer 0: 2 * M
    ArrayVector<NodeInfo> nodes_;   ///< nodes_[i]: record of node i; size() nodes
    ArrayVector<int> links_;        ///< the flat link store, blocks in id order (empty while borrowed_)
    const int* borrowed_ = nullptr; ///< the link store read in place (a mapped file), or null
    size_t borrowedCount_ = 0;      ///< slots at borrowed_
    int entryPoint_ = -1;           ///< earliest-added node of the highest level; -1 when empty
    int maxLevel_ = 0;              ///< highest level of any node (0 when empty)
};

/// The level generator: one std::mt19937 seeded once and never reseeded, and
/// the level formula over it.
class LevelGenerator {
public:
    LevelGenerator(int M, unsigned seed);
    /// The level of a new node from `gen`, advancing it by exactly one output.
    int draw(std::mt19937& gen) const;
    /// 1 / ln(M), the formula's multiplier (infinite for M = 1, which draws level 0).
    double multiplier() const { return mult_; }
    std::mt19937 rng;  ///< the index's generator; draws advance a copy until their node is in

private:
    double mult_;       ///< 1 / ln(M)
    bool singleLayer_;  ///< M == 1: every level is 0
};

}  // namespace lumetra
