// Placement of the large arrays (lumetra/large_array.h).
#include "lumetra/large_array.h"

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace lumetra {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kLine = 64;

// aligned_alloc wants a size that is a multiple of the alignment; the
// rounded-up tail is never written, so it never becomes resident.
size_t roundedUp(size_t bytes, size_t align) { return (bytes + align - 1) / align * align; }

}  // namespace

void* allocateArray(size_t bytes) {
    const size_t align = bytes >= kLargeArrayBytes ? kHugePage : kLine;
    if (bytes > static_cast<size_t>(-1) - align) throw std::bad_alloc();
    const size_t size = roundedUp(bytes, align);
    void* p = std::aligned_alloc(align, size);
    if (!p) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: a kernel without transparent huge pages, or one that
    // refuses, leaves ordinary pages, which are just as correct.
    if (align == kHugePage) (void)madvise(p, size, MADV_HUGEPAGE);
#endif
    return p;
}

void releaseArray(void* p, size_t) noexcept { std::free(p); }

}  // namespace lumetra
