// The certified scorer: float32 intervals, their exact resolution, settling
// heap tops and exact sorting (lumetra/scorer.h says what each promises).
#include "lumetra/scorer.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include "simd/kernels.h"
#include "simd/prefetch.h"

namespace lumetra {
namespace {

#ifdef LUMETRA_COUNT_EXACT
ScoringCounts gCounts;
inline void countScored(size_t n) { gCounts.scored += n; }
inline void countExact() { ++gCounts.exact; }
#else
inline void countScored(size_t) {}
inline void countExact() {}
#endif

// Rows a batch scores per kernel call, the next as many being requested
// meanwhile: as many as keep about 24 KiB in flight (16 rows of 384 floats,
// 5 of 1536), so the walk's loads overlap without the requested lines
// evicting each other from the first-level cache. Even, from 2 to 16: the
// kernels take rows two or four at a time. (Measured on 384 and 784
// dimensions: 16 and 6 rows score a batch 4-6 % faster than 2.)
size_t rowsInFlight(size_t rowBytes) {
    const size_t rows = rowBytes == 0 ? 16 : (size_t{24} << 10) / rowBytes;
    return std::clamp<size_t>(rows & ~size_t{1}, 2, 16);
}

}  // namespace

ScoringCounts scoringCounts() {
#ifdef LUMETRA_COUNT_EXACT
    return gCounts;
#else
    return {};
#endif
}

void resetScoringCounts() {
#ifdef LUMETRA_COUNT_EXACT
    gCounts = {};
#endif
}

size_t ScorerScratch::heapBytes() const {
    return (rows.capacity() + pendingRows.capacity()) * sizeof(const float*) +
           narrowRows.capacity() * sizeof(const uint16_t*) +
           (norms.capacity() + sums.capacity() + lo.capacity() + hi.capacity() + pendingValues.capacity() +
            panelNorms.capacity() + panelLimits.capacity()) *
               sizeof(double) +
           (panel.capacity() + panelThresholds.capacity() + widened.capacity() + pendingWidened.capacity() +
            single.capacity() + owner.capacity() + candidate.capacity()) *
               sizeof(float) +
           keep.capacity() * sizeof(uint64_t) +
           survivors.capacity() * sizeof(int) + survivorCount.capacity() * sizeof(size_t) +
           settleStack.capacity() * sizeof(size_t) +
           (settleList.capacity() + pending.capacity()) * sizeof(ScoredEntry*);
}

void ScorerScratch::growRows(size_t n) {
    if (rows.size() >= n) return;
    // rows goes last: its size says the six have room, so a bad_alloc part
    // way leaves it short and the next call grows them all again. (Scratch
    // outlives a failed call: contexts are kept in the index's pool.)
    norms.resize(n);
    sums.resize(n);
    lo.resize(n);
    hi.resize(n);
    narrowRows.resize(n);
    rows.resize(n);
}

void ScorerScratch::reserve(size_t n, size_t widenDim) {
    growRows(n);
    settleList.reserve(n);
    pending.reserve(n);
    pendingRows.reserve(n);
    if (pendingValues.size() < n) pendingValues.resize(n);
    if (widenDim == 0) return;
    for (std::vector<float>* b : {&widened, &pendingWidened})
        if (b->size() < n * widenDim) b->resize(n * widenDim);
    for (std::vector<float>* b : {&single, &owner, &candidate})
        if (b->size() < widenDim) b->resize(widenDim);
}

bool ScorerScratch::hasRoomFor(size_t n, size_t widenDim) const {
    return rows.size() >= n && settleList.capacity() >= n && pending.capacity() >= n &&
           pendingRows.capacity() >= n && pendingValues.size() >= n && widened.size() >= n * widenDim &&
           pendingWidened.size() >= n * widenDim && single.size() >= widenDim && owner.size() >= widenDim &&
           candidate.size() >= widenDim;
}

CertifiedScorer::CertifiedScorer(DistanceType type, bool forceScalar)
    : type_(type),
      metric_(&metricInfo(type)),
      forceScalar_(forceScalar),
      keepsNorms_(!forceScalar && metricInfo(type).boundNeedsNorms) {}

void CertifiedScorer::setDimension(size_t dim) {
    dim_ = dim;
    const kernels::FloatBound b = kernels::floatBound(type_, dim, kernels::activeKernelSet());
    boundRel_ = b.rel;
    boundAbs_ = b.abs;
    boundUsable_ = b.usable;
    const kernels::ScanBound sb = kernels::scanBound(dim);
    scanKappa_ = sb.kappa;
    scanLambda_ = sb.lambda;
    scanUnder_ = sb.under;
    scanRowScale_ = sb.rowScale;
    scanUsable_ = sb.usable;
}

namespace {

// Below this many queries a panel of 16 lanes is mostly padding, and the
// queries are scored one by one. Wider panels come in groups of 32.
constexpr size_t kBlockedScanMin = 4;
constexpr size_t kPanelLanes = 16;

// Points rows[0..count) at the float32 values of rows ids[0..count): the
// store's own rows, or 16-bit rows widened into `into` (grown to fit).
void gather(const StoreView& view, const int* ids, size_t count, const float** rows, std::vector<float>& into) {
    if (!view.widens()) {
        for (size_t j = 0; j < count; ++j) rows[j] = view.row(ids[j]);
        return;
    }
    if (into.size() < count * view.dim) into.resize(count * view.dim);
    for (size_t j = 0; j < count; ++j) rows[j] = view.floats(ids[j], into.data() + j * view.dim);
}

}  // namespace

bool CertifiedScorer::blockedScan(size_t count) const {
    const bool l2 = type_ != DistanceType::INNER_PRODUCT && type_ != DistanceType::COSINE;
    return l2 && !forceScalar_ && scanUsable_ && dim_ > 0 && count >= kBlockedScanMin &&
           count <= kernels::kScanMaxWidth;
}

void CertifiedScorer::loadScanPanel(ScorerScratch& s, const Probe* queries, size_t count) const {
    assert(blockedScan(count));
    const size_t width = count <= kPanelLanes ? kPanelLanes : (count + 31) / 32 * 32;
    const size_t group = kernels::scanGroup(width);
    s.panel.assign(dim_ * width, 0.0f);
    s.panelNorms.assign(width, 0.0);
    s.panelLimits.assign(width, std::numeric_limits<double>::infinity());
    s.panelThresholds.assign(width, -std::numeric_limits<float>::infinity());
    for (size_t j = 0; j < count; ++j) {
        const float* q = queries[j].v;
        // Squares of floats are exact in double; one sum in index order.
        double norm = 0.0;
        for (size_t i = 0; i < dim_; ++i) {
            s.panel[((j / group) * dim_ + i) * group + j % group] = q[i];
            norm += static_cast<double>(q[i]) * static_cast<double>(q[i]);
        }
        s.panelNorms[j] = norm;
    }
    s.panelQueries = count;
    s.panelWidth = width;
}

void CertifiedScorer::scanFilter(ScorerScratch& s, const StoreView& view, const int* ids, size_t n) const {
    assert(view.dim == dim_ && s.panelQueries > 0);
    const size_t count = s.panelQueries;
    s.growRows(n);
    const float** rows = s.rows.data();
    gather(view, ids, n, rows, s.widened);
    if (s.keep.size() < n * kernels::kScanKeepWords) s.keep.resize(n * kernels::kScanKeepWords);
    if (s.survivors.size() < n * count) s.survivors.resize(n * count);
    s.survivorCount.assign(count, 0);
    uint64_t* keep = s.keep.data();
    std::fill(keep, keep + n * kernels::kScanKeepWords, uint64_t{0});
    const kernels::ScanBound bound{scanKappa_, scanLambda_, scanUnder_, scanRowScale_, scanUsable_};
    for (size_t j = 0; j < count; ++j)
        s.panelThresholds[j] = kernels::scanQueryThreshold(bound, s.panelNorms[j], s.panelLimits[j]);
    const kernels::ScanPanel panel{s.panel.data(), s.panelThresholds.data(), s.panelWidth, dim_, scanRowScale_};
    kernels::activeKernelSet().scanL2(panel, rows, n, keep);
    countScored(n * count);
    // Bits past the last query belong to padding lanes.
    uint64_t valid[kernels::kScanKeepWords];
    for (size_t w = 0; w < kernels::kScanKeepWords; ++w) {
        const size_t from = w * 64;
        valid[w] = count <= from ? 0 : count - from >= 64 ? ~uint64_t{0} : (uint64_t{1} << (count - from)) - 1;
    }
    int* out = s.survivors.data();
    size_t* kept = s.survivorCount.data();
    for (size_t r = 0; r < n; ++r)
        for (size_t w = 0; w < kernels::kScanKeepWords; ++w) {
            uint64_t bits = keep[r * kernels::kScanKeepWords + w] & valid[w];
            while (bits) {
                const size_t j = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
                bits &= bits - 1;
                out[j * n + kept[j]++] = ids[r];
            }
        }
}

double CertifiedScorer::exactRank(const float* a, const float* b, size_t dim) const {
    // The scorer runs inside the core's guarded entries, so it calls the
    // kernels directly rather than the guarded public functions.
    return rank(kernels::scalarDistance(type_, a, b, dim));
}

void CertifiedScorer::score(ScorerScratch& s, const StoreView& view, const Probe& probe, const int* ids,
                            size_t count, ScoredEntry* out) const {
    assert(view.dim == dim_);
    s.growRows(count);
    // 16-bit rows go straight into the float pass where the set reads them.
    if (scoreNarrow(s, view, probe, ids, count, out)) return;
    gather(view, ids, count, s.rows.data(), s.widened);
    scoreGathered(s, view, probe, s.rows.data(), ids, count, out);
}

void CertifiedScorer::gatherRows(ScorerScratch& s, const StoreView& view, const int* ids, size_t count,
                                 std::vector<float>& into) const {
    s.growRows(count);
    gather(view, ids, count, s.rows.data(), into);
}

void CertifiedScorer::scoreGathered(ScorerScratch& s, const StoreView& view, const Probe& probe,
                                    const float* const* rows, const int* ids, size_t count,
                                    ScoredEntry* out) const {
    const float* a = probe.v;
    assert(count <= s.lo.size());
    if (forceScalar_) {
        double* lo = s.lo.data();
        // Every pair through the reference loop: the intervals are points.
        kernels::exactBatch(type_, a, rows, count, dim_, lo, true);
        for (size_t j = 0; j < count; ++j) {
            const double v = rank(lo[j]);
            out[j] = ScoredEntry{v, v, ids[j]};
        }
        return;
    }
    const kernels::KernelSet& set = kernels::activeKernelSet();
    // Rows are scored two at a time, and the whole of the next two is
    // requested while the current pair is summed: far enough ahead to hide
    // most of the latency, near enough not to flood the line-fill buffers.
    // (Widened rows are already in cache: only the store's own rows are requested.)
    const size_t rowBytes = view.widens() ? 0 : dim_ * sizeof(float);
    const size_t group = rowsInFlight(dim_ * sizeof(float));
    for (size_t j = 0; j < count; j += group) {
        for (size_t k = j + group; k < j + 2 * group && k < count; ++k) prefetchRow(rows[k], rowBytes);
        set.approx(type_, a, rows + j, std::min(group, count - j), dim_, s.sums.data() + j);
    }
    certifySums(s, view, probe, ids, count, out);
}

bool CertifiedScorer::scoreNarrow(ScorerScratch& s, const StoreView& view, const Probe& probe, const int* ids,
                                  size_t count, ScoredEntry* out) const {
    if (forceScalar_ || !view.widens()) return false;
    const kernels::KernelSet& set = kernels::activeKernelSet();
    const kernels::ApproxNarrowFn pass = view.storage == Storage::FLOAT16 ? set.approxHalf : set.approxBrain;
    if (pass == nullptr) return false;
    // score() grew the scratch for count rows (growRows), the repairing
    // commit's re-selection included, so nothing here allocates.
    assert(s.narrowRows.size() >= count);
    const uint16_t** rows = s.narrowRows.data();
    for (size_t j = 0; j < count; ++j) rows[j] = view.narrow + static_cast<size_t>(ids[j]) * dim_;
    const size_t rowBytes = view.rowBytes();
    const size_t group = rowsInFlight(rowBytes);
    for (size_t j = 0; j < count; j += group) {
        for (size_t k = j + group; k < j + 2 * group && k < count; ++k) prefetchRow(rows[k], rowBytes);
        pass(type_, probe.v, rows + j, std::min(group, count - j), dim_, s.sums.data() + j);
    }
    certifySums(s, view, probe, ids, count, out);
    return true;
}

void CertifiedScorer::certifySums(ScorerScratch& s, const StoreView& view, const Probe& probe, const int* ids,
                                  size_t count, ScoredEntry* out) const {
    double* lo = s.lo.data();
    double* hi = s.hi.data();
    const double* rowNorms = nullptr;
    if (keepsNorms_) {
        assert(view.norms != nullptr);
        for (size_t j = 0; j < count; ++j) s.norms[j] = view.norms[static_cast<size_t>(ids[j])];
        rowNorms = s.norms.data();
    }
    const kernels::FloatBound b{type_, boundRel_, boundAbs_, boundUsable_};
    kernels::certify(b, s.sums.data(), probe.norm, rowNorms, count, lo, hi);
    countScored(count);
    // Negation is exact, so the ranking interval of a similarity is [-hi, -lo].
    if (metric_->similarity)
        for (size_t j = 0; j < count; ++j) out[j] = ScoredEntry{-hi[j], -lo[j], ids[j]};
    else
        for (size_t j = 0; j < count; ++j) out[j] = ScoredEntry{lo[j], hi[j], ids[j]};
}

void CertifiedScorer::resolve(ScorerScratch& s, const StoreView& view, const float* query, ScoredEntry& e) const {
    if (e.lo == e.hi) return;
    countExact();
    if (view.widens() && s.single.size() < dim_) s.single.resize(dim_);
    const double v = exactRank(query, view.floats(e.id, s.single.data()), dim_);
    // The interval is proven to hold the exact value.
    assert(e.lo <= v && v <= e.hi);
    e.lo = v;
    e.hi = v;
}

// Overlaps come in pairs or more, and the reference loop is one long add
// chain: the exact batched kernels run one row per lane and return the same
// bits, so several entries cost about as much as one.
void CertifiedScorer::resolveAll(ScorerScratch& s, const StoreView& view, const float* query,
                                 ScoredEntry* const* entries, size_t count) const {
    s.pendingRows.clear();
    s.pending.clear();
    for (size_t j = 0; j < count; ++j)
        if (entries[j]->lo != entries[j]->hi) s.pending.push_back(entries[j]);
    const size_t n = s.pending.size();
    if (n == 0) return;
    if (view.widens() && s.pendingWidened.size() < n * dim_) s.pendingWidened.resize(n * dim_);
    for (size_t j = 0; j < n; ++j)
        s.pendingRows.push_back(view.widens() ? view.floats(s.pending[j]->id, s.pendingWidened.data() + j * dim_)
                                              : view.row(s.pending[j]->id));
    if (s.pendingValues.size() < n) s.pendingValues.resize(n);
    kernels::exactBatch(type_, query, s.pendingRows.data(), n, dim_, s.pendingValues.data(), false);
    for (size_t j = 0; j < n; ++j) {
        countExact();
        const double v = rank(s.pendingValues[j]);
        assert(s.pending[j]->lo <= v && v <= s.pending[j]->hi);
        s.pending[j]->lo = v;
        s.pending[j]->hi = v;
    }
}

void CertifiedScorer::resolvePair(ScorerScratch& s, const StoreView& view, const float* qa, ScoredEntry& a,
                                  const float* qb, ScoredEntry& b) const {
    if (qa == qb) {
        ScoredEntry* pair[2] = {&a, &b};
        resolveAll(s, view, qa, pair, 2);
    } else {
        resolve(s, view, qa, a);
        resolve(s, view, qb, b);
    }
}

// The top t of a max-heap by (hi, id) is the greatest entry in the exact
// order when it is exact (nothing else has a larger hi, and an equal hi with a
// value equal to t's comes with a smaller id), or when its lo lies above the
// hi of both children (the largest his below it). Otherwise every entry whose
// hi reaches t's lo may be the greatest: those are resolved, and the exact
// entry with the largest value is then on top. A min-heap by (lo, id) is the
// mirror image: ends and directions swap.
void CertifiedScorer::settleTop(ScorerScratch& s, const StoreView& view, const float* query,
                                std::vector<ScoredEntry>& heap, bool max) const {
    const size_t n = heap.size();
    assert(n > 0 && heap[0].lo != heap[0].hi);
    // near(e): e's end on the top's side; far(e): its other end.
    const auto near = [max](const ScoredEntry& e) { return max ? e.hi : -e.lo; };
    const auto far = [max](const ScoredEntry& e) { return max ? e.lo : -e.hi; };
    double second = -std::numeric_limits<double>::infinity();
    if (n > 1) second = near(heap[1]);
    if (n > 2) second = std::max(second, near(heap[2]));
    if (far(heap[0]) > second) return;
    const double reach = far(heap[0]);
    // A child's near end never passes its parent's, so whole subtrees short
    // of the reach are skipped.
    s.settleStack.clear();
    s.settleList.clear();
    s.settleStack.push_back(0);
    while (!s.settleStack.empty()) {
        const size_t i = s.settleStack.back();
        s.settleStack.pop_back();
        if (near(heap[i]) < reach) continue;
        s.settleList.push_back(&heap[i]);
        if (2 * i + 1 < n) s.settleStack.push_back(2 * i + 1);
        if (2 * i + 2 < n) s.settleStack.push_back(2 * i + 2);
    }
    resolveAll(s, view, query, s.settleList.data(), s.settleList.size());
    if (max) std::make_heap(heap.begin(), heap.end(), ByHiLess());
    else std::make_heap(heap.begin(), heap.end(), ByLoGreater());
    assert(heap[0].lo == heap[0].hi);
}

// Sorted by lo, the entries fall into runs that overlap (each lo at most the
// largest hi before it in the run). An entry after a run is strictly greater
// than everything in it, so only runs of two or more need exact values; they
// are resolved and sorted among themselves. Exact ties always overlap, so they
// end up ordered by id.
void CertifiedScorer::sortExact(ScorerScratch& s, const StoreView& view, const float* query,
                                std::vector<ScoredEntry>& v) const {
    std::sort(v.begin(), v.end(), ByLoLess());
    for (size_t i = 0; i < v.size();) {
        size_t j = i + 1;
        double reach = v[i].hi;
        while (j < v.size() && v[j].lo <= reach) {
            reach = std::max(reach, v[j].hi);
            ++j;
        }
        if (j - i > 1) {
            s.settleList.clear();
            for (size_t k = i; k < j; ++k) s.settleList.push_back(&v[k]);
            resolveAll(s, view, query, s.settleList.data(), s.settleList.size());
            std::sort(v.begin() + static_cast<std::ptrdiff_t>(i), v.begin() + static_cast<std::ptrdiff_t>(j),
                      ByLoLess());
        }
        i = j;
    }
}

}  // namespace lumetra
