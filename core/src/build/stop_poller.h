// The stop check of the long writers (batched insertion, compaction).
#pragma once

#include <chrono>

#include "lumetra/hnsw.h"

namespace lumetra::build {

// The stop check of a long writer, asked the first time and then at most
// every 20 ms. The pool asks it only while a batch of work takes longer than
// its polling period, so short batches are covered by these checks between
// batches (and between the items of a one-thread run); asking more often
// would cost: the check may need the interpreter lock, up to a thread switch
// to get.
class StopPoller {
public:
    explicit StopPoller(const HnswCPU::StopCheck& check) : check_(check) {}
    /// Throws BuildStopped when the check is due and asks to stop.
    void poll() {
        using Clock = std::chrono::steady_clock;
        constexpr auto kGap = std::chrono::milliseconds(20);
        if (!check_) return;
        const Clock::time_point now = Clock::now();
        if (asked_ && now - last_ < kGap) return;
        asked_ = true;
        last_ = now;
        if (check_()) throw BuildStopped();
    }

private:
    const HnswCPU::StopCheck& check_;
    std::chrono::steady_clock::time_point last_{};
    bool asked_ = false;
};

}  // namespace lumetra::build
