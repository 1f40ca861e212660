// Listing deposits page by page against the loopback test node, across a
// reorganisation of the test chain.
#include <gtest/gtest.h>

#include <set>

#include "exchange/book.hpp"
#include "exchange/deposits.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using synctest::SyncTest;

class ListingTest : public SyncTest {
 protected:
  // Book addresses and the coinbase that pays `n` deposits to them, spread
  // over both pools.
  testnode::CoinbaseSpec paying(uint32_t first, uint32_t n, uint64_t value) {
    testnode::CoinbaseSpec spec;
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t index = book[(first + i) % book.size()];
      if (i % 3 == 2)
        spec.orchard.push_back(synctest::out(*w->keys().orchard_address_at(index), value + i));
      else
        spec.sapling.push_back(synctest::out(w->keys().sapling_address_at(index)->second, value + i));
    }
    return spec;
  }

  // Follows next_cursor (and rewind_cursor) until a page says no more;
  // returns the ids of each pass (a new pass starts at a reorganisation).
  std::vector<std::vector<std::string>> follow(std::optional<std::string>& cursor, size_t limit) {
    std::vector<std::vector<std::string>> passes(1);
    for (int guard = 0; guard < 200; ++guard) {
      auto page = exchange::list_deposits(*w, cursor, 1, limit);
      EXPECT_TRUE(page) << page.error().message();
      if (!page) break;
      if (page->reorg) {
        EXPECT_TRUE(page->deposits.empty());
        EXPECT_EQ(page->next_cursor, cursor);
        cursor = page->reorg->rewind_cursor;
        passes.emplace_back();
        continue;
      }
      EXPECT_LE(page->deposits.size(), limit);
      for (const auto& r : page->deposits) passes.back().push_back(r.id);
      cursor = page->next_cursor;
      if (!page->more) break;
    }
    return passes;
  }

  std::vector<uint64_t> book;
};

uint32_t DepositCursorHeight(const std::optional<std::string>& c) {
  return c ? exchange::DepositCursor::parse(*c)->height : 0;
}

std::set<std::string> current_ids(const wallet::Wallet& w) {
  std::set<std::string> s;
  for (const auto& r : exchange::deposit_rows(w)) s.insert(r.id);
  return s;
}

TEST_F(ListingTest, EveryDepositOnceAcrossPagesAndAReorganisation) {
  chain->mine();
  sync_ok();
  for (int i = 0; i < 12; ++i) {
    auto e = exchange::new_deposit_address(*w, records::AddressKind::Unified, "c" + std::to_string(i));
    ASSERT_TRUE(e) << e.error().message();
    book.push_back(e->index);
  }
  for (uint32_t b = 0; b < 8; ++b) chain->mine(paying(b * 5, 5, 1000 + b));
  sync_ok();
  ASSERT_EQ(current_ids(*w).size(), 40u);

  std::optional<std::string> cursor;
  auto first = follow(cursor, 7);
  ASSERT_EQ(first.size(), 1u);
  const std::set<std::string> seen1(first[0].begin(), first[0].end());
  EXPECT_EQ(seen1.size(), first[0].size()) << "no row twice";
  EXPECT_EQ(seen1, current_ids(*w));

  // Nothing new: the saved cursor gives an empty last page and itself back.
  auto again = exchange::list_deposits(*w, cursor, 1, 7);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->deposits.empty());
  EXPECT_EQ(again->next_cursor, cursor);

  // The top three blocks are replaced by four others with other deposits.
  chain->reorg(3, {paying(100, 4, 7000), paying(104, 4, 7100), paying(108, 4, 7200), paying(112, 4, 7300)});
  sync_ok();
  const uint32_t low = std::min(DepositCursorHeight(cursor), w->data().sapling->tip->height);
  auto second = follow(cursor, 5);
  ASSERT_EQ(second.size(), 2u) << "one reorganisation page";
  EXPECT_TRUE(second[0].empty());
  std::set<std::string> seen2(second[1].begin(), second[1].end());
  EXPECT_EQ(seen2.size(), second[1].size()) << "no row twice after the rewind";

  std::set<std::string> all = seen1;
  all.insert(seen2.begin(), seen2.end());
  for (const auto& id : current_ids(*w)) EXPECT_TRUE(all.contains(id)) << id << " never listed";
  const uint32_t rewind = low > 20 ? low - 20 : 0;
  for (const auto& r : exchange::deposit_rows(*w)) {
    if (seen2.contains(r.id)) {
      EXPECT_GT(r.height, rewind);
    }
  }
}

}  // namespace
