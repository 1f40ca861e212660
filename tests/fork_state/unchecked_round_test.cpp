// A round whose check of the chain it read is not answered keeps nothing of
// what it read. The wallet is synced to 110 and the exchange has listed up
// to there. With the node at 125, a round scans 111..124, and then the node
// will not answer the hash of block 124 when the round checks its chain:
// the wallet stays at 110, and the exchange's cursor with it. The node then
// replaces every block above 103 by a branch whose block 104 pays a
// deposit, and the reset the server's `rescan` makes comes before any good
// round: after the rescan's rounds, the cursor the exchange holds rewinds
// below 104 and the deposit is listed exactly once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fork_state/fork_fixture.hpp"
#include "support/refused_hashes.hpp"

namespace {

using namespace forktest;

constexpr uint64_t kDeposit = 7'000;

TEST_F(ForkTest, ARoundWhoseCheckFailedKeepsNothingSoADepositOfTheNextChainIsListedOnce) {
  const CoinbaseSpec deposit = deposit_block(kDeposit);
  ASSERT_FALSE(HasFailure());

  mine_to(110);
  ASSERT_TRUE(sync_ok().caught_up);
  mine_to(125);
  testsupport::refuse_hashes(node, chain, [](uint32_t h) { return h == 124; });
  auto unchecked = round_to(124);
  ASSERT_FALSE(unchecked) << "the round's check asked nothing of block 124";
  EXPECT_EQ(unchecked.error().message(), testsupport::unchecked_round(124));
  EXPECT_EQ(w->data().sapling->tip->height, 110u);
  EXPECT_EQ(stored().sapling->tip->height, 110u);

  // The exchange lists as far as the wallet answers.
  const Listed listed = list_from(std::nullopt);
  ASSERT_FALSE(listed.reorg);
  ASSERT_TRUE(listed.last_cursor);
  const auto cursor = exchange::DepositCursor::parse(*listed.last_cursor);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->height, 110u);

  reorganise(103, 125, true, deposit);
  ASSERT_FALSE(HasFatalFailure());
  auto reset = w->reset_scan(std::nullopt, chain->height());
  ASSERT_TRUE(reset) << reset.error().message();
  ASSERT_LE(*reset, 104u);
  auto rounds = w->sync(kLongBudget);
  ASSERT_TRUE(rounds) << rounds.error().message();
  EXPECT_TRUE(rounds->caught_up);
  // The wallet kept nothing above 110: the branch replaced 7 of its blocks.
  EXPECT_EQ(fork(), std::nullopt);

  const Rewound rewound = rewound_from(listed.last_cursor);
  EXPECT_LT(rewound.height, 104u);
  EXPECT_EQ(rows_at(rewound.again, 104, kDeposit), 1) << testing::PrintToString(rewound.again.rows);
}

}  // namespace
