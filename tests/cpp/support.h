// Pieces several test binaries share: the plain reference model of the index
// (tests/support/reference.h, also used by the fuzz harness) and the message
// of a refused call.
#pragma once

#include <stdexcept>
#include <string>

#include "reference.h"

namespace lumetra_test {

// What a call refused with std::invalid_argument says.
template <class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no std::invalid_argument>";
}

}  // namespace lumetra_test
