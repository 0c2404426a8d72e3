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

namespace {

// Kept neighbours are scored against a candidate two at a time (the float
// pass's pair): the first kept ones are the likeliest to drop it, and most
// dropped candidates go on the first or second, so wider batches would
// mostly score pairs the early exit never needed.
constexpr size_t kChunk = 2;

// Whether one of rivals[0..count) is strictly nearer to candidate c (whose
// probe is cp) than q is (p against c, c against q): the diversity rule's
// drop; an equal value does not drop it. A comparison may resolve c's
// interval, so c is the caller's copy, carried from rival to rival.
bool droppedBy(const Scoring& sc, const Probe& q, ScoredEntry& c, const Probe& cp, const int* rivals,
               size_t count) {
    ScoredEntry pair[kChunk];
    for (size_t start = 0; start < count; start += kChunk) {
        const size_t m = std::min(kChunk, count - start);
        sc.score(cp, rivals + start, m, pair);
        for (size_t j = 0; j < m; ++j)
            if (sc.less(cp, pair[j], q, c)) return true;
    }
    return false;
}

}  // namespace

void selectDiverse(const Scoring& sc, const Probe& q, const std::vector<ScoredEntry>& sorted, int maxCount,
                   std::vector<int>& out) {
    out.clear();
    if (sorted.empty()) return;
    out.push_back(sorted[0].id);
    for (size_t i = 1; i < sorted.size() && static_cast<int>(out.size()) < maxCount; ++i) {
        ScoredEntry c = sorted[i];
        const Probe cp = sc.stored(c.id, ProbeSlot::kCandidate);
        if (!droppedBy(sc, q, c, cp, out.data(), out.size())) out.push_back(c.id);
    }
}

void selectDiverseSettled(const Scoring& sc, const Probe& q, const std::vector<ScoredEntry>& sorted, int maxCount,
                          const int* settledIds, size_t settled, int* fresh, std::vector<int>& out) {
    out.clear();
    size_t freshCount = 0;  // kept candidates from outside the settled ids
    for (size_t i = 0; i < sorted.size() && static_cast<int>(out.size()) < maxCount; ++i) {
        ScoredEntry c = sorted[i];
        const bool isSettled = std::find(settledIds, settledIds + settled, c.id) != settledIds + settled;
        // A settled candidate can only be dropped by a kept one from outside
        // the settled ids; any other by every kept one.
        const int* rivals = isSettled ? fresh : out.data();
        const size_t rivalCount = isSettled ? freshCount : out.size();
        if (rivalCount != 0 && droppedBy(sc, q, c, sc.stored(c.id, ProbeSlot::kCandidate), rivals, rivalCount))
            continue;
        out.push_back(c.id);
        if (!isSettled) fresh[freshCount++] = c.id;
    }
}

}  // namespace lumetra::search
