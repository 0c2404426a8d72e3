// Search contexts and the pool an index leases them from.
#include "lumetra/search_context.h"

#include "util/worker_pool.h"

namespace lumetra {

// Keeps search contexts for reuse, so that a search need not build one each time. acquire() moves
// a context out of idle_ or builds one, and the Lease's destructor hands it back through
// release(). A leased context is not in idle_, so copying the pool, clearing marks and counting
// bytes reach idle ones only. mutex_ guards idle_, and byte counts go by vector capacity, not
// size.
size_t ScanScratch::heapBytes() const {
    size_t bytes = queries.capacity() * sizeof(ScanQuery) + (chunk.capacity() + nodes.capacity()) * sizeof(int) +
                   scored.capacity() * sizeof(ScoredEntry) + widened.capacity() * sizeof(float);
    for (const ScanQuery& q : queries) bytes += (q.kept.capacity() + q.ties.capacity()) * sizeof(ScoredEntry);
    return bytes;
}

size_t SearchContext::memoryBytes() const {
    return sizeof(*this) + marks.memoryBytes() +
           (candidateHeap.capacity() + resultHeap.capacity() + batchScored.capacity() + sorted.capacity()) *
               sizeof(ScoredEntry) +
           (batchIds.capacity() + listCandidates.capacity() + kept.capacity() + passed.capacity() +
            entries.capacity()) * sizeof(int) + incoming.capacity() * sizeof(float) + scorer.heapBytes() +
           scan.heapBytes();
}

ContextPool::ContextPool() { idle_.push_back(std::make_unique<SearchContext>()); }

ContextPool::ContextPool(const ContextPool& other) {
    const std::lock_guard<std::mutex> lock(other.mutex_);
    idle_.reserve(other.idle_.size());
    for (const auto& c : other.idle_) idle_.push_back(std::make_unique<SearchContext>(*c));
    // The source's list is empty while all its contexts are leased out; the copy still starts with
    // one.
    if (idle_.empty()) idle_.push_back(std::make_unique<SearchContext>());
}

// Leaves the source with an empty list, which acquire() and next() handle by building a context.
ContextPool::ContextPool(ContextPool&& other) noexcept {
    const std::lock_guard<std::mutex> lock(other.mutex_);
    idle_.swap(other.idle_);
}

ContextPool& ContextPool::operator=(const ContextPool& other) {
    if (this == &other) return *this;
    // The copy is finished before this pool changes, so an exception leaves it as it was.
    ContextPool copy(other);
    return *this = std::move(copy);
}

ContextPool& ContextPool::operator=(ContextPool&& other) noexcept {
    if (this == &other) return *this;
    // Takes both mutexes without deadlock even if two threads assign the pools to each other.
    std::scoped_lock lock(mutex_, other.mutex_);
    idle_.swap(other.idle_);
    return *this;
}

ContextPool::Lease::~Lease() {
    if (ctx_) pool_->release(std::move(ctx_));
}

ContextPool::Lease ContextPool::acquire() const {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<SearchContext> ctx = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(ctx));
        }
    }
    // Built after the lock is dropped, so other threads need not wait for the allocation.
    return Lease(this, std::make_unique<SearchContext>());
}

void ContextPool::release(std::unique_ptr<SearchContext> ctx) const {
    // More idle contexts than threads the process may run on would only be
    // memory (each holds a visit mark per node): the rest are freed.
    static const size_t kMaxIdle = parallel::availableThreads();
    const std::lock_guard<std::mutex> lock(mutex_);
    // With a limit of 8 and 8 already idle, a ninth is destroyed with the parameter.
    if (idle_.size() >= kMaxIdle) return;
    // push_back may need to grow the list; a context that cannot be kept is
    // simply freed (the pool only caches).
    try {
        // An exception must not escape here, as release() runs inside Lease's destructor.
        idle_.push_back(std::move(ctx));
    } catch (...) {
    }
}

// The context stays in the pool, so the next acquire() may lease the very one returned here.
const SearchContext& ContextPool::next() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.empty()) idle_.push_back(std::make_unique<SearchContext>());
    return *idle_.back();
}

void ContextPool::clearMarks() {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : idle_) c->clearMarks();
}

size_t ContextPool::memoryBytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // sizeof does not evaluate idle_[0], so an empty list is fine.
    size_t bytes = idle_.capacity() * sizeof(idle_[0]);
    for (const auto& c : idle_) bytes += c->memoryBytes();
    return bytes;
}

}  // namespace lumetra
