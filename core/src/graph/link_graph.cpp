// The graph's storage rules: appending blocks, the entry point, the level
// formula and the invariant checker.
#include "lumetra/link_graph.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <utility>

#include "graph/list_rules.h"
#include "simd/fpenv.h"
#include "util/capacity.h"

namespace lumetra {

// A refused M (the index checks it after its parts are made) gets no capacity
// rather than an overflowed one.
LinkGraph::LinkGraph(int M) : M_(M), maxM0_(M > 0 && M <= INT_MAX / 2 ? 2 * M : 0) {}

LinkGraph::LinkGraph(const LinkGraph& other)
    : M_(other.M_),
      maxM0_(other.maxM0_),
      nodes_(other.nodes_),
      links_(other.borrowed_ ? ArrayVector<int>(other.borrowed_, other.borrowed_ + other.borrowedCount_)
                             : other.links_),
      entryPoint_(other.entryPoint_),
      maxLevel_(other.maxLevel_) {}

LinkGraph& LinkGraph::operator=(const LinkGraph& other) {
    if (this != &other) *this = LinkGraph(other);
    return *this;
}

LinkGraph::LinkGraph(LinkGraph&& other) noexcept
    : M_(other.M_),
      maxM0_(other.maxM0_),
      nodes_(std::move(other.nodes_)),
      links_(std::move(other.links_)),
      borrowed_(std::exchange(other.borrowed_, nullptr)),
      borrowedCount_(std::exchange(other.borrowedCount_, 0)),
      entryPoint_(other.entryPoint_),
      maxLevel_(other.maxLevel_) {}

LinkGraph& LinkGraph::operator=(LinkGraph&& other) noexcept {
    if (this == &other) return *this;
    M_ = other.M_;
    maxM0_ = other.maxM0_;
    nodes_ = std::move(other.nodes_);
    links_ = std::move(other.links_);
    borrowed_ = std::exchange(other.borrowed_, nullptr);
    borrowedCount_ = std::exchange(other.borrowedCount_, 0);
    entryPoint_ = other.entryPoint_;
    maxLevel_ = other.maxLevel_;
    return *this;
}

void LinkGraph::clear() {
    nodes_.clear();
    links_.clear();
    borrowed_ = nullptr;
    borrowedCount_ = 0;
    entryPoint_ = -1;
    maxLevel_ = 0;
}

void LinkGraph::reserveFor(size_t rows) {
    nodes_.reserve(rows);
    // Expected slots: maxM0 on layer 0 plus M per upper layer, where a node
    // reaches layer l with probability M^-l: M/(M-1) upper slots on average.
    // Reserving up front keeps the store from overshooting by a doubling.
    const double upper = M_ > 1 ? static_cast<double>(M_) / (M_ - 1) : 0.0;
    const double slots = static_cast<double>(rows) * (maxM0_ + upper * 1.1) + M_;
    if (slots < static_cast<double>(links_.max_size())) links_.reserve(static_cast<size_t>(slots));
}

void LinkGraph::reserveExact(size_t nodes, size_t slots) {
    nodes_.reserve(nodes);
    links_.reserve(slots);
}

void LinkGraph::growFor(size_t rows, const int* levels) {
    size_t slots = 0;
    for (size_t j = 0; j < rows; ++j) slots += blockSlots(levels[j]);
    growCapacity(links_, links_.size() + slots);
    growCapacity(nodes_, nodes_.size() + rows);
}

int LinkGraph::append(int level) {
    const size_t block = blockSlots(level);
    assert(nodes_.size() < nodes_.capacity() && links_.size() + block <= links_.capacity());
    const int id = static_cast<int>(nodes_.size());
    const int64_t offset = static_cast<int64_t>(links_.size());
    links_.resize(links_.size() + block, -1);
    nodes_.push_back(NodeInfo{level, offset});
    return id;
}

void LinkGraph::raiseEntry(int id) {
    const int level = node(id).level;
    // Only a strictly higher level takes over the entry point.
    if (entryPoint_ < 0 || level > maxLevel_) {
        entryPoint_ = id;
        maxLevel_ = level;
    }
}

size_t LinkGraph::memoryBytes() const {
    return nodes_.capacity() * sizeof(NodeInfo) + links_.capacity() * sizeof(int);
}

std::string LinkGraph::checkInvariants() const {
    const size_t n = nodes_.size();
    if ((entryPoint_ == -1) != (n == 0)) return "entryPoint " + std::to_string(entryPoint_) + " with " + std::to_string(n) + " nodes";
    if (n == 0 && (maxLevel_ != 0 || slotCount() != 0)) return "empty index with state left";

    int top = -1;
    int firstTop = -1;
    int64_t expectedOffset = 0;
    for (size_t i = 0; i < n; ++i) {
        const NodeInfo& info = nodes_[i];
        if (info.level < 0) return "node " + std::to_string(i) + " has a negative level";
        if (info.linkOffset != expectedOffset) return "node " + std::to_string(i) + " block is not contiguous";
        expectedOffset += maxM0_ + static_cast<int64_t>(info.level) * M_;
        if (info.level > top) {
            top = info.level;
            firstTop = static_cast<int>(i);
        }
    }
    if (static_cast<int64_t>(slotCount()) != expectedOffset) return "link store size does not match the blocks";
    if (n > 0 && (maxLevel_ != top || entryPoint_ != firstTop))
        return "entry point is not the earliest node of the top level";

    ListRules rules(n, static_cast<size_t>(maxM0_));
    for (size_t i = 0; i < n; ++i) {
        const int id = static_cast<int>(i);
        for (int lc = 0; lc <= nodes_[i].level; ++lc) {
            int s = 0;
            const ListFault fault = rules.check(list(id, lc), capacity(lc), id, lc, n, nodes_.data(), &s);
            if (fault == ListFault::kNone) continue;
            const int v = list(id, lc)[s];
            const std::string where =
                "node " + std::to_string(i) + " layer " + std::to_string(lc) + " slot " + std::to_string(s);
            switch (fault) {
                case ListFault::kOutOfRange:
                    return v < 0 ? where + " holds " + std::to_string(v) : where + " names a missing node";
                case ListFault::kAfterEmpty: return where + ": used slot after an empty one";
                case ListFault::kSelf: return where + ": node lists itself";
                case ListFault::kNoSuchLayer: return where + " names a node without that layer";
                case ListFault::kDuplicate: return where + ": duplicate link";
                case ListFault::kNone: break;
            }
        }
    }
    return {};
}

namespace {

// 1 / ln(M), the level formula's multiplier, computed in the IEEE default
// mode: under another rounding mode it could be an ulp off and move a level.
double levelMultiplier(int M) {
    const FloatEnvGuard fpenv;
    return M > 0 ? 1.0 / std::log(static_cast<double>(M)) : 0.0;
}

}  // namespace

LevelGenerator::LevelGenerator(int M, unsigned seed) : rng(seed), mult_(levelMultiplier(M)), singleLayer_(M == 1) {}

int LevelGenerator::draw(std::mt19937& gen) const {
    const FloatEnvGuard fpenv;
    // One generator output mapped to u in [0, 1) exactly as
    // std::uniform_real_distribution<float>(0, 1) does in libstdc++: round the
    // 32-bit word to float, scale by 2^-32, and clamp the words that round up
    // to 2^32 to the largest float below 1. Spelled out so the graph does not
    // depend on which standard library the module was built with.
    const uint32_t w = static_cast<uint32_t>(gen());
    float u = static_cast<float>(w) * 0x1p-32f;
    if (u >= 1.0f) u = 0x1.fffffep-1f;
    // With M = 1 the multiplier 1/ln(1) is infinite: a single-layer graph.
    if (singleLayer_) return 0;
    return static_cast<int>(-std::log(1.0 - static_cast<double>(u)) * mult_);
}

}  // namespace lumetra
