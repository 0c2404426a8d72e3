// The id map (lumetra/id_map.h): the open-addressing table and its upkeep.
#include "lumetra/id_map.h"

#include <algorithm>
#include <cassert>
#include <sstream>

namespace lumetra {

size_t IdMap::slotOf(int64_t id, size_t mask) {
    // The finaliser of splitmix64: consecutive ids, the common case, spread
    // over the whole table instead of forming one long run.
    uint64_t x = static_cast<uint64_t>(id);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<size_t>(x) & mask;
}

size_t IdMap::tableSizeFor(size_t entries) {
    size_t size = 16;
    while (size < 2 * entries) size *= 2;
    return size;
}

void IdMap::place(std::vector<uint32_t>& table, const int64_t* idOf, uint32_t node) {
    const size_t mask = table.size() - 1;
    size_t at = slotOf(idOf[node], mask);
    while (table[at] != kEmpty) at = (at + 1) & mask;
    table[at] = node;
}

bool IdMap::identity() const {
    if (anyRemoved() || nextDefault_ != static_cast<int64_t>(idOf_.size())) return false;
    for (size_t i = 0; i < idOf_.size(); ++i)
        if (idOf_[i] != static_cast<int64_t>(i)) return false;
    return true;
}

int IdMap::find(int64_t id) const {
    if (table_.empty() || id < 0) return -1;
    const size_t mask = table_.size() - 1;
    for (size_t at = slotOf(id, mask);; at = (at + 1) & mask) {
        const uint32_t node = table_[at];
        if (node == kEmpty) return -1;
        if (idOf_[node] == id) {
            assert(!removed_[node]);
            return static_cast<int>(node);
        }
    }
}

void IdMap::clear() {
    clearNodes();
    nextDefault_ = 0;
}

void IdMap::clearNodes() {
    idOf_.clear();
    removed_.clear();
    std::fill(table_.begin(), table_.end(), kEmpty);
    present_ = 0;
    increasing_ = true;
}

void IdMap::reserve(size_t more) {
    const size_t nodes = idOf_.size() + more;
    // Everything is allocated before anything changes.
    if (idOf_.capacity() < nodes || removed_.capacity() < nodes) {
        const size_t want = std::max(nodes, 2 * idOf_.size());
        std::vector<int64_t> ids;
        std::vector<uint8_t> marks;
        ids.reserve(want);
        marks.reserve(want);
        ids.assign(idOf_.begin(), idOf_.end());
        marks.assign(removed_.begin(), removed_.end());
        idOf_.swap(ids);
        removed_.swap(marks);
    }
    const size_t size = tableSizeFor(present_ + more);
    if (size > table_.size()) {
        // Grown by doubling at least, so a run of single adds rehashes
        // O(log n) times.
        std::vector<uint32_t> table(std::max(size, 2 * table_.size()), kEmpty);
        for (const uint32_t node : table_)
            if (node != kEmpty) place(table, idOf_.data(), node);
        table_.swap(table);
    }
}

void IdMap::append(int64_t id) {
    assert(id >= 0 && find(id) < 0);
    assert(idOf_.size() < idOf_.capacity() && removed_.size() < removed_.capacity());
    assert(2 * (present_ + 1) <= table_.size());
    if (!idOf_.empty() && id <= idOf_.back()) increasing_ = false;
    const uint32_t node = static_cast<uint32_t>(idOf_.size());
    idOf_.push_back(id);
    removed_.push_back(0);
    place(table_, idOf_.data(), node);
    ++present_;
}

void IdMap::remove(int node) {
    assert(node >= 0 && static_cast<size_t>(node) < idOf_.size() && !removed_[static_cast<size_t>(node)]);
    const size_t mask = table_.size() - 1;
    size_t at = slotOf(idOf_[static_cast<size_t>(node)], mask);
    while (table_[at] != static_cast<uint32_t>(node)) {
        assert(table_[at] != kEmpty);
        at = (at + 1) & mask;
    }
    // Backward-shift deletion: every entry after the hole whose home slot
    // does not lie between the hole and it moves into the hole, so every
    // probe sequence stays unbroken and no tombstone is needed.
    size_t hole = at;
    for (size_t next = (hole + 1) & mask; table_[next] != kEmpty; next = (next + 1) & mask) {
        const size_t home = slotOf(idOf_[table_[next]], mask);
        const bool between = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (between) continue;
        table_[hole] = table_[next];
        hole = next;
    }
    table_[hole] = kEmpty;
    removed_[static_cast<size_t>(node)] = 1;
    --present_;
}

IdMap IdMap::squeezed(const std::vector<uint8_t>& keep) const {
    assert(keep.size() == idOf_.size());
    IdMap out;
    size_t kept = 0;
    for (const uint8_t k : keep) kept += k != 0;
    out.idOf_.reserve(kept);
    out.removed_.reserve(kept);
    out.table_.assign(tableSizeFor(kept), kEmpty);
    out.nextDefault_ = nextDefault_;
    for (size_t i = 0; i < idOf_.size(); ++i) {
        if (!keep[i]) continue;
        assert(!removed_[i]);
        if (!out.idOf_.empty() && idOf_[i] <= out.idOf_.back()) out.increasing_ = false;
        out.idOf_.push_back(idOf_[i]);
        out.removed_.push_back(0);
        place(out.table_, out.idOf_.data(), static_cast<uint32_t>(out.idOf_.size() - 1));
        ++out.present_;
    }
    return out;
}

std::string IdMap::checkInvariants() const {
    std::ostringstream err;
    if (removed_.size() != idOf_.size()) return "removed marks do not match the ids";
    size_t present = 0, used = 0;
    for (size_t i = 0; i < idOf_.size(); ++i) {
        if (idOf_[i] < 0) {
            err << "node " << i << " has the negative id " << idOf_[i];
            return err.str();
        }
        if (removed_[i] > 1) return "a removed mark is not 0 or 1";
        if (removed_[i]) continue;
        ++present;
        if (find(idOf_[i]) != static_cast<int>(i)) {
            err << "id " << idOf_[i] << " of node " << i << " is not found";
            return err.str();
        }
    }
    for (const uint32_t node : table_) {
        if (node == kEmpty) continue;
        ++used;
        if (node >= idOf_.size() || removed_[node]) return "the id table holds a node that is not present";
    }
    if (present != present_ || used != present_) return "the present count does not match the id table";
    if (!table_.empty() && 2 * used > table_.size()) return "the id table is more than half full";
    return "";
}

size_t IdMap::memoryBytes() const {
    return idOf_.capacity() * sizeof(int64_t) + removed_.capacity() + table_.capacity() * sizeof(uint32_t);
}

}  // namespace lumetra
