// A final withdrawal and the reorganisations that take its block away.
// Replacing 20 of the scan's blocks leaves block 104 in place: w-1 stays
// final there and nothing is refused. Replacing 21 is deeper than the scan
// follows: the round fails naming the block to rescan from, and until a
// scan from there has passed the old top the wallet answers nothing about
// money. The verdict on w-1 stands until a scan that knows the wallet's
// payments passes block 104 without it (the rescan): then it reads
// "pending" again (or "mined" where the scan finds it), its notes stay
// locked, the operator is told once and the mark stays, until it settles
// anew on the node's chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain_watch/watch_fixture.hpp"

namespace {

using namespace watchtest;
using ::testing::HasSubstr;
using ::testing::Not;

struct DepthRow {
  const char* id;
  uint32_t shared;  // the last block both chains hold
  bool followed;
};

void PrintTo(const DepthRow& r, std::ostream* os) { *os << "sharing up to block " << r.shared; }

const DepthRow kDepthRows[] = {
    {"Shared104_TwentyReplaced", 104, true},
    {"Shared103_TwentyOneReplaced", 103, false},
};

class ReplacedBlock : public VerdictWatch, public ::testing::WithParamInterface<DepthRow> {};

TEST_P(ReplacedBlock, TheVerdictStandsUntilTheRescanPassesItsBlockWithoutIt) {
  const DepthRow row = GetParam();
  final_w1();
  ASSERT_FALSE(HasFatalFailure());
  reorganise(row.shared, 125);
  ASSERT_FALSE(HasFatalFailure());

  auto r = w->sync(kLongBudget);
  if (row.followed) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->caught_up);
    EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(125));
    EXPECT_EQ(line(status()), "mined at 104, final");
    EXPECT_EQ(notice_of(*r), std::nullopt);
    EXPECT_TRUE(w1_notes_spendable().empty());
    EXPECT_EQ(w->balance().sapling, balance_final);
    expect_refusal(*w, std::nullopt);
    // Nothing bounds a rescan: one from above block 104 is taken.
    auto above = w->rescan(120, kLongBudget);
    ASSERT_TRUE(above) << above.error().message();
    EXPECT_EQ(line(status()), "mined at 104, final");
    EXPECT_TRUE(ever_withdrawn(w->data()).empty());
    return;
  }

  ASSERT_FALSE(r);
  const uint32_t l = expect_deep_error(r.error().message(), kFinalTip, row.shared);
  EXPECT_THAT(r.error().message(), Not(HasSubstr(std::string(kUnsettledNotice))));
  EXPECT_EQ(standing_fork(stored()), std::pair(l, kFinalTip));
  // The refused scan passed nothing: the verdict stands, its notes spent.
  EXPECT_EQ(line(status()), "mined at 104, final");
  EXPECT_TRUE(withdrawn_txids(stored()).empty());
  EXPECT_TRUE(w1_notes_spendable().empty());
  // Nothing about money is answered, and nothing is paid.
  expect_refusal(*w, deep_error(kFinalTip, l));
  const size_t sent_before = sent_raw().size();
  auto refused = withdraw("w-4", {{receiver_sapling(0), 5'000, std::nullopt}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, util::ErrorKind::NotSynced);
  EXPECT_THAT(refused.error().message(), HasSubstr(deep_error(kFinalTip, l)));
  EXPECT_EQ(sent_raw().size(), sent_before);
  EXPECT_FALSE(stored().exchange.sends.contains("w-4"));

  // The next round says the same.
  auto again = w->sync(kLongBudget);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr(deep_error(kFinalTip, l)));
  EXPECT_EQ(line(status()), "mined at 104, final");

  // A rescan from above the block after L is refused, with nothing
  // changed; from that block it is taken.
  const records::WalletData before = stored();
  auto high = w->rescan(l + 2, kLongBudget);
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().kind, util::ErrorKind::Refused);
  EXPECT_THAT(high.error().message(), HasSubstr(rescan_refusal(l + 2, l)));
  EXPECT_EQ(stored(), before);

  // Its scan passes block 104 of the node's chain without w-1: the verdict
  // is unsettled and the operator told; it passes the old top 124 too, so
  // the fork is over and kept for the listing.
  auto taken = w->rescan(l + 1, kLongBudget);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->caught_up);
  EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(125));
  EXPECT_EQ(notice_of(*taken), w1_notice());
  const exchange::WithdrawalStatus s = status();
  EXPECT_EQ(s.status, "pending");
  EXPECT_FALSE(s.final);
  EXPECT_EQ(s.height, std::nullopt);
  EXPECT_EQ(s.confirmations, 0u);
  EXPECT_EQ(s.request_id, "w-1");
  expect_refusal(*w, std::nullopt);
  const records::WalletData after = stored();
  EXPECT_EQ(standing_fork(after), std::nullopt);
  EXPECT_EQ(past_forks(after), (std::vector<std::pair<uint32_t, uint32_t>>{{l, kFinalTip}}));
  EXPECT_EQ(withdrawn_txids(after), std::vector<std::string>{txid});
  EXPECT_EQ(ever_withdrawn(after), std::vector<std::string>{txid});
  const records::SendRecord& w1 = after.exchange.sends.at("w-1");
  EXPECT_EQ(w1.final_height, 0u);
  EXPECT_EQ(w1.withdrawn_height, kMinedAt);
  EXPECT_EQ(w1.spent_nullifiers, spent);

  // On the new chain w-1 is not mined: its notes (of blocks 1 and 2, seen
  // from a scan from block 1) are unspent there, and still locked; it reads
  // "pending", not given up, and is not told of again.
  auto whole = w->rescan(1, kLongBudget);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(notice_of(*whole), std::nullopt);
  EXPECT_EQ(line(status()), "pending");
  const auto [unspent_ids, unspent_sum] = unspent_notes();
  for (const auto& n : spent) EXPECT_TRUE(unspent_ids.contains(n)) << n;
  EXPECT_TRUE(w1_notes_spendable().empty());
  const uint64_t locked = value_spent_by_w1();
  ASSERT_GT(locked, 0u);
  EXPECT_EQ(w->balance().sapling, unspent_sum - locked);

  // A withdrawal that the unlocked notes cannot pay, but with w-1's notes
  // could, is refused and sends nothing; a smaller one spends none of them.
  uint64_t free_sum = 0;
  for (const auto& n : w->spendable_sapling_notes()) free_sum += n.value;
  ASSERT_EQ(free_sum, unspent_sum - locked);
  const size_t sent_then = sent_raw().size();
  auto big = withdraw("w-2", {{receiver_sapling(0), free_sum - 9'000, std::nullopt}});
  EXPECT_FALSE(big) << "paid from w-1's notes";
  EXPECT_EQ(sent_raw().size(), sent_then);
  auto small = withdraw("w-3", {{receiver_sapling(0), 5'000, std::nullopt}});
  ASSERT_TRUE(small) << outcome(small);
  for (const auto& p : w->data().pending) {
    if (p.txid != small->txid) continue;
    for (const auto& n : p.nullifiers) EXPECT_FALSE(is_spent_by_w1(n)) << "w-3 spends a note of w-1";
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, ReplacedBlock, ::testing::ValuesIn(kDepthRows),
                         [](const auto& info) { return std::string(info.param.id); });

// The rescan a deeper reorganisation names passes block 104 of the new
// chain. w-1 mined there again keeps its verdict, nothing told; mined
// higher it is unsettled and mined there, final once 21 deep; never mined
// again it reads "pending" until the chain has passed its expiry and the
// window, and is given up then, its notes free again. The mark that its
// verdict was unsettled stays for the operator.
struct AfterRow {
  const char* id;
  std::optional<uint32_t> mined_again;
};

void PrintTo(const AfterRow& r, std::ostream* os) {
  *os << (r.mined_again ? "mined again at " + std::to_string(*r.mined_again) : std::string("never mined again"));
}

const AfterRow kAfterRows[] = {
    {"MinedAgainAt104", 104},
    {"MinedAgainAt110", 110},
    {"NeverMinedAgain", std::nullopt},
};

class AfterTheRescan : public VerdictWatch, public ::testing::WithParamInterface<AfterRow> {};

TEST_P(AfterTheRescan, TheVerdictIsSettledAnewOnTheNewChain) {
  const AfterRow row = GetParam();
  final_w1();
  ASSERT_FALSE(HasFatalFailure());
  reorganise(103, 125, row.mined_again);
  ASSERT_FALSE(HasFatalFailure());
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  expect_deep_error(r.error().message(), kFinalTip, 103);
  EXPECT_EQ(line(status()), "mined at 104, final");

  auto taken = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->caught_up);
  expect_refusal(*w, std::nullopt);
  // It was never given up: finding it mined raises no alarm.
  EXPECT_EQ(taken->mined_after_expired, std::nullopt);

  if (row.mined_again == kMinedAt) {
    EXPECT_EQ(notice_of(*taken), std::nullopt);
    EXPECT_EQ(line(status()), "mined at 104, final");
    EXPECT_TRUE(ever_withdrawn(w->data()).empty());
    EXPECT_EQ(w->data().exchange.sends.at("w-1").final_height, kMinedAt);
    EXPECT_TRUE(w1_notes_spendable().empty());
    return;
  }
  EXPECT_EQ(notice_of(*taken), w1_notice());
  EXPECT_EQ(ever_withdrawn(w->data()), std::vector<std::string>{txid});

  if (row.mined_again) {
    const uint32_t at = *row.mined_again;
    ASSERT_GT(at + kDepth, 125u);
    EXPECT_EQ(line(status()), "mined at " + std::to_string(at));
    EXPECT_EQ(withdrawn_txids(w->data()), std::vector<std::string>{txid});
    mine_to(at + kDepth - 1);
    ASSERT_TRUE(sync_ok().caught_up);
    EXPECT_EQ(line(status()), "mined at " + std::to_string(at));
    mine_to(at + kDepth);
    auto settled = w->sync(kLongBudget);
    ASSERT_TRUE(settled) << settled.error().message();
    EXPECT_EQ(notice_of(*settled), std::nullopt);
    EXPECT_EQ(line(status()), "mined at " + std::to_string(at) + ", final");
    EXPECT_TRUE(withdrawn_txids(w->data()).empty());
    EXPECT_EQ(ever_withdrawn(w->data()), std::vector<std::string>{txid});
    EXPECT_EQ(w->data().exchange.sends.at("w-1").final_height, at);
    EXPECT_TRUE(w1_notes_spendable().empty());
    EXPECT_TRUE(w->take_unmade_payments().empty());
    return;
  }

  // Not mined: pending up to the block before its expiry and the window,
  // given up at it.
  ASSERT_LE(125u, expiry + kDepth - 1);
  mine_to(expiry + kDepth - 1);
  ASSERT_TRUE(sync_ok().caught_up);
  EXPECT_EQ(line(status()), "pending");
  EXPECT_TRUE(w1_notes_spendable().empty());
  mine_to(expiry + kDepth);
  ASSERT_TRUE(sync_ok().caught_up);
  EXPECT_EQ(line(status()), "expired");
  EXPECT_TRUE(withdrawn_txids(w->data()).empty());
  EXPECT_EQ(ever_withdrawn(w->data()), std::vector<std::string>{txid});
  const auto unmade = w->take_unmade_payments();
  ASSERT_EQ(unmade.size(), 1u);
  EXPECT_EQ(unmade[0].txid, txid);
  EXPECT_THAT(unmade[0].reason, HasSubstr("after the block it had been final in (104) was replaced"));
  // Given up, w-1 can no longer be mined: its notes are free.
  EXPECT_EQ(w1_notes_spendable().size(), spent.size());
}

INSTANTIATE_TEST_SUITE_P(NewChain, AfterTheRescan, ::testing::ValuesIn(kAfterRows),
                         [](const auto& info) { return std::string(info.param.id); });

// While the deeper reorganisation stands (the scan from the block after the
// shared one has not yet passed the highest block stored before it, 170),
// nothing is answered about money and nothing is given up, even past w-1's
// expiry and the window; at 170 it clears and w-1 is given up.
TEST_F(VerdictWatch, NothingIsGivenUpUntilTheScanPassesTheOldTop) {
  final_w1(170);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_LE(expiry + kDepth, 165u);
  reorganise(103, 165);
  ASSERT_FALSE(HasFatalFailure());
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  const uint32_t l = expect_deep_error(r.error().message(), 170, 103);

  auto taken = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->caught_up);
  EXPECT_EQ(notice_of(*taken), w1_notice());
  EXPECT_EQ(line(status()), "pending");
  const uint32_t start = wallet::scan_start(w->data());
  EXPECT_LE(start, l + 1);
  expect_refusal(*w, recovery_text(170, l, start, 165) +
                         "; the node is at block 165: wait for its chain to pass block 170");
  mine_to(169);
  ASSERT_TRUE(sync_ok().caught_up);
  EXPECT_EQ(line(status()), "pending");
  EXPECT_EQ(withdrawn_txids(w->data()), std::vector<std::string>{txid});
  EXPECT_TRUE(w1_notes_spendable().empty());
  EXPECT_EQ(standing_fork(w->data()), std::pair(l, 170u));
  expect_refusal(*w, recovery_text(170, l, start, 169));

  mine_to(170);
  ASSERT_TRUE(sync_ok().caught_up);
  EXPECT_EQ(line(status()), "expired");
  EXPECT_TRUE(withdrawn_txids(w->data()).empty());
  EXPECT_EQ(standing_fork(w->data()), std::nullopt);
  expect_refusal(*w, std::nullopt);
}

// A rescan between w-1's verdict and the deeper reorganisation starts the
// scan's blocks afresh (from the wallet's start, or from 20 below block
// 125): the round after the reorganisation still names L from the blocks
// the old scans passed, and the verdict stands. The rescan without a block
// it advises starts at L + 1 at the latest (the birthday stays), passes
// block 104 without w-1 and unsettles it.
struct RescanRow {
  const char* id;
  std::optional<uint32_t> given;
  uint32_t recovery_start;  // where the rescan without a block starts
};

void PrintTo(const RescanRow& r, std::ostream* os) {
  *os << (r.given ? "rescan from block " + std::to_string(*r.given) : std::string("rescan without a block"));
}

const RescanRow kRescanRows[] = {{"WithoutABlock", std::nullopt, 1}, {"FromBlock125", 125, 104}};

class RescanFirst : public VerdictWatch, public ::testing::WithParamInterface<RescanRow> {};

TEST_P(RescanFirst, TheForkIsFoundAfterARescanAndTheRescanItNamesUnsettlesTheVerdict) {
  const RescanRow row = GetParam();
  final_w1();
  ASSERT_FALSE(HasFatalFailure());
  mine_to(125);
  auto again = w->rescan(row.given, kLongBudget);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(again->caught_up);
  ASSERT_EQ(line(status()), "mined at 104, final");
  const uint32_t birthday = w->data().sapling->birthday;

  reorganise(103, 126);
  ASSERT_FALSE(HasFatalFailure());
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  const uint32_t l = expect_deep_error(r.error().message(), 125, 103);
  EXPECT_THAT(r.error().message(), Not(HasSubstr(std::string(kUnsettledNotice))));
  EXPECT_EQ(line(status()), "mined at 104, final");
  EXPECT_TRUE(w1_notes_spendable().empty());
  expect_refusal(*w, deep_error(125, l));

  auto taken = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->caught_up);
  EXPECT_EQ(wallet::scan_start(w->data()), row.recovery_start);
  EXPECT_EQ(w->data().sapling->birthday, birthday);
  EXPECT_EQ(notice_of(*taken), w1_notice());
  EXPECT_EQ(line(status()), "pending");
  EXPECT_TRUE(w1_notes_spendable().empty());
  expect_refusal(*w, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Rescans, RescanFirst, ::testing::ValuesIn(kRescanRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
