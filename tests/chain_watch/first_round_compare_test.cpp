// A reorganisation between a reset of the scan and the round after it. The
// wallet scanned to 130; the reset starts its scan at 111 (20 below block
// 131) with nothing of the old scan left to compare with the node, and the
// chain is replaced above a shared block before the first round. That
// round compares the blocks the old scans passed with the node's: sharing
// 110 (20 below 130) is a reorganisation the wallet follows, and the new
// scan goes on; sharing 109 is deeper: the round fails naming L and the
// block after it to rescan from, a rescan from above it is refused and one
// without a block starts there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain_watch/watch_fixture.hpp"

namespace {

using namespace synctest;
using ::testing::HasSubstr;

struct CompareRow {
  const char* id;
  uint32_t shared;
  bool followed;
};

void PrintTo(const CompareRow& r, std::ostream* os) { *os << "sharing up to block " << r.shared; }

const CompareRow kCompareRows[] = {{"Shared110", 110, true}, {"Shared109", 109, false}};

class FirstRound : public SyncTest, public ::testing::WithParamInterface<CompareRow> {};

TEST_P(FirstRound, TheFirstRoundAfterAResetComparesTheBlocksTheOldScansPassed) {
  const CompareRow row = GetParam();
  chain->mine_n(130);
  ASSERT_TRUE(sync_ok().caught_up);
  auto start = w->reset_scan(131, 130);
  ASSERT_TRUE(start) << start.error().message();
  ASSERT_EQ(*start, 111u);

  chain->reorg(130 - row.shared, std::vector<CoinbaseSpec>(131 - row.shared, CoinbaseSpec{}));
  ASSERT_EQ(chain->height(), 131u);
  auto r = w->sync(kLongBudget);
  if (row.followed) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->caught_up);
    EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(131));
    EXPECT_EQ(wallet::scan_start(w->data()), 111u);
    watchtest::expect_refusal(*w, std::nullopt);
    auto next = w->sync(kLongBudget);
    ASSERT_TRUE(next) << next.error().message();
    return;
  }
  ASSERT_FALSE(r);
  const uint32_t l = watchtest::expect_deep_error(r.error().message(), 130, row.shared);
  auto still = w->sync(kLongBudget);
  ASSERT_FALSE(still);
  EXPECT_THAT(still.error().message(), HasSubstr(watchtest::deep_error(130, l)));
  watchtest::expect_refusal(*w, watchtest::deep_error(130, l));

  const records::WalletData before = read_file(path);
  auto high = w->rescan(l + 2, kLongBudget);
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().kind, util::ErrorKind::Refused);
  EXPECT_EQ(read_file(path), before);

  // Without a block: the birthday 131 would start the scan at 111.
  auto taken = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->caught_up);
  EXPECT_EQ(wallet::scan_start(w->data()), l + 1);
  EXPECT_EQ(w->data().sapling->birthday, 131u);
  watchtest::expect_refusal(*w, std::nullopt);
  auto after = w->sync(kLongBudget);
  ASSERT_TRUE(after) << after.error().message();
}

INSTANTIATE_TEST_SUITE_P(Reorganisations, FirstRound, ::testing::ValuesIn(kCompareRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
