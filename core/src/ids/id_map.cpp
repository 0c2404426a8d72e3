// The id map (lumetra/id_map.h): the open-addressing table and its upkeep.
#include "lumetra/id_map.h"

#include <algorithm>
#include <cassert>
#include <sstream>

namespace lumetra {

namespace {

__extension__ typedef unsigned __int128 Wide;

/// The finaliser of splitmix64: consecutive and strided ids, the common
/// cases, spread over the whole table instead of forming long runs.
uint64_t mix(int64_t id) {
    uint64_t x = static_cast<uint64_t>(id);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

/// The home slot of hash h in a table of `size` slots: the high half of
/// h * size, which takes the hash's top bits to any size, power of two or
/// not, without a division.
size_t homeOf(uint64_t h, size_t size) { return static_cast<size_t>((static_cast<Wide>(h) * size) >> 64); }

/// The fingerprint bits of hash h for slots whose low `nodeBits` bits hold
/// the node: the hash's low word, whose bits the home slot barely depends on.
uint32_t fingerprintOf(uint64_t h, unsigned nodeBits) {
    return static_cast<uint32_t>(h) & ~((uint32_t{1} << nodeBits) - 1);
}

size_t wordsFor(size_t nodes) { return (nodes + 63) / 64; }

size_t nextSlot(size_t at, size_t size) { return at + 1 == size ? 0 : at + 1; }

}  // namespace

size_t IdMap::tableSizeFor(size_t entries) { return std::max<size_t>(16, entries + entries * 3 / 5 + 1); }

unsigned IdMap::nodeBitsFor(size_t capacity) {
    unsigned bits = 1;
    while (bits < 31 && (capacity >> bits) != 0) ++bits;
    return bits;
}

void IdMap::place(std::vector<uint32_t>& table, unsigned nodeBits, int64_t id, uint32_t node) {
    assert(node < (uint32_t{1} << nodeBits) - 1);
    const uint64_t h = mix(id);
    const size_t size = table.size();
    size_t at = homeOf(h, size);
    while (table[at] != kEmpty) at = nextSlot(at, size);
    table[at] = fingerprintOf(h, nodeBits) | node;
}

void IdMap::fill(std::vector<uint32_t>& table, unsigned nodeBits) const {
    std::fill(table.begin(), table.end(), kEmpty);
    for (size_t i = 0; i < idOf_.size(); ++i)
        if (!removed(static_cast<int>(i))) place(table, nodeBits, idOf_[i], static_cast<uint32_t>(i));
}

int IdMap::findInTable(int64_t id) const {
    if (table_.empty() || id < 0) return -1;
    const uint64_t h = mix(id);
    const uint32_t fingerprint = fingerprintOf(h, nodeBits_);
    const uint32_t nodeMask = (uint32_t{1} << nodeBits_) - 1;
    const size_t size = table_.size();
    for (size_t at = homeOf(h, size);; at = nextSlot(at, size)) {
        const uint32_t slot = table_[at];
        if (slot == kEmpty) return -1;
        if ((slot & ~nodeMask) == fingerprint && idOf_[slot & nodeMask] == id) {
            assert(!removed(static_cast<int>(slot & nodeMask)));
            return static_cast<int>(slot & nodeMask);
        }
    }
}

size_t IdMap::findMany(const int64_t* ids, size_t count, int* nodes) const {
    size_t missing = count;
    if (sequential_) {
        for (size_t i = 0; i < count; ++i) {
            nodes[i] = find(ids[i]);
            if (nodes[i] < 0 && missing == count) missing = i;
        }
        return missing;
    }
    // A lookup is two dependent cache misses (the slot, then the id it
    // names). Id i + 2 * kAhead has its home slot fetched, id i + kAhead the
    // id its home slot names, so by the time id i is looked up both are
    // usually in cache and the misses of many ids overlap.
    constexpr size_t kAhead = 8;
    const size_t size = table_.size();
    const uint32_t nodeMask = (uint32_t{1} << nodeBits_) - 1;
    for (size_t i = 0; i < count; ++i) {
        if (i + 2 * kAhead < count && ids[i + 2 * kAhead] >= 0)
            __builtin_prefetch(&table_[homeOf(mix(ids[i + 2 * kAhead]), size)]);
        if (i + kAhead < count && ids[i + kAhead] >= 0) {
            const uint32_t slot = table_[homeOf(mix(ids[i + kAhead]), size)];
            if (slot != kEmpty) __builtin_prefetch(&idOf_[slot & nodeMask]);
        }
        nodes[i] = findInTable(ids[i]);
        if (nodes[i] < 0 && missing == count) missing = i;
    }
    return missing;
}

void IdMap::clear() {
    clearNodes();
    nextDefault_ = 0;
}

void IdMap::clearNodes() {
    idOf_.clear();
    removed_.clear();
    // No nodes is the identity, which needs no table.
    std::vector<uint32_t>().swap(table_);
    nodeBits_ = 0;
    present_ = 0;
    increasing_ = true;
    sequential_ = true;
}

std::vector<uint32_t> IdMap::tableFor(size_t more, size_t capacity, unsigned& nodeBits) const {
    nodeBits = nodeBitsFor(capacity);
    if (!table_.empty() && !overfull(present_ + more, table_.size())) return {};
    // Grown to 5/8 full for what is known to come: from 4/5 that is a
    // factor 1.28 at least, so a run of single adds rehashes O(log n) times.
    std::vector<uint32_t> table(tableSizeFor(present_ + more));
    fill(table, nodeBits);
    return table;
}

void IdMap::grow(size_t nodes, size_t more, bool table) {
    // Everything is allocated before anything changes.
    std::vector<int64_t> ids;
    std::vector<uint64_t> marks;
    const bool growNodes = idOf_.capacity() < nodes || removed_.capacity() < wordsFor(nodes);
    size_t capacity = idOf_.capacity();
    if (growNodes) {
        capacity = std::max(nodes, idOf_.size() + idOf_.size() / 16);
        ids.reserve(capacity);
        marks.reserve(wordsFor(capacity));
        ids.assign(idOf_.begin(), idOf_.end());
        marks.assign(removed_.begin(), removed_.end());
    }
    unsigned nodeBits = nodeBits_;
    std::vector<uint32_t> fresh;
    if (table || !table_.empty()) fresh = tableFor(more, capacity, nodeBits);
    if (growNodes) {
        idOf_.swap(ids);
        removed_.swap(marks);
    }
    if (!fresh.empty()) {
        table_.swap(fresh);
    } else if (nodeBits != nodeBits_) {
        // The same size, wider node numbers: refilled in place.
        fill(table_, nodeBits);
    }
    nodeBits_ = nodeBits;
}

void IdMap::reserve(size_t more) { grow(idOf_.size() + more, more, true); }

void IdMap::reserveFor(const int64_t* ids, size_t count) {
    bool keepsSequence = sequential_ && table_.empty();
    const int64_t first = static_cast<int64_t>(idOf_.size());
    if (keepsSequence && !ids) keepsSequence = nextDefault_ == first;
    for (size_t i = 0; keepsSequence && ids && i < count; ++i) keepsSequence = ids[i] == first + static_cast<int64_t>(i);
    grow(idOf_.size() + count, count, !keepsSequence);
}

void IdMap::reserveRemovals() {
    if (table_.empty()) grow(idOf_.size(), 0, true);
}

void IdMap::append(int64_t id) {
    assert(id >= 0 && find(id) < 0);
    assert(idOf_.size() < idOf_.capacity() && wordsFor(idOf_.size() + 1) <= removed_.capacity());
    const uint32_t node = static_cast<uint32_t>(idOf_.size());
    if (id != static_cast<int64_t>(node)) sequential_ = false;
    assert(sequential_ || !table_.empty());
    if (!idOf_.empty() && id <= idOf_.back()) increasing_ = false;
    idOf_.push_back(id);
    if (node % 64 == 0) removed_.push_back(0);
    if (!table_.empty()) {
        assert(!overfull(present_ + 1, table_.size()) && idOf_.capacity() < (size_t{1} << nodeBits_));
        place(table_, nodeBits_, id, node);
    }
    ++present_;
}

void IdMap::remove(int node) {
    assert(node >= 0 && static_cast<size_t>(node) < idOf_.size() && !removed(node));
    reserveRemovals();
    const size_t size = table_.size();
    const uint32_t nodeMask = (uint32_t{1} << nodeBits_) - 1;
    size_t at = homeOf(mix(idOf_[static_cast<size_t>(node)]), size);
    while ((table_[at] & nodeMask) != static_cast<uint32_t>(node)) {
        assert(table_[at] != kEmpty);
        at = nextSlot(at, size);
    }
    // Backward-shift deletion: every entry after the hole that may sit in
    // the hole (its home is not after the hole, cyclically) moves into it,
    // so every probe sequence stays unbroken and no tombstone is needed.
    size_t hole = at;
    for (size_t next = nextSlot(hole, size); table_[next] != kEmpty; next = nextSlot(next, size)) {
        const size_t home = homeOf(mix(idOf_[table_[next] & nodeMask]), size);
        const size_t fromHome = next >= home ? next - home : next + size - home;
        const size_t fromHole = next >= hole ? next - hole : next + size - hole;
        if (fromHome < fromHole) continue;
        table_[hole] = table_[next];
        hole = next;
    }
    table_[hole] = kEmpty;
    const size_t i = static_cast<size_t>(node);
    removed_[i >> 6] |= uint64_t{1} << (i & 63);
    --present_;
    sequential_ = false;
}

IdMap IdMap::squeezed(const std::vector<uint8_t>& keep) const {
    assert(keep.size() == idOf_.size());
    IdMap out;
    size_t kept = 0;
    for (const uint8_t k : keep) kept += k != 0;
    out.idOf_.reserve(kept);
    out.removed_.assign(wordsFor(kept), 0);
    out.nextDefault_ = nextDefault_;
    for (size_t i = 0; i < idOf_.size(); ++i) {
        if (!keep[i]) continue;
        assert(!removed(static_cast<int>(i)));
        const int64_t id = idOf_[i];
        if (!out.idOf_.empty() && id <= out.idOf_.back()) out.increasing_ = false;
        if (id != static_cast<int64_t>(out.idOf_.size())) out.sequential_ = false;
        out.idOf_.push_back(id);
    }
    out.present_ = kept;
    if (!out.sequential_) {
        out.nodeBits_ = nodeBitsFor(out.idOf_.capacity());
        out.table_.resize(tableSizeFor(kept));
        out.fill(out.table_, out.nodeBits_);
    }
    return out;
}

bool IdMap::rebuildFromNodes() {
    present_ = 0;
    increasing_ = true;
    sequential_ = true;
    for (size_t i = 0; i < idOf_.size(); ++i) {
        if (i > 0 && idOf_[i] <= idOf_[i - 1]) increasing_ = false;
        if (idOf_[i] != static_cast<int64_t>(i) || removed(static_cast<int>(i))) sequential_ = false;
        present_ += !removed(static_cast<int>(i));
    }
    std::vector<uint32_t>().swap(table_);
    nodeBits_ = 0;
    if (sequential_) return true;
    nodeBits_ = nodeBitsFor(idOf_.capacity());
    table_.assign(tableSizeFor(present_), kEmpty);
    // A present id twice: the later one is left out and the caller told.
    bool distinct = true;
    for (size_t i = 0; i < idOf_.size(); ++i) {
        if (removed(static_cast<int>(i))) continue;
        if (findInTable(idOf_[i]) >= 0) {
            distinct = false;
            continue;
        }
        place(table_, nodeBits_, idOf_[i], static_cast<uint32_t>(i));
    }
    return distinct;
}

std::string IdMap::checkInvariants() const {
    std::ostringstream err;
    if (removed_.size() != wordsFor(idOf_.size())) return "removed marks do not match the ids";
    if (idOf_.size() % 64 != 0 && (removed_.back() >> (idOf_.size() % 64)) != 0)
        return "a removed mark is set past the last node";
    size_t present = 0, used = 0;
    bool increasing = true, sequential = true;
    for (size_t i = 0; i < idOf_.size(); ++i) {
        if (idOf_[i] < 0) {
            err << "node " << i << " has the negative id " << idOf_[i];
            return err.str();
        }
        if (i > 0 && idOf_[i] <= idOf_[i - 1]) increasing = false;
        if (idOf_[i] != static_cast<int64_t>(i) || removed(static_cast<int>(i))) sequential = false;
        if (removed(static_cast<int>(i))) continue;
        ++present;
        if (find(idOf_[i]) != static_cast<int>(i) || (!table_.empty() && findInTable(idOf_[i]) != static_cast<int>(i))) {
            err << "id " << idOf_[i] << " of node " << i << " is not found";
            return err.str();
        }
    }
    if (increasing != increasing_) return "the increasing flag is wrong";
    if (sequential != sequential_) return "the sequential flag is wrong";
    if (present != present_) return "the present count does not match the marks";
    if (table_.empty()) return sequential_ ? "" : "ids other than the node numbers have no table";
    if (table_.size() < 16) return "the id table has fewer than 16 slots";
    if (nodeBits_ < 1 || nodeBits_ > 31 || (nodeBits_ < 31 && (idOf_.capacity() >> nodeBits_) != 0))
        return "the id table's slots cannot hold every node number";
    const uint32_t nodeMask = (uint32_t{1} << nodeBits_) - 1;
    for (const uint32_t slot : table_) {
        if (slot == kEmpty) continue;
        ++used;
        const uint32_t node = slot & nodeMask;
        if (node >= idOf_.size() || removed(static_cast<int>(node))) return "the id table holds a node that is not present";
        if ((slot & ~nodeMask) != fingerprintOf(mix(idOf_[node]), nodeBits_))
            return "a slot's fingerprint does not match its id";
    }
    if (used != present_) return "the present count does not match the id table";
    if (overfull(used, table_.size())) return "the id table is more than 4/5 full";
    return "";
}

size_t IdMap::memoryBytes() const {
    return idOf_.capacity() * sizeof(int64_t) + removed_.capacity() * sizeof(uint64_t) +
           table_.capacity() * sizeof(uint32_t);
}

}  // namespace lumetra
