// Placement of the index's large arrays: where they start, and that rows of
// a store and lists of a graph sit on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "lumetra/hnsw.h"
#include "lumetra/large_array.h"

namespace {

using lumetra::ArrayVector;

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(LargeArray, StartsOnALineOrOnAHugePage) {
    struct Case {
        size_t bytes;
        uintptr_t align;
    };
    const Case cases[] = {{1, 64}, {64, 64}, {1000, 64}, {lumetra::kLargeArrayBytes - 1, 64},
                          {lumetra::kLargeArrayBytes, 2u << 20}, {lumetra::kLargeArrayBytes + 12345, 2u << 20}};
    for (const Case& c : cases) {
        void* p = lumetra::allocateArray(c.bytes);
        EXPECT_EQ(address(p) % c.align, 0u) << c.bytes;
        // Every byte asked for is usable.
        std::memset(p, 0xab, c.bytes);
        lumetra::releaseArray(p, c.bytes);
    }
}

TEST(LargeArray, VectorsGrowCopyAndCompareAsUsual) {
    ArrayVector<int> v;
    for (int i = 0; i < 3 << 20; ++i) v.push_back(i);
    EXPECT_EQ(address(v.data()) % (2u << 20), 0u);
    const ArrayVector<int> copy = v;
    EXPECT_EQ(copy, v);
    EXPECT_EQ(copy.back(), (3 << 20) - 1);
    ArrayVector<int> moved = std::move(v);
    EXPECT_EQ(moved, copy);
    EXPECT_THROW(lumetra::ArrayAllocator<double>().allocate(static_cast<size_t>(-1) / 4), std::bad_alloc);
}

TEST(LargeArray, RowsOfAMultipleOfSixteenFloatsStartOnCacheLines) {
    // 16 floats are one 64-byte line, so every row starts on one and a
    // scored row touches exactly dim / 16 lines.
    lumetra::HnswCPU index(8, 20, 1);
    std::vector<float> row(32);
    for (int i = 0; i < 50; ++i) {
        for (size_t d = 0; d < row.size(); ++d) row[d] = static_cast<float>(i * 31 + d);
        index.add(row);
    }
    for (int i = 0; i < 50; ++i) EXPECT_EQ(address(index.vector(i)) % 64, 0u) << i;
}

}  // namespace
