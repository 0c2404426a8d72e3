// What one walk of the graph writes, and the pool the index keeps them in.
//
// A search, or the planning step of an insertion, reads the index and writes
// only its context, so threads that each hold a context can search one index
// at once and every read path of the index is const. Contexts are scratch:
// their contents mean nothing between calls, except the visit marks, which
// stay sized for the index and are cleared word by word where the last walk
// set them.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lumetra/scorer.h"

namespace lumetra {

/// Which nodes the running walk has visited: one bit a node, so a context
/// costs an index of n nodes n / 8 bytes (and n / 16 for the list of words). The words a walk sets are listed,
/// and the next walk clears just those, so starting a walk costs what the
/// last one visited, not the size of the index.
class VisitMarks {
public:
    /// Starts a walk of a graph of `nodes` nodes: nothing is visited.
    void begin(size_t nodes) {
        for (size_t t = 0; t < touchedCount_; ++t) words_[touched_[t]] = 0;
        touchedCount_ = 0;
        if (nodes > covered_) {
            // Room for every word in the list, so a visit never checks capacity.
            words_.resize((nodes + 63) / 64, 0);
            touched_.resize(words_.size());
            covered_ = nodes;
        }
        ++walks_;
    }
    /// Marks node n visited; true when it was not yet (n < the walk's nodes).
    bool visit(int n) {
        assert(n >= 0 && static_cast<size_t>(n) < covered_);
        const size_t w = static_cast<size_t>(n) >> 6;
        const uint64_t bit = uint64_t{1} << (n & 63);
        uint64_t& word = words_[w];
        if (word & bit) return false;
        if (word == 0) touched_[touchedCount_++] = static_cast<uint32_t>(w);
        word |= bit;
        return true;
    }
    /// Whether node n is visited in the running (or last) walk.
    bool visited(int n) const {
        return static_cast<size_t>(n) < covered_ && (words_[static_cast<size_t>(n) >> 6] >> (n & 63) & 1u) != 0;
    }
    /// Where node n's mark is (what a prefetch of it requests).
    const void* address(int n) const { return words_.data() + (static_cast<size_t>(n) >> 6); }
    /// Nodes the marks cover (grown with the graph, never past it).
    size_t size() const { return covered_; }
    /// Walks started since the context was made or its marks dropped.
    uint64_t walks() const { return walks_; }
    /// Drops the marks and their memory (the index they were made for was
    /// emptied or renumbered; they regrow with the next walk).
    void clear() {
        std::vector<uint64_t>().swap(words_);
        std::vector<uint32_t>().swap(touched_);
        touchedCount_ = 0;
        covered_ = 0;
        walks_ = 0;
    }
    /// Bytes held (capacity, not size).
    size_t memoryBytes() const { return words_.capacity() * sizeof(uint64_t) + touched_.capacity() * sizeof(uint32_t); }

private:
    std::vector<uint64_t> words_;  ///< bit n % 64 of word n / 64: node n visited
    std::vector<uint32_t> touched_;  ///< [0, touchedCount_): the words the running walk set, each once
    size_t touchedCount_ = 0;        ///< how many words the running walk set
    size_t covered_ = 0;           ///< nodes the words cover
    uint64_t walks_ = 0;           ///< walks begun
};

/// One query of an exact scan: its nearest so far and the entries exactly as
/// far as the farthest of them (equal values are shared out by id at the end).
struct ScanQuery {
    std::vector<ScoredEntry> kept;  ///< max-heap by (hi, id) of the k nearest
    std::vector<ScoredEntry> ties;  ///< exact entries as far as the farthest kept, all of one value
};

/// What an exact scan writes, and the resolved form of a filter.
struct ScanScratch {
    std::vector<ScanQuery> queries;    ///< one per query of a tile
    std::vector<int> chunk;            ///< the nodes of one chunk
    std::vector<ScoredEntry> scored;   ///< their intervals against one query
    std::vector<int> nodes;            ///< a filter's present nodes, in id order
    std::vector<float> widened;        ///< one chunk's 16-bit rows widened, scored against every query of a tile
    /// Bytes held (capacity), without the struct itself.
    size_t heapBytes() const;
};

struct SearchContext {
    VisitMarks marks;                        ///< the nodes the running walk visited
    std::vector<ScoredEntry> candidateHeap;  ///< min-heap by (lo, id) of nodes still to expand
    std::vector<ScoredEntry> resultHeap;     ///< max-heap by (hi, id) of the ef nearest kept
    std::vector<int> batchIds;               ///< neighbours scored in one batch
    std::vector<ScoredEntry> batchScored;    ///< their intervals
    std::vector<ScoredEntry> sorted;         ///< candidates of a selection, in the exact order
    std::vector<int> listCandidates;         ///< a re-selected list plus the new node (repairing commit)
    std::vector<int> kept;                   ///< the re-selection's choice
    std::vector<int> passed;                 ///< links a filtered step looked through (possible routes)
    std::vector<int> entries;                ///< where a filtered walk starts
    std::vector<float> incoming;             ///< a row being inserted, rounded to a 16-bit storage type
    ScorerScratch scorer;                    ///< the certified scorer's own scratch
    ScanScratch scan;                        ///< exact scans and filters resolved to nodes

    /// Bytes held (capacity, not size).
    size_t memoryBytes() const;
    /// Drops the marks and their memory (the index they were made for was
    /// emptied or renumbered; they regrow with the next walk).
    void clearMarks() { marks.clear(); }
};

/// The index's contexts. A call leases one for its duration and gives it
/// back; the most recently returned one goes out first, so a program that
/// calls from one thread keeps reusing one context (and its warm buffers),
/// while concurrent calls each get their own. Leasing is thread-safe.
class ContextPool {
public:
    ContextPool();
    /// A copy carries the contexts over (visit marks included), with a lock of its own.
    ContextPool(const ContextPool& other);
    ContextPool(ContextPool&& other) noexcept;
    ContextPool& operator=(const ContextPool& other);
    ContextPool& operator=(ContextPool&& other) noexcept;
    ~ContextPool() = default;

    /// A context held until the lease ends; movable, not copyable.
    class Lease {
    public:
        Lease(const ContextPool* pool, std::unique_ptr<SearchContext> ctx) : pool_(pool), ctx_(std::move(ctx)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        SearchContext& operator*() const { return *ctx_; }
        SearchContext* operator->() const { return ctx_.get(); }

    private:
        const ContextPool* pool_;
        std::unique_ptr<SearchContext> ctx_;
    };

    /// The context returned last, or a new one; bad_alloc when none can be made.
    Lease acquire() const;
    /// The context the next acquire() hands out, for inspection from the
    /// thread that uses the index alone.
    const SearchContext& next() const;
    /// Every context's marks dropped (the index was emptied).
    void clearMarks();
    /// Bytes held by every idle context.
    size_t memoryBytes() const;

private:
    void release(std::unique_ptr<SearchContext> ctx) const;

    mutable std::mutex mutex_;
    /// Idle contexts; the back one goes out next. Never empty between calls
    /// from one thread.
    mutable std::vector<std::unique_ptr<SearchContext>> idle_;
};

}  // namespace lumetra
