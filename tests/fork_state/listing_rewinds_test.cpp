// The listing's rewinds survive a file the previous release wrote. The
// exchange has listed up to 132 when the node replaces every block above
// 107 by a branch up to 133 whose block 108 pays a deposit. The previous
// release writes the wallet's file while that fork stands, keeping it (L
// 107, top 132), or once the rescan has cleared it. The file it writes,
// opened here (with a round between, or none; the rescan first where the
// fork still stands), still rewinds the cursor at 132 to 107 or lower, and
// the deposit at 108 is listed once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fork_state/fork_fixture.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;

constexpr uint64_t kDeposit = 7'000;

struct BetweenRow {
  const char* id;
  bool round_between;
  bool while_standing;  // written while the fork stands
};

void PrintTo(const BetweenRow& r, std::ostream* os) {
  *os << (r.while_standing ? "written while the fork stands, " : "written once it cleared, ")
      << (r.round_between ? "a round after opening" : "listed right after opening");
}

const BetweenRow kBetweenRows[] = {{"ListedAtOnce", false, false},
                                   {"AfterARound", true, false},
                                   {"WrittenWhileTheForkStands", false, true}};

class ListingRewinds : public ForkTest, public ::testing::WithParamInterface<BetweenRow> {};

TEST_P(ListingRewinds, AFileThePreviousReleaseWroteStillRewindsBelowTheForksSharedBlock) {
  const BetweenRow row = GetParam();
  const CoinbaseSpec deposit = deposit_block(kDeposit);
  ASSERT_FALSE(HasFailure());

  mine_to(132);
  ASSERT_TRUE(sync_ok().caught_up);
  const Listed first = list_from(std::nullopt);
  ASSERT_TRUE(first.last_cursor);
  ASSERT_EQ(exchange::DepositCursor::parse(*first.last_cursor)->height, 132u);

  reorganise(107, 133, true, deposit);
  ASSERT_FALSE(HasFatalFailure());
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(fork_text(132, 107, 108)));
  EXPECT_EQ(fork(), (Fork{107, 132}));

  const auto rescan = [&] {
    auto taken = w->rescan(std::nullopt, kLongBudget);
    ASSERT_TRUE(taken) << taken.error().message();
    ASSERT_TRUE(taken->caught_up);
    ASSERT_EQ(fork(), std::nullopt);
  };
  if (!row.while_standing) {
    rescan();
    ASSERT_FALSE(HasFatalFailure());
  }
  auto previous = testsupport::as_previous_release(w->data());
  ASSERT_TRUE(previous) << "the previous release cannot read the file";
  w->data() = std::move(*previous);
  reopen();
  ASSERT_FALSE(HasFatalFailure());
  if (row.while_standing) {
    EXPECT_EQ(fork(), (Fork{107, 132})) << "the previous release did not keep the fork";
    EXPECT_THAT(refusal_text(), HasSubstr("NotSynced: " + fork_text(132, 107, 108)));
    rescan();
    ASSERT_FALSE(HasFatalFailure());
  }
  if (row.round_between) {
    mine_to(134);
    ASSERT_TRUE(sync_ok().caught_up);
  }

  const Listed noticed = list_from(first.last_cursor);
  ASSERT_TRUE(noticed.reorg) << "no rewind for the cursor at 132";
  EXPECT_EQ(noticed.reorg->cursor_height, 132u);
  const auto rewind = exchange::DepositCursor::parse(noticed.reorg->rewind_cursor);
  ASSERT_TRUE(rewind) << noticed.reorg->rewind_cursor;
  EXPECT_LE(rewind->height, 107u);
  EXPECT_EQ(rewind->block_hash, chain->block_hash(rewind->height));
  const Listed again = list_from(noticed.reorg->rewind_cursor);
  EXPECT_FALSE(again.reorg);
  EXPECT_EQ(std::count(again.rows.begin(), again.rows.end(), std::pair<uint32_t, uint64_t>(108, kDeposit)), 1)
      << testing::PrintToString(again.rows);
}

INSTANTIATE_TEST_SUITE_P(Opened, ListingRewinds, ::testing::ValuesIn(kBetweenRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
