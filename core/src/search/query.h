// The query: a greedy descent through the upper layers, one walk of layer 0,
// and the k nearest of what it kept, with exact values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumetra/id_map.h"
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

}  // namespace lumetra::search
