// A final withdrawal keeps the block its verdict rests on. Replacing 20 of
// the scan's blocks leaves block 104 in place: w-1 stays final there. Replacing
// 21 takes block 104 away deeper than the scan follows: the verdict is
// withdrawn, w-1 reads "pending" and not final, the notes it spent stay
// locked, the round's error carries the notice and names the block to
// rescan from, and a rescan from above that block is refused.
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

TEST_P(ReplacedBlock, TheVerdictStandsOnItsBlockAndIsWithdrawnWhenTheBlockGoes) {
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
    // Nothing bounds a rescan: one from above block 104 is taken.
    auto above = w->rescan(120, kLongBudget);
    ASSERT_TRUE(above) << above.error().message();
    EXPECT_EQ(line(status()), "mined at 104, final");
    return;
  }

  ASSERT_FALSE(r);
  const uint32_t l = expect_deep_error(r.error().message(), kFinalTip, row.shared);
  EXPECT_THAT(r.error().message(), HasSubstr(w1_notice()));
  const exchange::WithdrawalStatus s = status();
  EXPECT_EQ(s.status, "pending");
  EXPECT_FALSE(s.final);
  EXPECT_EQ(s.height, std::nullopt);
  EXPECT_EQ(s.confirmations, 0u);
  EXPECT_EQ(s.request_id, "w-1");
  EXPECT_TRUE(w1_notes_spendable().empty());
  // Read from the file too, as the next process does.
  EXPECT_EQ(withdrawn_txids(stored()), std::vector<std::string>{txid});

  // The next round says where to rescan from; the notice was given.
  auto again = w->sync(kLongBudget);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr(deep_error(kFinalTip, l)));
  EXPECT_THAT(again.error().message(), Not(HasSubstr(std::string(kWithdrawnNotice))));
  EXPECT_EQ(status().status, "pending");

  // A rescan from above the block after L is refused, with nothing
  // changed; from that block it is taken.
  const records::WalletData before = stored();
  auto high = w->rescan(l + 2, kLongBudget);
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().kind, util::ErrorKind::Refused);
  EXPECT_THAT(high.error().message(),
              HasSubstr("cannot rescan from block " + std::to_string(l + 2) +
                        ": the node's chain parted from the wallet's above block " + std::to_string(l) +
                        ", deeper than the wallet follows; rescan from block " + std::to_string(l + 1) +
                        " or lower"));
  EXPECT_EQ(stored(), before);

  auto taken = w->rescan(l + 1, kLongBudget);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->caught_up);
  EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(125));

  EXPECT_EQ(line(status()), "pending");

  // On the new chain w-1 is not mined: its notes (of blocks 1 and 2, seen
  // from a scan from block 1) are unspent there, and still locked; it reads
  // "pending", not given up.
  auto whole = w->rescan(1, kLongBudget);
  ASSERT_TRUE(whole) << whole.error().message();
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
  const size_t sent_before = sent_raw().size();
  auto big = withdraw("w-2", {{receiver_sapling(0), free_sum - 9'000, std::nullopt}});
  EXPECT_FALSE(big) << "paid from w-1's notes";
  EXPECT_EQ(sent_raw().size(), sent_before);
  auto small = withdraw("w-3", {{receiver_sapling(0), 5'000, std::nullopt}});
  ASSERT_TRUE(small) << outcome(small);
  for (const auto& p : w->data().pending) {
    if (p.txid != small->txid) continue;
    for (const auto& n : p.nullifiers) EXPECT_FALSE(is_spent_by_w1(n)) << "w-3 spends a note of w-1";
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, ReplacedBlock, ::testing::ValuesIn(kDepthRows),
                         [](const auto& info) { return std::string(info.param.id); });

// After the rescan from the block after the shared one: w-1 mined again on
// the new chain is final there, at the same height on another block or
// higher; never mined again, it reads "pending" until the chain has passed
// its expiry and the window, and is given up then, its notes free again.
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

TEST_P(AfterTheRescan, TheWithdrawnVerdictIsSettledAnewOnTheNewChain) {
  const AfterRow row = GetParam();
  final_w1();
  ASSERT_FALSE(HasFatalFailure());
  reorganise(103, 125, row.mined_again);
  ASSERT_FALSE(HasFatalFailure());
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(w1_notice()));
  EXPECT_EQ(line(status()), "pending");

  auto taken = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(notice_of(*taken), std::nullopt);
  // It was never given up: finding it mined raises no alarm.
  EXPECT_EQ(taken->mined_after_expired, std::nullopt);

  if (row.mined_again) {
    const uint32_t at = *row.mined_again;
    const bool final_now = at + kDepth <= 125;
    EXPECT_EQ(line(status()), "mined at " + std::to_string(at) + (final_now ? ", final" : ""));
    EXPECT_EQ(withdrawn_txids(w->data()).empty(), final_now);
    mine_to(at + kDepth);
    ASSERT_TRUE(sync_ok().caught_up);
    EXPECT_EQ(line(status()), "mined at " + std::to_string(at) + ", final");
    EXPECT_TRUE(withdrawn_txids(w->data()).empty());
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
  // Given up, w-1 can no longer be mined: its notes are free.
  EXPECT_EQ(w1_notes_spendable().size(), spent.size());
}

INSTANTIATE_TEST_SUITE_P(NewChain, AfterTheRescan, ::testing::ValuesIn(kAfterRows),
                         [](const auto& info) { return std::string(info.param.id); });

// While the deeper reorganisation stands (the scan from the block after the
// shared one has not yet passed the highest block stored before it, 170),
// nothing is given up, even past w-1's expiry and the window; at 170 it
// clears and w-1 is given up.
TEST_F(VerdictWatch, NothingIsGivenUpUntilTheScanPassesTheOldTop) {
  final_w1(170);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_LE(expiry + kDepth, 165u);
  reorganise(103, 165);
  ASSERT_FALSE(HasFatalFailure());
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  expect_deep_error(r.error().message(), 170, 103);
  EXPECT_THAT(r.error().message(), HasSubstr(w1_notice()));

  auto taken = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->caught_up);
  EXPECT_EQ(line(status()), "pending");
  mine_to(169);
  ASSERT_TRUE(sync_ok().caught_up);
  EXPECT_EQ(line(status()), "pending");
  EXPECT_EQ(withdrawn_txids(w->data()), std::vector<std::string>{txid});
  EXPECT_TRUE(w1_notes_spendable().empty());

  mine_to(170);
  ASSERT_TRUE(sync_ok().caught_up);
  EXPECT_EQ(line(status()), "expired");
  EXPECT_TRUE(withdrawn_txids(w->data()).empty());
}

// A rescan before the deeper reorganisation starts the scan's blocks
// afresh (from the start, or from 20 below block 125); the verdict on w-1
// is withdrawn all the same.
struct RescanRow {
  const char* id;
  std::optional<uint32_t> given;
};

void PrintTo(const RescanRow& r, std::ostream* os) {
  *os << (r.given ? "rescan from block " + std::to_string(*r.given) : std::string("rescan without a block"));
}

const RescanRow kRescanRows[] = {{"WithoutABlock", std::nullopt}, {"FromBlock125", 125}};

class RescanFirst : public VerdictWatch, public ::testing::WithParamInterface<RescanRow> {};

TEST_P(RescanFirst, TheVerdictIsWithdrawnAfterARescan) {
  final_w1();
  ASSERT_FALSE(HasFatalFailure());
  mine_to(125);
  auto again = w->rescan(GetParam().given, kLongBudget);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(again->caught_up);
  ASSERT_EQ(line(status()), "mined at 104, final");

  reorganise(103, 126);
  ASSERT_FALSE(HasFatalFailure());
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(w1_notice()));
  expect_deep_error(r.error().message(), 125, 103);
  EXPECT_EQ(line(status()), "pending");
  EXPECT_TRUE(w1_notes_spendable().empty());
}

INSTANTIATE_TEST_SUITE_P(Rescans, RescanFirst, ::testing::ValuesIn(kRescanRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
