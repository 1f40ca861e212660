// A notice raised by a sync whose outcome nobody sees is kept in the file
// until a sync that reports tells it. Three notices, each raised by such a
// sync:
// - a final verdict unsettled: w-1, final at 104 with the wallet at 124,
//   loses its block to a branch from 103 to 135 that never mines it; the
//   scan that passes 104 without it is the first sync after the rescan's
//   reset (a `balance`, or the inline sync of a `send` preview);
// - a payment given up again: w-1, mined at 104, read "expired" by a damaged
//   file and found mined (told), loses its block to a branch from 103 that
//   never mines it; the round that passes its expiry and the window (164)
//   is a `balance`'s, or the inline sync of a withdrawal that finds the
//   wallet's tip replaced on the node;
// - a payment mined after it read "expired": the alarm raised when the file
//   was opened (w-1 final at 104 with the wallet at 130, an older release's
//   given-up mark beside it) meets the inline sync of a withdrawal or a
//   shield of the server that finds the wallet's tip replaced.
// The notice survives that sync, the file closed unsaved and opened again,
// and a `balance` after it; the next command-line sync, or a round of the
// server (its status's last error), names it exactly once, and nothing
// after it names it again, also once the file is opened again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fork_state/fork_fixture.hpp"

namespace {

using namespace forktest;

enum class Kind { VerdictWithdrawn, GivenUpAgain, MinedAfterExpired };
// The sync that raises the notice (or meets the alarm) and shows nothing
// of it.
enum class Raiser { Balance, SendPreview, Withdraw, Shield };
enum class Teller { Sync, ServerRound };

struct NoticeRow {
  const char* id;
  Kind kind;
  Raiser raiser;
  Teller teller;
};

void PrintTo(const NoticeRow& r, std::ostream* os) { *os << r.id; }

const NoticeRow kNoticeRows[] = {
    {"VerdictWithdrawn_Balance_Sync", Kind::VerdictWithdrawn, Raiser::Balance, Teller::Sync},
    {"VerdictWithdrawn_SendPreview_ServerRound", Kind::VerdictWithdrawn, Raiser::SendPreview, Teller::ServerRound},
    {"GivenUpAgain_Balance_ServerRound", Kind::GivenUpAgain, Raiser::Balance, Teller::ServerRound},
    {"GivenUpAgain_Withdraw_Sync", Kind::GivenUpAgain, Raiser::Withdraw, Teller::Sync},
    {"MinedAfterExpired_Withdraw_Sync", Kind::MinedAfterExpired, Raiser::Withdraw, Teller::Sync},
    {"MinedAfterExpired_Shield_ServerRound", Kind::MinedAfterExpired, Raiser::Shield, Teller::ServerRound},
};

// The notices of a sync, each as the outcome carries it ("none" when it
// carries none).
struct Told {
  std::string mined_after_expired, verdicts_withdrawn, given_up_again;
  bool operator==(const Told&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Told& t) {
  return os << "{mined after expired: " << t.mined_after_expired << "; verdicts withdrawn: " << t.verdicts_withdrawn
            << "; given up again: " << t.given_up_again << "}";
}

Told told_by(const SyncOutcome& o) {
  return {o.mined_after_expired.value_or("none"), o.verdicts_withdrawn.value_or("none"),
          o.given_up_again.value_or("none")};
}

const Told kNothing{"none", "none", "none"};

class UntoldNotice : public ForkTest, public ::testing::WithParamInterface<NoticeRow> {
 protected:
  // w-1 final at 104, its block replaced by a branch that never mines it;
  // the round that finds the deeper reorganisation fails, and the rescan's
  // reset is saved without a scan.
  void withdrawn_verdict_ahead() {
    w1 = final_at_104();
    ASSERT_FALSE(HasFailure());
    reorganise(103, 135);
    ASSERT_FALSE(HasFatalFailure());
    auto found = w->sync(kLongBudget);
    ASSERT_FALSE(found) << "no deeper reorganisation found";
    ASSERT_TRUE(fork());
    auto reset = w->reset_scan(std::nullopt, chain->height());
    ASSERT_TRUE(reset) << reset.error().message();
  }

  // w-1 mined at 104 and found so after the file had marked it given up
  // (told), then its block replaced by a branch that never mines it; the
  // wallet synced to the block before the one whose round gives it up again.
  void given_up_again_ahead() {
    ASSERT_EQ(chain->height(), 103u);
    w1 = pay("w-1");
    chain->mine(plain());
    ASSERT_EQ(block_of(w1.txid), 104u);
    mine_to(110);
    ASSERT_TRUE(sync_ok().caught_up);
    w->data().exchange.sends.at("w-1").expired = true;
    std::erase_if(w->data().pending, [&](const auto& p) { return p.txid == w1.txid; });
    reopen();
    ASSERT_FALSE(HasFatalFailure());
    mine_to(111);
    ASSERT_THAT(sync_ok().mined_after_expired.value_or("none"), ::testing::HasSubstr(w1.txid));
    reorganise(103, 120);
    ASSERT_FALSE(HasFatalFailure());
    mine_to(w1.expiry + kDepth - 1);
    const SyncOutcome before = sync_ok();
    ASSERT_TRUE(before.caught_up);
    ASSERT_EQ(told_by(before), kNothing);
    ASSERT_EQ(answer(w1), "pending");
  }

