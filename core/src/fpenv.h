// The floating-point environment the core computes in.
//
// The certified float pass's error bound, and the promise that every path
// returns the bits of the element-by-element loop, both assume IEEE
// round-to-nearest with gradual underflow. A process can hand the core
// something else: a library built with -ffast-math sets flush-to-zero and
// denormals-are-zero when it is loaded, and any caller may set a directed
// rounding mode. Every core entry point that computes distances therefore
// holds a FloatEnvGuard for its duration, and so does every worker thread it
// starts. The guard is x86-64 specific and lives here alone, apart from the
// algorithm.
#pragma once

#include <xmmintrin.h>

namespace lumetra {

/// Sets the SSE control register to the IEEE default (round-to-nearest, no
/// flush-to-zero, no denormals-are-zero, every exception masked) for the
/// guard's lifetime and restores the caller's value on every exit.
/// Reading the register is cheap; it is written only when it differs.
class FloatEnvGuard {
public:
    FloatEnvGuard() noexcept : saved_(_mm_getcsr()) {
        // Keep only the sticky status flags (bits 0..5) of the caller's value.
        const unsigned wanted = kDefault | (saved_ & kFlags);
        if (wanted != saved_) _mm_setcsr(wanted);
    }
    ~FloatEnvGuard() {
        if (_mm_getcsr() != saved_) _mm_setcsr(saved_);
    }
    FloatEnvGuard(const FloatEnvGuard&) = delete;
    FloatEnvGuard& operator=(const FloatEnvGuard&) = delete;

private:
    /// All six exceptions masked (bits 7..12), round-to-nearest (bits 13..14
    /// zero), FTZ (bit 15) and DAZ (bit 6) clear.
    static constexpr unsigned kDefault = 0x1F80u;
    static constexpr unsigned kFlags = 0x3Fu;
    unsigned saved_;
};

}  // namespace lumetra
