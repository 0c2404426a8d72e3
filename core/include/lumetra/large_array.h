// Storage for the index's large flat arrays (the rows, their norms, the link
// store and the node records).
//
// A search touches rows and link lists all over these arrays, one or two
// cache lines per 4 KiB page, so on ordinary pages nearly every row costs a
// TLB miss as well as a cache miss. Arrays of at least kLargeArrayBytes are
// therefore placed on 2 MiB boundaries and offered to the kernel for
// transparent huge pages; smaller ones start on a cache line, so that a row
// whose length is a multiple of 64 bytes spans no more lines than it must.
// Where the kernel has no huge pages the advice is ignored and only the
// alignment remains; nothing else changes.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace lumetra {

/// Arrays at least this large are huge-page aligned and advised.
constexpr size_t kLargeArrayBytes = size_t{4} << 20;

/// `bytes` bytes (> 0) for an array: 2 MiB aligned and advised for huge pages
/// when at least kLargeArrayBytes, else 64-byte aligned. Throws bad_alloc.
void* allocateArray(size_t bytes);
/// Frees what allocateArray(bytes) returned, for the same `bytes`.
void releaseArray(void* p, size_t bytes) noexcept;

/// std::allocator with the placement above; stateless, so vectors using it
/// copy, move and swap as with the default allocator.
template <class T>
struct ArrayAllocator {
    using value_type = T;
    ArrayAllocator() noexcept = default;
    template <class U>
    ArrayAllocator(const ArrayAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocateArray(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { releaseArray(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const ArrayAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const ArrayAllocator<U>&) const noexcept { return false; }
};

/// A vector placed for the walks' random access (see above).
template <class T>
using ArrayVector = std::vector<T, ArrayAllocator<T>>;

}  // namespace lumetra