  // w-1 final at 104 with the wallet at 130; the file, written with an
  // older release's given-up mark beside its final block, opened again:
  // the alarm is raised at the open.
  void alarm_at_open_ahead() {
    w1 = final_at_104(130);
    ASSERT_FALSE(HasFailure());
    w->data().exchange.sends.at("w-1").expired = true;
    reopen();
    ASSERT_FALSE(HasFatalFailure());
  }

  // The node replaces the wallet's tip by a branch of `blocks` blocks that
  // pays another address.
  void replace_tip(uint32_t blocks) {
    const std::string left = w->data().sapling->tip->block_hash;
    ASSERT_EQ(chain->block_hash(chain->height()), left);
    const CoinbaseSpec other{.transparent_address = taddr(keys::Seed(64, 5), 0, 0), .include_mempool = false};
    chain->reorg(1, std::vector<CoinbaseSpec>(blocks, other));
    ASSERT_NE(chain->block_hash(w->data().sapling->tip->height), left);
  }

  // The file closed without a save and opened again.
  void reopen_unsaved() {
    testsupport::reopen_wallet(w, path);
    ASSERT_TRUE(w.has_value());
    w->set_auto_sync(false);
  }

  // `balance`: a sync whose outcome is not shown.
  void balance() {
    w->set_auto_sync(true);
    auto b = w->balance_after_sync();
    w->set_auto_sync(false);
    ASSERT_TRUE(b) << b.error().message();
  }

  Made w1;
};

TEST_P(UntoldNotice, SurvivesTheSyncsThatShowNothingAndIsToldOnce) {
  const NoticeRow row = GetParam();
  switch (row.kind) {
    case Kind::VerdictWithdrawn: withdrawn_verdict_ahead(); break;
    case Kind::GivenUpAgain: given_up_again_ahead(); break;
    case Kind::MinedAfterExpired: alarm_at_open_ahead(); break;
  }
  ASSERT_FALSE(HasFatalFailure());

  switch (row.raiser) {
    case Raiser::Balance:
      if (row.kind == Kind::GivenUpAgain) mine_to(w1.expiry + kDepth);
      balance();
      break;
    case Raiser::SendPreview: {
      w->set_auto_sync(true);
      auto preview = w->send_from_shielded(receiver_sapling(0), 5'000, std::nullopt);
      w->set_auto_sync(false);
      ASSERT_TRUE(preview) << outcome(preview);
      break;
    }
    case Raiser::Withdraw:
    case Raiser::Shield: {
      // The node's chain one block longer (where w-1 is to be given up
      // again, past its expiry and the window).
      replace_tip(2);
      ASSERT_FALSE(HasFatalFailure());
      auto made = row.raiser == Raiser::Withdraw
                      ? withdraw("w-2", {{receiver_sapling(0), 5'000, std::nullopt}})
                      : exchange::shield(*w, "s-1", std::nullopt);
      ASSERT_TRUE(made) << outcome(made);
      // Only a sync took the wallet to the node's new tip.
      ASSERT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(chain->height()));
      break;
    }
  }
  switch (row.kind) {
    case Kind::VerdictWithdrawn:
      ASSERT_EQ(fork(), std::nullopt);
      ASSERT_EQ(answer(w1), "pending");
      break;
    case Kind::GivenUpAgain: ASSERT_EQ(answer(w1), "expired"); break;
    case Kind::MinedAfterExpired: ASSERT_EQ(answer(w1), "mined at 104, final"); break;
  }

  // What the sync saved holds it; a later sync that shows nothing keeps it.
  reopen_unsaved();
  ASSERT_FALSE(HasFatalFailure());
  balance();
  ASSERT_FALSE(HasFatalFailure());
  mine_to(chain->height() + 1);

  // What the sync's outcome names, and the server's status.
  Told expected = kNothing;
  std::string status;
  switch (row.kind) {
    case Kind::VerdictWithdrawn:
      status = expected.verdicts_withdrawn = std::string(kUnsettledNotice) + w1.txid + " (block 104)";
      break;
    case Kind::GivenUpAgain:
      status = expected.given_up_again =
          "a withdrawal or shield found mined after it read \"expired\" is given up again: the block it was mined in "
          "was replaced, and no chain the node may still move to can mine it: " +
          w1.txid;
      break;
    case Kind::MinedAfterExpired:
      expected.mined_after_expired =
          "mined after it read \"expired\" or \"rejected\", so the exchange may have paid it twice: " + w1.txid;
      status = "a withdrawal or shield was " + expected.mined_after_expired;
      break;
  }

  if (row.teller == Teller::Sync) {
    EXPECT_EQ(told_by(sync_ok()), expected);
    mine_to(chain->height() + 1);
    EXPECT_EQ(told_by(sync_ok()), kNothing) << "told again";
  } else {
    Served served = serve_wallet();
    EXPECT_EQ(served.round(), std::optional(status));
    mine_to(chain->height() + 1);
    EXPECT_EQ(served.round(), std::nullopt) << "told again";
    w.emplace(std::move(served.state->wallet));
  }

  // Told, the file no longer holds it.
  reopen_unsaved();
  ASSERT_FALSE(HasFatalFailure());
  mine_to(chain->height() + 1);
  EXPECT_EQ(told_by(sync_ok()), kNothing) << "told again after the file was opened again";
}

INSTANTIATE_TEST_SUITE_P(Notices, UntoldNotice, ::testing::ValuesIn(kNoticeRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
