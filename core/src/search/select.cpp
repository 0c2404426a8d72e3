// Neighbour selection (search/select.h): the exact order of a candidate list
// and the diversity heuristic over it.
#include "search/select.h"

#include <algorithm>

namespace lumetra::search {

void scoreSorted(const Scoring& sc, const Probe& q, const int* ids, size_t count, std::vector<ScoredEntry>& out) {
    out.resize(count);
    sc.score(q, ids, count, out.data());
    sc.sortExact(q, out);
}

void selectDiverse(const Scoring& sc, const Probe& q, const std::vector<ScoredEntry>& sorted, int maxCount,
                   std::vector<int>& out) {
    out.clear();
    if (sorted.empty()) return;
    out.push_back(sorted[0].id);
    // Kept neighbours are scored against a candidate two at a time (the
    // float pass's pair): the first kept ones are the likeliest to drop it,
    // and most dropped candidates go on the first or second, so wider
    // batches would mostly score pairs the early exit never needed.
    constexpr size_t kChunk = 2;
    ScoredEntry pair[kChunk];
    for (size_t i = 1; i < sorted.size() && static_cast<int>(out.size()) < maxCount; ++i) {
        ScoredEntry c = sorted[i];
        const Probe cp = sc.stored(c.id, ProbeSlot::kCandidate);
        bool keep = true;
        for (size_t start = 0; keep && start < out.size(); start += kChunk) {
            const size_t m = std::min(kChunk, out.size() - start);
            sc.score(cp, out.data() + start, m, pair);
            // Drop c when a kept neighbour is strictly nearer to it than q is
            // (p against c, c against q); an equal value does not drop it.
            for (size_t j = 0; keep && j < m; ++j) keep = !sc.less(cp, pair[j], q, c);
        }
        if (keep) out.push_back(c.id);
    }
}

}  // namespace lumetra::search
