// Files as an older release writes them: a final withdrawal keeps no
// block, window, spent coins or raw transaction there. Opened here, the
// final verdict comes back from the scan with what it spent, and a scan
// that passes its block without it unsettles it like any other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "fork_state/fork_fixture.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;

// w-1 spends the 100,000 note whole, final at 104 when the file is written
// at 130: that release kept no hash of block 104 (no note of the wallet
// there, and its stored tips reach 20 blocks down). A deeper
// reorganisation replaces 104 and never mines it again: nothing is
// answered until the rescan; then w-1 reads "pending", its note stays
// locked, and it is given up by the ordinary rule only, at its expiry and
// the window.
TEST_F(ForkTest, AFinalVerdictOfThePreviousReleaseIsCheckedByTheRescan) {
  const Made w1 = pay("w-1", kSapling100k - 10'000);
  ASSERT_EQ(w1.expiry, 144u);
  for (const auto& p : w->data().pending) {
    if (p.txid != w1.txid) continue;
    ASSERT_EQ(p.shielded_change + p.orchard_change, 0u);
  }
  chain->mine(plain());
  ASSERT_EQ(block_of(w1.txid), 104u);
  mine_to(130);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(answer(w1), "mined at 104, final");

  reopen_as_older_release();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(sync_ok().caught_up);
  EXPECT_EQ(answer(w1), "mined at 104, final");

  reorganise(103, 131);
  ASSERT_FALSE(HasFatalFailure());
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(fork_text(130, 103, 104)));
  EXPECT_EQ(answer(w1), "refused");
  EXPECT_THAT(refusal_text(), HasSubstr("NotSynced: " + fork_text(130, 103, 104)));

  expect_unsettled(w->rescan(std::nullopt, kLongBudget), w1, 104);
  ASSERT_FALSE(HasFatalFailure());
  // The free notes (30,000 and 20,000) cannot pay 60,000; w-1's could.
  const size_t sent_before = sent_raw().size();
  auto big = withdraw("w-2", {{receiver_sapling(0), 60'000, std::nullopt}});
  EXPECT_FALSE(big) << "paid from the note of w-1";
  EXPECT_EQ(sent_raw().size(), sent_before);

  expect_given_up_at_window(w1);
}

// A file with a final verdict (w-1, mined at 111) and a given-up one (w-2,
// never mined, given up at 164): opened, w-1 keeps what it spent, taken from
// the scan state, and w-2, whose mark lost the window the scan that gave it
// up covered, reads "pending" and bounds rescans at the window its expiry
// gives until a scan that knows ids from there judges it again; its
// note stays free. After a deeper reorganisation that replaces 111 and
// mines neither, the rescan from that window judges w-2 "expired" again,
// and w-1's note stays locked until w-1 is given up at its expiry and the
// window.
TEST_F(ForkTest, AnOlderReleaseFileKeepsWhatAFinalVerdictSpentAndJudgesAGivenUpOneAgain) {
  // The node forgets w-2 each time the wallet sends it again.
  const Made w2 = pay("w-2");
  ASSERT_TRUE(chain->drop_from_mempool(w2.txid));
  mine_to(110);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_TRUE(chain->drop_from_mempool(w2.txid));
  const Made w1 = pay("w-1");
  ASSERT_EQ(w1.expiry, 151u);
  chain->mine(plain());
  ASSERT_EQ(block_of(w1.txid), 111u);
  mine_to(164, false);
  ASSERT_EQ(block_of(w2.txid), 0u);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(answer(w1), "mined at 111, final");
  ASSERT_EQ(answer(w2), "expired");

  reopen_as_older_release();
  ASSERT_FALSE(HasFatalFailure());
  const auto spent_of = [](const records::WalletData& d, const std::string& id) {
    const auto& s = d.exchange.sends.at(id);
    return std::set<std::string>(s.spent_nullifiers.begin(), s.spent_nullifiers.end());
  };
  const std::set<std::string> w1_notes(w1.notes.begin(), w1.notes.end());
  EXPECT_EQ(spent_of(w->data(), "w-1"), w1_notes);
  EXPECT_EQ(spent_of(stored(), "w-1"), w1_notes);
  EXPECT_EQ(answer(w1), "mined at 111, final");
  const uint32_t w2_window = wallet::window_below(w2.expiry - chainspec::kExpiryDelta);
  EXPECT_EQ(answer(w2), "pending");
  EXPECT_EQ(wallet::held_payments(w->data()), (std::vector<wallet::HeldPayment>{{w2.txid, w2_window}}));
  EXPECT_EQ(spendable(w2), w2.notes.size());
  ASSERT_TRUE(sync_ok().caught_up);
  EXPECT_EQ(answer(w2), "pending");

  reorganise(110, 165);
  ASSERT_FALSE(HasFatalFailure());
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  const uint32_t l = named_last_shared(r.error().message());
  EXPECT_LE(l, 110u);
  EXPECT_GE(l, 110u - (164 - 110) / 2);
  EXPECT_THAT(r.error().message(), HasSubstr(fork_text(164, l, std::min(l + 1, w2_window))));
  auto taken = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(fork(), std::nullopt);
  EXPECT_EQ(answer(w1), "pending");
  EXPECT_EQ(spendable(w1), 0u);
  EXPECT_EQ(answer(w2), "expired");
  EXPECT_EQ(spendable(w2), w2.notes.size());
  EXPECT_EQ(taken->mined_after_expired, std::nullopt);

  expect_given_up_at_window(w1);
  EXPECT_EQ(answer(w2), "expired");
}

}  // namespace
