// The certified scorer: everything the graph routines know about distances.
//
// A pair is first scored by the float32 pass, which gives an interval that
// provably holds the exact value (the element-by-element double loop); the
// exact value is computed only when two intervals overlap where a decision
// needs them ordered. The graph code sees ranking intervals (smaller ranks
// nearer, for every metric), asks this class to order them, and never touches
// a kernel, a bound or a norm itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumetra/distance.h"
#include "lumetra/vector_store.h"

namespace lumetra {

/// How many pairs the graph routines scored and how many of them needed the
/// exact double loop because the float32 bounds could not settle a decision.
/// Counted only in builds with LUMETRA_COUNT_EXACT defined (a benchmark
/// build); elsewhere both stay 0. One process-wide tally, not thread-safe.
struct ScoringCounts {
    uint64_t scored = 0;
    uint64_t exact = 0;
};
ScoringCounts scoringCounts();
void resetScoringCounts();

/// A scored node: its ranking value lies in [lo, hi]; lo == hi means the
/// value is exact (resolved with the reference loop, or known exactly).
struct ScoredEntry {
    double lo;
    double hi;
    int id;
};

// Orders over interval entries. The candidate heap is keyed by the lower
// end, the result heap by the upper end, ids breaking ties as in the exact
// order; for exact entries (lo == hi) all three are the exact (value, id) order.
struct ByLoGreater {
    bool operator()(const ScoredEntry& a, const ScoredEntry& b) const {
        return a.lo > b.lo || (a.lo == b.lo && a.id > b.id);
    }
};
struct ByHiLess {
    bool operator()(const ScoredEntry& a, const ScoredEntry& b) const {
        return a.hi < b.hi || (a.hi == b.hi && a.id < b.id);
    }
};
struct ByLoLess {
    bool operator()(const ScoredEntry& a, const ScoredEntry& b) const {
        return a.lo < b.lo || (a.lo == b.lo && a.id < b.id);
    }
};

/// The scorer's scratch for one walk: part of a SearchContext, meaningless
/// between calls.
struct ScorerScratch {
    std::vector<const float*> rows;     ///< rows of one scored batch
    std::vector<const uint16_t*> narrowRows;  ///< the same, as 16-bit rows read by the float pass directly
    std::vector<double> norms;          ///< their norms
    std::vector<double> sums;           ///< their float-pass sums
    std::vector<double> lo, hi;         ///< their raw-value intervals
    std::vector<size_t> settleStack;    ///< heap positions still to look at
    std::vector<ScoredEntry*> settleList;     ///< entries to resolve together
    std::vector<ScoredEntry*> pending;        ///< entries of one exact batch
    std::vector<const float*> pendingRows;    ///< their rows
    std::vector<double> pendingValues;        ///< their exact raw values
    // The blocked L2 scan (CertifiedScorer::loadScanPanel, scanFilter).
    std::vector<float> panel;            ///< the tile's queries, transposed (dim x width)
    std::vector<double> panelNorms;      ///< their sums of squares (width)
    std::vector<double> panelLimits;     ///< each query's drop limit (width)
    std::vector<float> panelThresholds;  ///< the filter's thresholds made from them (width)
    std::vector<uint64_t> keep;          ///< keep bits of one chunk's rows
    std::vector<int> survivors;          ///< query j's kept rows at [j * chunk, ...)
    std::vector<size_t> survivorCount;   ///< how many each query kept
    size_t panelQueries = 0;             ///< queries in the panel
    size_t panelWidth = 0;               ///< its lanes: panelQueries rounded up to 16
    // 16-bit rows widened to float32 for the kernels (empty for a float32 store).
    std::vector<float> widened;          ///< the rows of one scored batch, row j at [j * dim, ...)
    std::vector<float> pendingWidened;   ///< the rows of one exact batch, laid out the same
    std::vector<float> single;           ///< one row resolved on its own
    std::vector<float> owner;            ///< a stored row as the query of its own list (ProbeSlot::kOwner)
    std::vector<float> candidate;        ///< a stored row as a candidate's probe (ProbeSlot::kCandidate)
    /// Bytes held (capacity, not size), without the struct itself.
    size_t heapBytes() const;
    /// Room to score n rows, resolve n entries at once and sort n entries
    /// exactly without allocating (settling a heap is not covered); for a
    /// store whose rows are widened, widenDim is their length (else 0).
    void reserve(size_t n, size_t widenDim = 0);
    bool hasRoomFor(size_t n, size_t widenDim = 0) const;
    /// rows, narrowRows, norms, sums, lo and hi hold at least n entries each.
    void growRows(size_t n);
};

/// Which buffer holds a stored row used as a probe (Scoring::stored): a
/// list's re-selection ranks its candidates from its owner, and the
/// heuristic then ranks each candidate's rivals from the candidate, so two
/// such probes are alive at once.
enum class ProbeSlot { kOwner, kCandidate };

class CertifiedScorer {
public:
    /// The metric's scorer; forceScalar scores every pair with the reference
    /// loop (every interval a point). No dimension yet: setDimension.
    CertifiedScorer(DistanceType type, bool forceScalar);

