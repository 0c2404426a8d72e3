// The floating-point environment the core computes in.
//
// The certified float pass's error bound, and the promise that every path
// returns the bits of the element-by-element loop, both assume IEEE
// round-to-nearest with gradual underflow. A process can hand the core
// something else: a library built with -ffast-math sets flush-to-zero and
// denormals-are-zero when it is loaded, and any caller may set a directed
// rounding mode (under round-down a float overflow stops at FLT_MAX instead of
// infinity, so even the "an infinite sum decides nothing" rule would miss it).
// Every core entry point that computes distances therefore holds a
// FloatEnvGuard for its duration, and so does every worker thread it starts.
// The guard is x86-64 specific and lives here alone, apart from the algorithm.
//
// Only the SSE control register is set. Every floating-point operation of the
// core runs in SSE or wider vector registers: it has no long double and its
// objects hold no x87 instruction, so the x87 control word (which fesetround
// also changes) cannot change a result and is left as the caller had it.
#pragma once

#include <xmmintrin.h>

namespace lumetra {

/// Sets the SSE control register to the IEEE default (round-to-nearest, no
/// flush-to-zero, no denormals-are-zero, every exception masked) for the
/// guard's lifetime and gives the caller back its control bits on every exit,
/// exceptions included. Masking matters too: a caller that unmasked the
/// overflow or invalid exception would otherwise get SIGFPE from the float
/// pass, whose infinite sums are an expected outcome. The status flags behave
/// as after any floating-point code: the caller's stay set, and those raised
/// inside are added to them (a set flag never traps by itself, only an
/// operation that raises an unmasked exception does).
///
/// Reading the register is cheap and writing it is not, so a caller already
/// in the default mode pays one read and nothing else; only a caller in
/// another mode pays the two writes (and one more read). Nested guards (a
/// public entry calling another) find the default and cost one read.
class FloatEnvGuard {
public:
    FloatEnvGuard() noexcept : saved_(_mm_getcsr()) {
        const unsigned wanted = kDefault | (saved_ & kFlags);
        changed_ = wanted != saved_;
        if (changed_) _mm_setcsr(wanted);
        // The compiler does not model the register: keep every load and store
        // of the guarded code after the write (and, below, before the restore).
        asm volatile("" ::: "memory");
    }
    ~FloatEnvGuard() {
        asm volatile("" ::: "memory");
        if (changed_) _mm_setcsr(saved_ | (_mm_getcsr() & kFlags));
    }
    FloatEnvGuard(const FloatEnvGuard&) = delete;
    FloatEnvGuard& operator=(const FloatEnvGuard&) = delete;

    /// The control bits the guard sets: all six exceptions masked (bits
    /// 7..12), round-to-nearest (bits 13..14 zero), FTZ (bit 15) and DAZ
    /// (bit 6) clear. The status flags are bits 0..5.
    static constexpr unsigned kDefault = 0x1F80u;
    static constexpr unsigned kFlags = 0x3Fu;

private:
    unsigned saved_;  ///< the caller's whole register
    bool changed_;    ///< the constructor wrote the register, so the destructor restores it
};

}  // namespace lumetra
