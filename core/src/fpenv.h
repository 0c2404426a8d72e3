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
/// guard's lifetime and restores the caller's value on every exit, exceptions
/// included. Masking matters too: a caller that unmasked the overflow or
/// invalid exception would otherwise get SIGFPE from the float pass, whose
/// infinite sums are an expected outcome. The status flags raised inside are
/// dropped with the rest (the caller gets back exactly its own register):
/// they describe the core's internal float pass, not the results it returns.
///
/// Reading the register is cheap and writing it is not, so it is written only
/// when it differs: a caller in the default mode pays two reads. Nested guards
/// (a public entry calling another) cost the same.
class FloatEnvGuard {
public:
    FloatEnvGuard() noexcept : saved_(_mm_getcsr()) {
        // The caller's sticky status flags (bits 0..5) are kept, so that a
        // caller already in the default mode needs no write.
        const unsigned wanted = kDefault | (saved_ & kFlags);
        if (wanted != saved_) _mm_setcsr(wanted);
        // The compiler does not model the register: keep every load and store
        // of the guarded code after the write (and, below, before the restore).
        asm volatile("" ::: "memory");
    }
    ~FloatEnvGuard() {
        asm volatile("" ::: "memory");
        if (_mm_getcsr() != saved_) _mm_setcsr(saved_);
    }
    FloatEnvGuard(const FloatEnvGuard&) = delete;
    FloatEnvGuard& operator=(const FloatEnvGuard&) = delete;

    /// The control bits the guard sets: all six exceptions masked (bits
    /// 7..12), round-to-nearest (bits 13..14 zero), FTZ (bit 15) and DAZ
    /// (bit 6) clear. The status flags are bits 0..5.
    static constexpr unsigned kDefault = 0x1F80u;
    static constexpr unsigned kFlags = 0x3Fu;

private:
    unsigned saved_;  ///< the caller's whole register, restored on exit
};

}  // namespace lumetra