    /// Fixes the row length and the float bound that goes with it (0: none yet).
    void setDimension(size_t dim);

    DistanceType type() const { return type_; }
    bool forceScalar() const { return forceScalar_; }
    const MetricInfo& metric() const { return *metric_; }
    /// Rows keep their norms only where the bound needs them (the store is made so).
    bool keepsNorms() const { return keepsNorms_; }
    /// Ranking value of a raw metric value, and back: the similarities are
    /// negated (exactly), so that smaller always ranks nearer.
    double rank(double raw) const { return metric_->similarity ? -raw : raw; }
    double raw(double rank) const { return metric_->similarity ? -rank : rank; }

    /// Exact ranking value of a against b (dim floats each).
    double exactRank(const float* a, const float* b, size_t dim) const;

    /// Ranking intervals of probe a against the rows ids[0..count) into out.
    /// The rows' norms come from the view, which holds them where keepsNorms().
    void score(ScorerScratch& s, const StoreView& rows, const Probe& a, const int* ids, size_t count,
               ScoredEntry* out) const;
    /// Points s.rows[0..count) at the float32 values of rows ids[0..count),
    /// widening 16-bit rows into `into`: rows read once and scored against
    /// many probes (scoreGathered) are widened once.
    void gatherRows(ScorerScratch& s, const StoreView& rows, const int* ids, size_t count,
                    std::vector<float>& into) const;
    /// score() of rows already gathered: rows[j] holds the values of row ids[j]
    /// (count at most what the scratch was last gathered for).
    void scoreGathered(ScorerScratch& s, const StoreView& rows, const Probe& a, const float* const* gathered,
                       const int* ids, size_t count, ScoredEntry* out) const;
    /// Makes e exact against `query` with the reference loop (an exact entry stays).
    void resolve(ScorerScratch& s, const StoreView& rows, const float* query, ScoredEntry& e) const;
    /// resolve() for several entries against one query, in one exact batch.
    void resolveAll(ScorerScratch& s, const StoreView& rows, const float* query, ScoredEntry* const* entries,
                    size_t count) const;

    /// True when a's exact value is strictly below b's, where a is scored
    /// against qa and b against qb. Read off the intervals when they are
    /// apart; otherwise both are resolved first (so equal values give false).
    bool exactLess(ScorerScratch& s, const StoreView& rows, const float* qa, ScoredEntry& a, const float* qb,
                   ScoredEntry& b) const {
        if (a.hi < b.lo) return true;
        if (a.lo >= b.hi) return false;
        resolvePair(s, rows, qa, a, qb, b);
        return a.lo < b.lo;
    }

    /// Turns the top of a max-heap by (hi, id) into the greatest entry in the
    /// exact (value, id) order, resolving only what overlaps it.
    void settleMax(ScorerScratch& s, const StoreView& rows, const float* query, std::vector<ScoredEntry>& heap) const {
        if (!heap.empty() && heap[0].lo != heap[0].hi) settleTop(s, rows, query, heap, true);
    }
    /// The same for the least entry of a min-heap by (lo, id).
    void settleMin(ScorerScratch& s, const StoreView& rows, const float* query, std::vector<ScoredEntry>& heap) const {
        if (!heap.empty() && heap[0].lo != heap[0].hi) settleTop(s, rows, query, heap, false);
    }
    /// Sorts ascending in the exact (value, id) order, resolving only overlaps.
    void sortExact(ScorerScratch& s, const StoreView& rows, const float* query, std::vector<ScoredEntry>& v) const;

    /// Whether a scan of `count` queries together goes through the blocked
    /// L2 filter: L2 with the float pass in use, and enough queries to fill
    /// most of the panel's lanes (fewer are cheaper one by one).
    bool blockedScan(size_t count) const;
    /// Loads queries[0..count) (count <= kernels::kScanMaxWidth) into the
    /// scratch's panel; every limit starts at +inf (nothing dropped).
    void loadScanPanel(ScorerScratch& s, const Probe* queries, size_t count) const;
    /// Filters the rows ids[0..n) against the loaded panel and its limits:
    /// query j keeps, in s.survivors[j * n, j * n + s.survivorCount[j]), in
    /// the order of ids, every row whose exact value may be at most its limit
    /// (the rows dropped are surely above it).
    void scanFilter(ScorerScratch& s, const StoreView& rows, const int* ids, size_t n) const;

private:
    /// score() through the set's float pass over 16-bit rows of the view's
    /// type; false (nothing done) where the rows are widened first instead
    /// (float32 rows, a set without such a pass, force_scalar).
    bool scoreNarrow(ScorerScratch& s, const StoreView& rows, const Probe& a, const int* ids, size_t count,
                     ScoredEntry* out) const;
    /// The intervals and entries of s.sums[0..count) (the float pass's sums of rows ids[0..count)).
    void certifySums(ScorerScratch& s, const StoreView& rows, const Probe& a, const int* ids, size_t count,
                     ScoredEntry* out) const;
    void resolvePair(ScorerScratch& s, const StoreView& rows, const float* qa, ScoredEntry& a, const float* qb,
                     ScoredEntry& b) const;
    void settleTop(ScorerScratch& s, const StoreView& rows, const float* query, std::vector<ScoredEntry>& heap,
                   bool max) const;

