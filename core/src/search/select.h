// Neighbour selection: the candidates in the exact order, and the diversity
// heuristic that chooses a node's links from them. Shared by the index's own
// selection calls, insertion planning and the repairing rule's re-selection.
#pragma once

#include <cstddef>
#include <vector>

#include "lumetra/scorer.h"

namespace lumetra::search {

/// ids[0..count) scored against q and sorted ascending in the exact
/// (value, id) order, into out.
void scoreSorted(const Scoring& sc, const Probe& q, const int* ids, size_t count, std::vector<ScoredEntry>& out);

/// Single-pass diversity rule over candidates sorted in the exact order:
/// walking them nearest first, keep one unless a neighbour kept before it is
/// strictly nearer to it than q is. At most maxCount ids into out, in the
/// order kept. Allocates nothing when out has room for maxCount ids and the
/// scratch for two pairs.
void selectDiverse(const Scoring& sc, const Probe& q, const std::vector<ScoredEntry>& sorted, int maxCount,
                   std::vector<int>& out);

/// selectDiverse over candidates of which settledIds[0..settled) are a
/// selection's choice from q, untouched since: none of those was dropped by
/// another of them nearer to q, so only kept candidates from outside them
/// can drop one, and those pairs alone are scored. Every pair scored is
/// decided as selectDiverse decides it, so the choice is the same. `fresh`
/// is scratch for maxCount ids (it may alias nothing the call reads).
void selectDiverseSettled(const Scoring& sc, const Probe& q, const std::vector<ScoredEntry>& sorted, int maxCount,
                          const int* settledIds, size_t settled, int* fresh, std::vector<int>& out);

}  // namespace lumetra::search
