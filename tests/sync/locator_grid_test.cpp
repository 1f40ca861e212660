// The heights the locator keeps below its top: every block within twice the
// reorganisation depth, below that gaps of at most half the distance to the
// top, block 1, and nothing dropped comes back as the top rises.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sync/chain_watch.hpp"

namespace {

using chainsync::locator_heights;
using chainsync::locator_keeps;

TEST(LocatorGrid, HeightsAreTheOnesKeptAndTheirGapsAtMostHalfTheDistance) {
  for (const uint32_t top : {1u, 2u, 40u, 41u, 42u, 100u, 1000u, 4'000'123u}) {
    SCOPED_TRACE(top);
    const std::vector<uint32_t> heights = locator_heights(top, top);
    ASSERT_FALSE(heights.empty());
    EXPECT_EQ(heights.front(), 1u);
    EXPECT_EQ(heights.back(), top);
    EXPECT_TRUE(std::is_sorted(heights.begin(), heights.end()));
    // Each listed height is kept, and every kept one is listed (checked
    // exhaustively where the top is small).
    for (const uint32_t h : heights) EXPECT_TRUE(locator_keeps(h, top)) << h;
    if (top <= 1000)
      for (uint32_t h = 1; h <= top; ++h)
        EXPECT_EQ(locator_keeps(h, top), std::binary_search(heights.begin(), heights.end(), h)) << h;
    for (size_t i = 1; i < heights.size(); ++i) {
      const uint32_t gap = heights[i] - heights[i - 1];
      const uint32_t distance = top - heights[i - 1];
      if (distance <= 40) EXPECT_EQ(gap, 1u) << heights[i];
      else EXPECT_LE(gap, distance / 2 + 1) << heights[i];
    }
    // A chain of millions of blocks keeps a few dozen more than the 41.
    EXPECT_LE(heights.size(), 41u + 2 * 32u);
  }
  // Only heights at or below the one asked.
  const auto low = locator_heights(1000, 500);
  ASSERT_FALSE(low.empty());
  EXPECT_LE(low.back(), 500u);
  EXPECT_TRUE(locator_heights(1000, 0).empty());
}

TEST(LocatorGrid, AHeightDroppedOnceIsNeverKeptAgainAsTheTopRises) {
  for (uint32_t h = 1; h <= 300; ++h) {
    bool dropped = false;
    for (uint32_t top = h; top <= 2000; ++top) {
      const bool kept = locator_keeps(h, top);
      EXPECT_FALSE(dropped && kept) << "block " << h << " kept again at top " << top;
      dropped = dropped || !kept;
    }
  }
}

}  // namespace
