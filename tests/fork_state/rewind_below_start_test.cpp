// A listing rewind never lies below the block the scan starts at. A first
// fork (L 105, top 130) is cleared by the rescan; its branch pays a deposit
// at 107, which the exchange lists, final by 157. A second fork (L 128, top
// 157) overlaps the first: the listing rewinds a cursor either took away to
// 105, so the text names a block at or below 106, a rescan from it is taken
// and one from 129 is refused. Once the second fork has cleared, a rescan
// from 129 (scan start 109) is taken; the cursor at 157 must then rewind
// to 105, below where the scan starts, so the listing is refused, naming
// the rescan that lets it answer. After that rescan, the same cursor
// rewinds and the deposit at 107 is listed again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fork_state/fork_fixture.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;

constexpr uint64_t kDeposit = 7'000;

// The block a fork text names to rescan from (0: none).
uint32_t named_rescan_block(const std::string& message) {
  static constexpr std::string_view kFrom = ": rescan from block ";
  const size_t at = message.find(kFrom);
  if (at == std::string::npos) return 0;
  return static_cast<uint32_t>(std::stoul(message.substr(at + kFrom.size())));
}

TEST_F(ForkTest, ARewindBelowTheScansStartIsRefusedWithTheRescanThatListsAgain) {
  const CoinbaseSpec deposit = deposit_block(kDeposit);
  ASSERT_FALSE(HasFailure());

  // The first fork, cleared.
  mine_to(130);
  ASSERT_TRUE(sync_ok().caught_up);
  std::vector<CoinbaseSpec> branch(131 - 105, plain(false));
  branch[107 - 106] = deposit;
  chain->reorg(chain->height() - 105, branch);
  ASSERT_EQ(chain->height(), 131u);
  auto first = w->sync(kLongBudget);
  ASSERT_FALSE(first);
  ASSERT_THAT(first.error().message(), HasSubstr(fork_text(130, 105, 106)));
  auto cleared = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(cleared) << cleared.error().message();
  ASSERT_TRUE(cleared->caught_up);
  ASSERT_EQ(fork(), std::nullopt);
  mine_to(157);
  ASSERT_TRUE(sync_ok().caught_up);
  const Listed booked = list_from(std::nullopt);
  ASSERT_FALSE(booked.reorg);
  ASSERT_EQ(rows_at(booked, 107, kDeposit), 1) << testing::PrintToString(booked.rows);
  ASSERT_TRUE(booked.last_cursor);
  ASSERT_EQ(exchange::DepositCursor::parse(*booked.last_cursor)->height, 157u);

  // The second fork, overlapping it.
  reorganise(128, 158);
  ASSERT_FALSE(HasFatalFailure());
  auto second = w->sync(kLongBudget);
  ASSERT_FALSE(second);
  EXPECT_EQ(fork(), (Fork{128, 157}));
  EXPECT_THAT(second.error().message(), HasSubstr(testsupport::fork_head(157, 128)));
  const uint32_t from = named_rescan_block(second.error().message());
  ASSERT_GT(from, 0u) << second.error().message();
  EXPECT_LE(from, 106u) << second.error().message();
  auto above = w->rescan(129, kLongBudget);
  EXPECT_FALSE(above) << "a rescan from 129 was taken";
  if (!above) {
    EXPECT_EQ(above.error().kind, util::ErrorKind::Refused);
    EXPECT_THAT(above.error().message(), HasSubstr(rescan_refusal(129, 128, from)));
  }
  auto named = w->rescan(from, kLongBudget);
  ASSERT_TRUE(named) << named.error().message();
  ASSERT_TRUE(named->caught_up);
  ASSERT_EQ(fork(), std::nullopt);

  // Later the operator rescans from a higher block.
  auto higher = w->rescan(129, kLongBudget);
  ASSERT_TRUE(higher) << higher.error().message();
  ASSERT_TRUE(higher->caught_up);
  ASSERT_EQ(w->data().sapling->first_block(), 109u);
  auto refused = exchange::list_deposits(*w, *booked.last_cursor, 1, 10);
  ASSERT_FALSE(refused) << "a page rewinds the cursor at 157 to "
                        << (refused->reorg ? refused->reorg->rewind_cursor : std::string("nothing"))
                        << ", below where the scan starts";
  EXPECT_EQ(refused.error().kind, util::ErrorKind::NotSynced);
  EXPECT_EQ(refused.error().message(),
            "not ready to list deposits: the listing must start again from block 105, below block 109 where the scan "
            "starts: rescan from block 106 or lower, then list from this cursor again");

  auto lower = w->rescan(106, kLongBudget);
  ASSERT_TRUE(lower) << lower.error().message();
  ASSERT_TRUE(lower->caught_up);
  const Rewound rewound = rewound_from(booked.last_cursor);
  EXPECT_LE(rewound.height, 105u);
  EXPECT_EQ(rows_at(rewound.again, 107, kDeposit), 1) << testing::PrintToString(rewound.again.rows);
}

// A cursor taken before a reorganisation the wallet followed, whose blocks
// a later rescan given a higher block starts above. The exchange listed up
// to 110; the node replaced every block above 108 (its new block 109 pays
// a deposit) and the wallet followed. Later the operator rescans from 130,
// so the scan starts at 110. The cursor at 110 rewinds to 90, below the
// scan's start: the listing is refused, naming the rescan from 91, never
// rewound to 109, a block of the cursor's chain the node replaced. After
// that rescan the deposit at 109 is listed once.
TEST_F(ForkTest, ACursorFromBeforeAFollowedReorganisationIsNeverRewoundToTheBlockBeforeTheScansStart) {
  const CoinbaseSpec deposit = deposit_block(kDeposit);
  ASSERT_FALSE(HasFailure());

  mine_to(110);
  ASSERT_TRUE(sync_ok().caught_up);
  const Listed listed = list_from(std::nullopt);
  ASSERT_TRUE(listed.last_cursor);
  ASSERT_EQ(exchange::DepositCursor::parse(*listed.last_cursor)->height, 110u);

  reorganise(108, 112, true, deposit);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(fork(), std::nullopt);
  mine_to(135);
  ASSERT_TRUE(sync_ok().caught_up);
  auto higher = w->rescan(130, kLongBudget);
  ASSERT_TRUE(higher) << higher.error().message();
  ASSERT_TRUE(higher->caught_up);
  ASSERT_EQ(w->data().sapling->first_block(), 110u);

  auto refused = exchange::list_deposits(*w, *listed.last_cursor, 1, 10);
  ASSERT_FALSE(refused) << "a page rewinds the cursor at 110 to "
                        << (refused->reorg ? refused->reorg->rewind_cursor : std::string("nothing"));
  EXPECT_EQ(refused.error().kind, util::ErrorKind::NotSynced);
  EXPECT_EQ(refused.error().message(),
            "not ready to list deposits: the listing must start again from block 90, below block 110 where the scan "
            "starts: rescan from block 91 or lower, then list from this cursor again");

  auto lower = w->rescan(91, kLongBudget);
  ASSERT_TRUE(lower) << lower.error().message();
  ASSERT_TRUE(lower->caught_up);
  const Rewound rewound = rewound_from(listed.last_cursor);
  EXPECT_LE(rewound.height, 108u);
  EXPECT_EQ(rows_at(rewound.again, 109, kDeposit), 1) << testing::PrintToString(rewound.again.rows);
}

}  // namespace
