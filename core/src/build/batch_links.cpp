// Grouping a batch's back-links by target node (build/batch_links.h).
#include "build/batch_links.h"

#include <algorithm>
#include <cassert>

namespace lumetra::build {

void BatchLinks::group(const std::vector<InsertionPlan>& plans, size_t count, int firstId, size_t nodes) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
        for (const std::vector<int>& picked : plans[i].chosen) total += picked.size();
    // Room first: the passes below then fill it without allocating, so a
    // bad_alloc here leaves cursor_ all zero for the next call.
    if (cursor_.size() < nodes) cursor_.resize(nodes, 0);
    targets_.clear();
    targets_.reserve(total);
    starts_.resize(total + 1);
    links_.resize(total);
    // Count each target's links; a target's first link lists it.
    for (size_t i = 0; i < count; ++i)
        for (const std::vector<int>& picked : plans[i].chosen)
            for (const int n : picked) {
                assert(n >= 0 && static_cast<size_t>(n) < nodes);
                if (cursor_[static_cast<size_t>(n)]++ == 0) targets_.push_back(n);
            }
    // Each group's first slot; the cursor becomes the group's next free slot.
    size_t at = 0;
    for (size_t g = 0; g < targets_.size(); ++g) {
        uint32_t& c = cursor_[static_cast<size_t>(targets_[g])];
        starts_[g] = at;
        at += c;
        c = static_cast<uint32_t>(starts_[g]);
    }
    starts_[targets_.size()] = at;
    starts_.resize(targets_.size() + 1);
    // Placed in the order the rows come, so each group is in id order.
    for (size_t i = 0; i < count; ++i) {
        const int from = firstId + static_cast<int>(i);
        for (size_t lc = 0; lc < plans[i].chosen.size(); ++lc)
            for (const int n : plans[i].chosen[lc])
                links_[cursor_[static_cast<size_t>(n)]++] = Link{from, static_cast<int>(lc)};
    }
    for (const int n : targets_) cursor_[static_cast<size_t>(n)] = 0;
}

size_t BatchLinks::chunkStart(size_t k, size_t chunks) const {
    if (k >= chunks) return groups();
    const size_t want = links() * k / chunks;
    // The first group that starts at or after the chunk's share of the links.
    return static_cast<size_t>(std::lower_bound(starts_.begin(), starts_.begin() + static_cast<long>(groups()), want) -
                               starts_.begin());
}

}  // namespace lumetra::build
