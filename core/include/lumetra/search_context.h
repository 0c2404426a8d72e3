// What one walk of the graph writes, and the pool the index keeps them in.
//
// A search, or the planning step of an insertion, reads the index and writes
// only its context, so threads that each hold a context can search one index
// at once and every read path of the index is const. Contexts are scratch:
// their contents mean nothing between calls, except the visit marks, whose
// epoch carries over so that starting a walk costs no clearing.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "lumetra/scorer.h"

namespace lumetra {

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
    /// Visit marks: node i is visited in the running walk exactly when
    /// visited[i] == tag. May be shorter than the index (grown lazily with
    /// zeros); cleared only when tag wraps.
    std::vector<unsigned> visited;
    unsigned tag = 1;                        ///< current visit epoch, never 0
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
    void clearMarks() {
        std::vector<unsigned>().swap(visited);
        tag = 1;
    }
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
