// The element type the store keeps its rows in.
//
// Every stored value is exactly representable as a float32, so the exact
// distance of a stored row is the element-by-element double loop over those
// float32 values whatever the storage type: a row is rounded once, when it
// goes in, and never again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumetra {

/// How a row's values are kept. The numbers are the file format's.
enum class Storage : int32_t {
    FLOAT32 = 0,   ///< as given
    FLOAT16 = 1,   ///< IEEE binary16, rounded to nearest, ties to even
    BFLOAT16 = 2,  ///< the upper half of a float32, rounded to nearest, ties to even
};

/// Bytes of one stored value.
inline size_t elementBytes(Storage s) { return s == Storage::FLOAT32 ? 4 : 2; }

/// The name callers use ("float32", "float16", "bfloat16").
const char* storageName(Storage s);
/// The storage of a name; false for any other text.
bool storageByName(const std::string& name, Storage& out);
/// Whether the value is one of the enumeration's.
inline bool validStorage(int32_t v) { return v >= 0 && v <= 2; }

}  // namespace lumetra
