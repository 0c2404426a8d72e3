// The back-links of one batch of the batched insertion, grouped by the node
// they go into.
//
// Every row of a batch was planned against the graph as it stood before the
// batch, so each back-link goes into a node that existed then, never into a
// row of the same batch, whose own lists only its own commit writes. A
// back-link's outcome depends on the list it goes into and the stored rows
// alone, so applying each node's back-links in id order of the new rows
// gives what committing the rows one by one in id order gives, and the
// nodes' groups are independent of each other: they may run side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "build/insertion.h"

namespace lumetra::build {

class BatchLinks {
public:
    /// One back-link of a group: from new row `from` into the group's node's list on `level`.
    struct Link {
        int from;
        int level;
    };

    /// Groups the back-links of plans[0..count), the rows from id firstId
    /// on, by target node (a counting sort: each group in id order). Every
    /// target is below `nodes`, the graph's size before the batch. The only
    /// step that allocates (bad_alloc leaves the groups unusable, the graph
    /// untouched); the reads below do not.
    void group(const std::vector<InsertionPlan>& plans, size_t count, int firstId, size_t nodes);

    size_t groups() const { return targets_.size(); }
    size_t links() const { return links_.size(); }
    int target(size_t g) const { return targets_[g]; }
    const Link* begin(size_t g) const { return links_.data() + starts_[g]; }
    const Link* end(size_t g) const { return links_.data() + starts_[g + 1]; }
    /// The first group of chunk k of `chunks` (k == chunks: groups()):
    /// chunks cut at group boundaries into about equal numbers of links.
    size_t chunkStart(size_t k, size_t chunks) const;

private:
    std::vector<uint32_t> cursor_;  ///< per node: its links counted, then its next slot; 0 between calls
    std::vector<int> targets_;      ///< the nodes that get a back-link, in order of first appearance
    std::vector<size_t> starts_;    ///< group g's links: links_[starts_[g], starts_[g + 1])
    std::vector<Link> links_;
};

}  // namespace lumetra::build
