// The wallet has read the chain up to 124, w-1 final at 104, and follows
// a reorganisation from block 116 on to a branch ending at 118 (or, the
// other side, at 124). Its top stays 124 either way. A deeper fork then
// comes that shares only the blocks up to 103 (21 below 124) with every
// chain the wallet read, and pays a deposit at 104: it is found with L =
// 103 and top 124, a rescan from 125 is refused naming block 104, it
// stands while the recovery scan is short of 124 (past 118), also in the
// file opened again, and a listing cursor the exchange took at 124 rewinds
// to 103 or lower once the wallet answers again, so the deposit at 104 is
// listed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fork_state/fork_fixture.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;

constexpr uint64_t kDeposit = 7'000;

struct FollowedRow {
  const char* id;
  uint32_t followed_tip;  // the branch from 116 on ends here
};

void PrintTo(const FollowedRow& r, std::ostream* os) { *os << "a followed branch from 116 to " << r.followed_tip; }

const FollowedRow kFollowedRows[] = {{"ShorterBranch", 118}, {"BranchAsLong", 124}};

class TwoHighestBlocks : public ForkTest, public ::testing::WithParamInterface<FollowedRow> {};

TEST_P(TwoHighestBlocks, ADeeperForkIsJudgedAgainstTheHighestBlockEverRead) {
  const FollowedRow row = GetParam();
  auto entry = exchange::new_deposit_address(*w, records::AddressKind::Unified, "customer");
  ASSERT_TRUE(entry) << entry.error().message();
  CoinbaseSpec deposit = plain(false);
  deposit.sapling = {out(w->keys().sapling_address_at(entry->index)->second, kDeposit)};

  const Made w1 = final_at_104();
  ASSERT_FALSE(HasFailure());
  const Listed first = list_from(std::nullopt);
  ASSERT_TRUE(first.last_cursor);
  ASSERT_EQ(exchange::DepositCursor::parse(*first.last_cursor)->height, 124u);

  reorganise(115, row.followed_tip);
  ASSERT_FALSE(HasFatalFailure());
  auto followed = w->sync(kLongBudget);
  ASSERT_TRUE(followed) << followed.error().message();
  ASSERT_TRUE(followed->caught_up);
  ASSERT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(row.followed_tip));
  EXPECT_EQ(answer(w1), "mined at 104, final");

  reorganise(103, 121, true, deposit);
  ASSERT_FALSE(HasFatalFailure());
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(fork_text(124, 103, 104)));
  EXPECT_EQ(fork(), (Fork{103, 124}));
  EXPECT_EQ(answer(w1), "refused");

  // The recovery scan reaches 121, past 118 and short of 124: the fork
  // stands, and still when the branch is at 123.
  auto recovering = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(recovering) << recovering.error().message();
  ASSERT_EQ(w->data().sapling->tip->height, 121u);
  EXPECT_EQ(fork(), (Fork{103, 124}));
  EXPECT_THAT(refusal_text(), HasSubstr("NotSynced: "));
  EXPECT_THAT(refusal_text(), HasSubstr("the wallet answers again once it has passed block 124"));
  // Opened again, as by the next command, it still knows the recovery is
  // under way: it does not ask for another rescan.
  reopen();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_THAT(refusal_text(), HasSubstr("the wallet answers again once it has passed block 124"));
  mine_to(123);
  auto short_of_top = w->sync(kLongBudget);
  ASSERT_TRUE(short_of_top) << short_of_top.error().message();
  EXPECT_EQ(fork(), (Fork{103, 124}));
  EXPECT_EQ(answer(w1), "refused");

  // With the node at 124, a rescan from 125 is refused, nothing changed.
  mine_to(124);
  const records::WalletData before = stored();
  auto high = w->rescan(125, kLongBudget);
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().kind, util::ErrorKind::Refused);
  EXPECT_THAT(high.error().message(), HasSubstr(rescan_refusal(125, 103, 104)));
  EXPECT_EQ(stored(), before);

  // The scan passes 124: the fork clears; the branch never mined w-1.
  auto over = w->sync(kLongBudget);
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_TRUE(over->caught_up);
  EXPECT_EQ(fork(), std::nullopt);
  EXPECT_EQ(answer(w1), "pending");

  const Listed noticed = list_from(first.last_cursor);
  ASSERT_TRUE(noticed.reorg) << "no rewind for the cursor at 124";
  EXPECT_EQ(noticed.reorg->cursor_height, 124u);
  const auto rewind = exchange::DepositCursor::parse(noticed.reorg->rewind_cursor);
  ASSERT_TRUE(rewind) << noticed.reorg->rewind_cursor;
  EXPECT_LE(rewind->height, 103u);
  EXPECT_EQ(rewind->block_hash, chain->block_hash(rewind->height));
  const Listed again = list_from(noticed.reorg->rewind_cursor);
  EXPECT_FALSE(again.reorg);
  EXPECT_EQ(std::count(again.rows.begin(), again.rows.end(), std::pair<uint32_t, uint64_t>(104, kDeposit)), 1)
      << testing::PrintToString(again.rows);
}

INSTANTIATE_TEST_SUITE_P(Branches, TwoHighestBlocks, ::testing::ValuesIn(kFollowedRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
