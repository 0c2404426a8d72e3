/*
 * Adds fifty points on a line and expects the three nearest to 10.2, at distances 0.2, 0.8 and
 * 1.2.
 */
#include <gtest/gtest.h>

#include "lumetra/hnsw.h"

TEST(Smoke, AddAndSearchSmallIndex) {
    lumetra::HnswCPU index(4, 20, 1);
    for (int i = 0; i < 50; ++i) index.add({static_cast<float>(i), 0.0f});
    EXPECT_EQ(index.checkInvariants(), "");
    const std::vector<int> got = index.search({10.2f, 0.0f}, 3, 10);
    EXPECT_EQ(got, (std::vector<int>{10, 11, 9}));
}