    DistanceType type_;        ///< metric of the index
    const MetricInfo* metric_; ///< its entry in the metric table
    bool forceScalar_;         ///< every pair through the reference loop
    bool keepsNorms_;          ///< rows carry norms: the bound of a similarity needs them
    size_t dim_ = 0;           ///< row length; 0 until fixed
    /// Coefficients of the float32 pass's error bound for dim_ on the active
    /// kernel set (derived in docs/float-bound.md), set with the dimension.
    double boundRel_ = 0.0;
    double boundAbs_ = 0.0;
    bool boundUsable_ = false;
    /// Constants of the blocked L2 scan filter for dim_ (kernels::ScanBound).
    double scanKappa_ = 0.0;
    double scanLambda_ = 0.0;
    double scanUnder_ = 0.0;
    double scanRowScale_ = 0.0;
    bool scanUsable_ = false;
};

/// The certified scorer bound to the store view and the scratch of one walk:
/// the only way the graph code scores, orders and resolves pairs. Queries are
/// probes, so the graph never reads a row or a norm itself.
class Scoring {
public:
    Scoring(const CertifiedScorer& scorer, const StoreView& rows, ScorerScratch& scratch)
        : scorer_(scorer), rows_(rows), s_(scratch) {}

    const StoreView& rows() const { return rows_; }
    /// Stored row id as a probe (it scores its own list in a re-selection),
    /// valid until the next stored() of the same slot.
    Probe stored(int id, ProbeSlot slot) const {
        std::vector<float>& buffer = slot == ProbeSlot::kOwner ? s_.owner : s_.candidate;
        if (rows_.widens() && buffer.size() < rows_.dim) buffer.resize(rows_.dim);
        return Probe{rows_.floats(id, buffer.data()), rows_.norm(id)};
    }
    /// Raw metric value of a ranking value (the similarities are negated).
    double raw(double rank) const { return scorer_.raw(rank); }

    void score(const Probe& q, const int* ids, size_t count, ScoredEntry* out) const {
        scorer_.score(s_, rows_, q, ids, count, out);
    }
    /// The rows ids[0..count) as float32, for scoring them against many probes
    /// (16-bit rows widened once, into `into`); valid until the next score or gather.
    const float* const* gather(const int* ids, size_t count, std::vector<float>& into) const {
        scorer_.gatherRows(s_, rows_, ids, count, into);
        return s_.rows.data();
    }
    void scoreGathered(const Probe& q, const float* const* gathered, const int* ids, size_t count,
                       ScoredEntry* out) const {
        scorer_.scoreGathered(s_, rows_, q, gathered, ids, count, out);
    }
    /// a (scored against qa) strictly below b (against qb) in exact values.
    bool less(const Probe& qa, ScoredEntry& a, const Probe& qb, ScoredEntry& b) const {
        return scorer_.exactLess(s_, rows_, qa.v, a, qb.v, b);
    }
    void settleMax(const Probe& q, std::vector<ScoredEntry>& heap) const { scorer_.settleMax(s_, rows_, q.v, heap); }
    void settleMin(const Probe& q, std::vector<ScoredEntry>& heap) const { scorer_.settleMin(s_, rows_, q.v, heap); }
    void sortExact(const Probe& q, std::vector<ScoredEntry>& v) const { scorer_.sortExact(s_, rows_, q.v, v); }
    void resolveAll(const Probe& q, ScoredEntry* const* entries, size_t count) const {
        scorer_.resolveAll(s_, rows_, q.v, entries, count);
    }
    bool blockedScan(size_t count) const { return scorer_.blockedScan(count); }
    void loadScanPanel(const Probe* queries, size_t count) const { scorer_.loadScanPanel(s_, queries, count); }
    void scanFilter(const int* ids, size_t n) const { scorer_.scanFilter(s_, rows_, ids, n); }
    ScorerScratch& scratch() const { return s_; }

private:
    const CertifiedScorer& scorer_;
    StoreView rows_;
    ScorerScratch& s_;
};

}  // namespace lumetra
