// The query: a greedy descent through the upper layers, one walk of layer 0,
// and the k nearest of what it kept, with exact values.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vector>

#include "lumetra/distance.h"
#include "lumetra/id_map.h"
#include "lumetra/id_set.h"
#include "lumetra/link_graph.h"
#include "lumetra/scorer.h"
#include "lumetra/search_context.h"

namespace lumetra::search {

/// From the entry point, one breadth-1 walk per layer from the top down to
/// layer downTo + 1, each starting where the one above ended; returns the
/// node reached (the entry point itself when downTo >= the top). The graph is
/// not empty.
int descend(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const Probe& q, int downTo);

/// The descent and the layer-0 walk of breadth ef for a checked query on a
/// non-empty graph, leaving the kept entries in ctx.resultHeap sorted
/// ascending in the exact order. Removed nodes (by `ids`) are walked
/// through but never kept. Equal values are ordered by the smaller caller
/// id: the node order unless ids.increasing() says it is the same.
void walkQuery(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const Probe& q, int ef, const IdMap& ids);

/// walkQuery() (on a non-empty graph) and the first min(k, kept) answers
/// with exact raw values into ids[0..k) (the callers' ids) and
/// distances[0..k), padded with id -1 and `worst`; returns the number of answers.
size_t answer(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const Probe& q, int k, int ef,
              const IdMap& idMap, double worst, int64_t* ids, double* distances);

/// The admission rule of every walk that must return present nodes only.
/// `removed` is the id map's bitset of removed marks (IdMap::removedData()).
struct Present {
    const uint64_t* removed;
    bool operator()(int node) const { return !IdMap::markedIn(removed, node); }
};

/// How a query with a filter, or an exact one, is answered: decided once for
/// a filter and shared by every query that has it.
struct QueryPlan {
    const IdSet* set = nullptr;  ///< the ids that may be answered; null: every present one
    /// Score every node that may be answered instead of walking the graph:
    /// asked for, or the cheaper way to the answers of a small set.
    bool scan = false;
    /// For a scan of a set: the present nodes whose ids are in it, in id order.
    std::vector<int> nodes;
    /// For a walk of a set shared by many queries: bit i set when node i is
    /// present and its id is in the set (empty: test the set per node).
    std::vector<uint64_t> bits;
    /// For a walk: qualifying nodes spread over the set's ids, where the walk
    /// starts besides the descent's end.
    std::vector<int> seeds;
    /// The qualifying nodes: exact when nodes or bits are filled, otherwise
    /// the set's size (an upper bound).
    size_t qualifying = 0;
};

/// Qualifying nodes up to which a filtered query scans them rather than
/// walks: a walk of breadth ef scores a number of nodes that grows with ef
/// and barely with the index, while a scan scores every qualifying node.
size_t scanLimit(int ef);

/// The same limit for a filter a whole batch shares (its scans run in tiles
/// of queries), for rows of `dim` floats under metric `type`.
size_t sharedScanLimit(int ef, size_t dim, DistanceType type);

/// What a plan shared by a whole batch needs to know of the rows.
struct Batch {
    size_t dim;         ///< floats per row
    DistanceType type;  ///< the metric
};

/// The plan for `set` (null: none) and `exact` on a non-empty index.
/// `shared`, when given: the queries of a batch share the plan, so the set is
/// resolved to the index's nodes once, scanned up to sharedScanLimit()
/// qualifying vectors, and otherwise kept as a node bitset instead of
/// testing ids per visited node. Null: one query (scanLimit()).
void planQuery(const IdMap& ids, const IdSet* set, bool exact, int ef, const Batch* shared, QueryPlan& plan);

/// answer() under a plan (a filter or exact search, or both), on a
/// non-empty graph. A walk keeps max(ef, k) qualifying nodes; one that finds
/// fewer than k while more qualify (stranded among nodes that do not) is
/// redone as a scan, so fewer than k answers mean fewer than k qualify.
size_t answerPlanned(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const Probe& q, int k, int ef,
                     const IdMap& idMap, const QueryPlan& plan, double worst, int64_t* ids, double* distances);

/// The answers of a scanning plan for queries[0..count) (count <= kScanTile)
/// in one pass over the rows; query t's row starts at ids + t * stride.
void scanAnswers(const Scoring& sc, SearchContext& ctx, const Probe* queries, size_t count, int k,
                 const IdMap& idMap, const QueryPlan& plan, double worst, int64_t* ids, double* distances,
                 size_t stride);

}  // namespace lumetra::search
