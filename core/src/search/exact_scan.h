// The exact k nearest by a scan: every admitted node scored, none missed.
//
// What exact search answers and what a filtered query falls back to when so
// few nodes qualify that scoring them all is cheaper than a walk. Several
// queries share one pass over the rows: a chunk of rows is scored against
// every query of the tile while it is in cache, so the rows stream from
// memory once per tile rather than once per query.
//
// Each query keeps its k nearest in a max-heap by hi, in the exact order
// (intervals settle most decisions, the reference loop the rest). Equal
// values go to the smaller caller id, which node order need not follow: an
// entry refused or evicted while exactly as far as the farthest kept one is
// remembered (`ties`), and the last places are shared out by id at the end.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumetra/id_map.h"
#include "lumetra/scorer.h"
#include "lumetra/search_context.h"
#include "simd/kernels.h"
#include "simd/prefetch.h"

namespace lumetra::search {

/// Rows scored per chunk: about 256 KiB of them, so a chunk stays in the
/// second-level cache while every query of the tile is scored against it.
inline size_t scanChunkRows(size_t rowBytes) {
    constexpr size_t kChunkBytes = size_t{1} << 18;
    return std::max<size_t>(64, kChunkBytes / std::max<size_t>(rowBytes, 1));
}

/// Queries that share one pass over the rows: as many as the blocked L2
/// filter takes at once, so that a batch split over a few threads streams
/// the rows from memory about once per thread.
inline constexpr size_t kScanTile = kernels::kScanMaxWidth;

/// Offers the scored entry e to one query's k nearest.
inline void scanOffer(const Scoring& sc, const Probe& q, ScanQuery& st, size_t k, ScoredEntry e) {
    std::vector<ScoredEntry>& kept = st.kept;
    if (kept.size() < k) {
        kept.push_back(e);
        std::push_heap(kept.begin(), kept.end(), ByHiLess());
        return;
    }
    // Strictly farther than every kept entry: the common case, decided by the bounds.
    if (e.lo > kept.front().hi) return;
    sc.settleMax(q, kept);
    // Remembers x when it is exactly as far as the farthest kept entry.
    // Recorded values never grow (the farthest kept one only gets nearer),
    // so a new one below the recorded ties makes them useless.
    const auto remember = [&](ScoredEntry x) {
        ScoredEntry& top = kept.front();
        if (x.lo > top.hi || x.hi < top.lo) return;
        ScoredEntry* pair[2] = {&x, &top};
        sc.resolveAll(q, pair, 2);
        if (x.lo != top.lo) return;
        if (!st.ties.empty() && st.ties.back().lo != x.lo) st.ties.clear();
        st.ties.push_back(x);
    };
    if (sc.less(q, e, q, kept.front())) {
        std::pop_heap(kept.begin(), kept.end(), ByHiLess());
        const ScoredEntry evicted = kept.back();
        kept.back() = e;
        std::push_heap(kept.begin(), kept.end(), ByHiLess());
        sc.settleMax(q, kept);
        remember(evicted);
    } else {
        remember(e);
    }
}

/// Sorts one query's kept entries ascending in the exact order with equal
/// values by caller id, the remembered ties given their share of the last places.
inline void scanFinish(const Scoring& sc, const Probe& q, ScanQuery& st, const IdMap& ids) {
    std::vector<ScoredEntry>& kept = st.kept;
    sc.sortExact(q, kept);
    if (kept.empty()) return;
    std::vector<ScoredEntry*>& one = sc.scratch().settleList;
    one.assign(1, &kept.back());
    sc.resolveAll(q, one.data(), 1);
    const double last = kept.back().lo;
    // Entries equal to the last value overlap it and were resolved by the sort.
    size_t tail = kept.size();
    while (tail > 0 && kept[tail - 1].lo == last && kept[tail - 1].hi == last) --tail;
    const auto byId = [&](const ScoredEntry& a, const ScoredEntry& b) { return ids.idOf(a.id) < ids.idOf(b.id); };
    if (!st.ties.empty() && st.ties.front().lo == last) {
        std::vector<ScoredEntry>& group = st.ties;
        group.insert(group.end(), kept.begin() + static_cast<std::ptrdiff_t>(tail), kept.end());
        std::sort(group.begin(), group.end(), byId);
        std::copy(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(kept.size() - tail),
                  kept.begin() + static_cast<std::ptrdiff_t>(tail));
    }
    // Every other run of equal values: ordered by id among themselves.
    if (!ids.increasing() || !st.ties.empty()) {
        size_t i = 0;
        while (i < kept.size()) {
            size_t j = i + 1;
            if (kept[i].lo == kept[i].hi)
                while (j < kept.size() && kept[j].lo == kept[i].lo && kept[j].hi == kept[i].lo) ++j;
            if (j - i > 1)
                std::sort(kept.begin() + static_cast<std::ptrdiff_t>(i), kept.begin() + static_cast<std::ptrdiff_t>(j),
                          byId);
            i = j;
        }
    }
}

/// The exact min(k, admitted) nearest of queries[0..count) (count <= kScanTile)
/// into s.queries[0..count), sorted (scanFinish). The nodes scanned are
/// nodes[0..listSize) when `nodes` is given (every one admitted), otherwise
/// every node below nodeCount that admit() takes. Scanning in caller-id
/// order (a list resolved from a sorted set) or in node order makes no
/// difference to the answers.
template <class Admit>
void scanNearest(const Scoring& sc, ScanScratch& s, const Probe* queries, size_t count, size_t k, const int* nodes,
                 size_t listSize, size_t nodeCount, const Admit& admit, const IdMap& ids) {
    assert(count >= 1 && count <= kScanTile && k >= 1);
    if (s.queries.size() < count) s.queries.resize(count);
    for (size_t t = 0; t < count; ++t) {
        s.queries[t].kept.clear();
        s.queries[t].ties.clear();
    }
    const size_t rowBytes = sc.rows().rowBytes();
    const size_t chunk = scanChunkRows(rowBytes);
    const bool blocked = sc.blockedScan(count);
    if (blocked) sc.loadScanPanel(queries, count);
    if (s.chunk.size() < chunk) s.chunk.resize(chunk);
    if (s.scored.size() < chunk) s.scored.resize(chunk);
    int* batch = s.chunk.data();
    ScoredEntry* scored = s.scored.data();
    const size_t total = nodes ? listSize : nodeCount;
    for (size_t from = 0; from < total; from += chunk) {
        const size_t to = std::min(total, from + chunk);
        size_t fill = 0;
        if (nodes) {
            for (size_t j = from; j < to; ++j) batch[fill++] = nodes[j];
        } else {
            for (size_t j = from; j < to; ++j)
                if (admit(static_cast<int>(j))) batch[fill++] = static_cast<int>(j);
        }
        if (fill == 0) continue;
        if (blocked) {
            // A query whose k are full drops every row surely farther than its
            // farthest kept one: exactly the rows scanOffer would refuse first.
            // The few left are scored and offered as below.
            double* limits = sc.scratch().panelLimits.data();
            for (size_t t = 0; t < count; ++t) {
                const ScanQuery& st = s.queries[t];
                if (st.kept.size() == k) limits[t] = st.kept.front().hi;
            }
            sc.scanFilter(batch, fill);
            const ScorerScratch& ss = sc.scratch();
            for (size_t t = 0; t < count; ++t) {
                const size_t n = ss.survivorCount[t];
                if (n == 0) continue;
                sc.score(queries[t], ss.survivors.data() + t * fill, n, scored);
                ScanQuery& st = s.queries[t];
                for (size_t j = 0; j < n; ++j) scanOffer(sc, queries[t], st, k, scored[j]);
            }
            continue;
        }
        // One read (and widening) of the chunk's rows for all queries of the tile.
        const float* const* rows = sc.gather(batch, fill, s.widened);
        for (size_t t = 0; t < count; ++t) {
            sc.scoreGathered(queries[t], rows, batch, fill, scored);
            ScanQuery& st = s.queries[t];
            for (size_t j = 0; j < fill; ++j) scanOffer(sc, queries[t], st, k, scored[j]);
        }
    }
    for (size_t t = 0; t < count; ++t) scanFinish(sc, queries[t], s.queries[t], ids);
}

}  // namespace lumetra::search
