// One step of a filtered walk: which nodes it scores from a list.
//
// Only nodes that qualify (present, and in the caller's set) are scored, kept
// or expanded. A qualifying node whose list holds few qualifying links would
// strand the walk when the set is small: every path out of it leads through
// nodes that do not qualify. So when fewer than twoHopBelow() of a list's
// links qualify, the step also looks at the lists of the links that do not,
// and takes the qualifying nodes found there as if they were linked directly.
// A node that does not qualify is not scored: a step costs one distance per
// qualifying node reached, whatever the selectivity.
//
// A list whose own and widened links hold no qualifying node at all lies in a
// region the filter excludes (a cluster of another tenant's vectors, say).
// Its non-qualifying links are then scored as routes: kept as candidates,
// never answered, so the walk can cross the region towards qualifying nodes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "lumetra/link_graph.h"
#include "lumetra/vector_store.h"
#include "simd/prefetch.h"

namespace lumetra::search {

/// A list with fewer qualifying links than this (visited ones included) is
/// widened by its links' lists: half of layer 0's slots.
inline int twoHopBelow(int slots) { return slots / 2; }

/// Nodes one step may score: a list and every list it widens to.
inline size_t filteredStepWidth(int slots) {
    return static_cast<size_t>(slots) * (static_cast<size_t>(slots) + 1);
}

/// The nodes to score from `list` (a node's list on `level`) into ids, the
/// qualifying ones first and then any routes; marks them visited,
/// and marks the non-qualifying links whose lists it looked through, so
/// that no list is looked through twice. `passed` is scratch. Returns the
/// count (at most filteredStepWidth()).
template <class Qualifies>
size_t filteredStep(const LinkGraph& g, int level, const int* list, VisitMarks& marks, const Qualifies& qualifies,
                    const StoreView& rows, std::vector<int>& passed, int* ids) {
    const int slots = g.capacity(level);
    const size_t rowBytes = rows.rowBytes();
    size_t fresh = 0;
    // Qualifying nodes in the list and the lists it widens to, visited ones
    // included: none means an excluded region.
    int qualifying = 0;
    for (int s = 0; s < slots; ++s) {
        const int n = list[s];
        if (n < 0 || !qualifies(n)) continue;
        ++qualifying;
        if (!marks.visit(n)) continue;
        ids[fresh++] = n;
        prefetchRow(rows.address(n), fresh <= 2 ? rowBytes : std::min<size_t>(rowBytes, 128));
    }
    passed.clear();
    if (qualifying < twoHopBelow(slots)) {
        for (int s = 0; s < slots; ++s) {
            const int n = list[s];
            if (n < 0 || qualifies(n)) continue;
            if (!marks.visit(n)) continue;  // scored as a route, or its list looked through
            passed.push_back(n);
            const int* far = g.list(n, level);
            for (int t = 0; t < slots; ++t) {
                const int m = far[t];
                if (m < 0 || !qualifies(m)) continue;
                ++qualifying;
                if (!marks.visit(m)) continue;
                ids[fresh++] = m;
                prefetchRow(rows.address(m), std::min<size_t>(rowBytes, 128));
            }
        }
    }
    if (qualifying == 0)
        for (const int n : passed) ids[fresh++] = n;
    return fresh;
}

}  // namespace lumetra::search
