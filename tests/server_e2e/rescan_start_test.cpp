// A rescan asked to start above a mined withdrawal, on the validating
// regtest chain. Started there, the scan would never see the withdrawal
// mined again: the wallet would give it up as expired once the chain passed
// its expiry and the window, and tx_status would read "expired", which tells
// the exchange to pay it again under a new request id.
#include <gtest/gtest.h>

#include "exchange/withdraw_fixture.hpp"
#include "server_e2e/server_fixture.hpp"

namespace {

using namespace withdrawtest;
using servertest::ServerRunner;
using J = nlohmann::json;

class RescanStart : public WithdrawTest {
 protected:
  void TearDown() override {
    server.halt();
    WithdrawTest::TearDown();
  }

  ServerRunner server;
};

TEST_F(RescanStart, NoRescanStartsAboveWhatAScanMustCoverToSeeAWithdrawal) {
  auto made = withdraw("w-1", {{receiver_sapling(0), 15'000, std::nullopt}});
  ASSERT_TRUE(made) << outcome(made);
  const records::SendRecord w1 = *made;
  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  sync_ok();
  const uint32_t mined_at = chain->height();
  ASSERT_EQ(exchange::withdrawal_status(*w, w1.txid).status, "mined");
  // A scan sees it by the notes it spends: it must start at the lowest of
  // them.
  std::optional<uint32_t> spent_note;
  auto lowest_spent = [&](const auto& notes) {
    for (const auto& n : notes)
      if (n.spent_in == w1.txid) spent_note = std::min(spent_note.value_or(n.height), n.height);
  };
  lowest_spent(w->data().sapling->tip->notes);
  lowest_spent(w->data().sapling->tip->orchard_notes);
  ASSERT_TRUE(spent_note);
  ASSERT_LT(*spent_note, mined_at);
  const uint32_t lowest = *spent_note;
  const std::string refusal = "refused: cannot rescan from block " + std::to_string(mined_at + 1) + ": payment " +
                              w1.txid + " is seen only by a scan from block " + std::to_string(lowest) +
                              " or lower; rescan from block " + std::to_string(lowest) + " or lower";

  // The command line's `rescan --birthday` from the block above.
  const records::WalletData before = stored();
  auto above = w->rescan(mined_at + 1, kLongBudget);
  EXPECT_FALSE(above);
  if (!above) {
    EXPECT_EQ(above.error().kind, util::ErrorKind::Refused);
    EXPECT_EQ(above.error().message(), refusal);
  }
  EXPECT_EQ(stored(), before);

  // The chain passes the expiry and the window: the withdrawal is mined,
  // final, and nobody is told it was not made.
  chain->mine_n(w1.expiry_height + wallet::kReorgWindow - chain->height(),
                CoinbaseSpec{.transparent_address = foreign_taddr});
  sync_ok();
  const uint32_t tip = chain->height();
  exchange::WithdrawalStatus s = exchange::withdrawal_status(*w, w1.txid);
  EXPECT_EQ(s.status, "mined");
  EXPECT_EQ(s.height, mined_at);
  EXPECT_TRUE(s.final);
  EXPECT_TRUE(w->take_unmade_payments().empty());

  // Served with a birthday above that block (a wallet restored from a late
  // birthday, say): the server's rescan starts at the stored birthday and
  // is refused the same way.
  w->data().sapling->birthday = mined_at + 1;
  ASSERT_TRUE(w->save());
  server.start(std::move(*w));
  w.reset();
  const auto& c = server.client;
  servertest::wait_synced(c, tip);
  EXPECT_EQ(c.call("rescan"), nullptr);
  EXPECT_EQ(c.last.json["error"]["data"], (J{{"kind", "Refused"}, {"message", refusal}})) << c.last.body;
  servertest::wait_synced(c, tip);
  const J status = c.call("tx_status", {{"txid", w1.txid}});
  EXPECT_EQ(status["status"], "mined") << c.last.body;
  EXPECT_EQ(status["final"], true) << c.last.body;
  server.halt();

  // From the block named, the rescan is taken and finds the withdrawal
  // mined again.
  auto opened = wallet::Wallet::open(path, testsupport::kTestPassphrase);
  ASSERT_TRUE(opened) << opened.error().message();
  w.emplace(std::move(*opened));
  auto from_lowest = w->rescan(lowest, kLongBudget);
  ASSERT_TRUE(from_lowest) << from_lowest.error().message();
  EXPECT_TRUE(from_lowest->caught_up);
  EXPECT_EQ(stored().sapling->birthday, lowest);
  s = exchange::withdrawal_status(*w, w1.txid);
  EXPECT_EQ(s.status, "mined");
  EXPECT_EQ(s.height, mined_at);
  EXPECT_TRUE(s.final);
  EXPECT_TRUE(w->take_unmade_payments().empty());
}

}  // namespace
