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

  // Mines until the chain has passed the withdrawal's expiry height and the
  // reorganisation window, and syncs; the new tip.
  uint32_t pass_expiry(const records::SendRecord& r) {
    chain->mine_n(r.expiry_height + wallet::kReorgWindow - chain->height(),
                  CoinbaseSpec{.transparent_address = foreign_taddr});
    sync_ok();
    return chain->height();
  }

  // The withdrawal reads "mined" in block `height`, final, and nobody was
  // told it was not made.
  void expect_mined_final(const std::string& txid, uint32_t height) {
    const exchange::WithdrawalStatus s = exchange::withdrawal_status(*w, txid);
    EXPECT_EQ(s.status, "mined");
    EXPECT_EQ(s.height, height);
    EXPECT_TRUE(s.final);
    EXPECT_TRUE(w->take_unmade_payments().empty());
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
                              " or lower; rescan from block " + std::to_string(lowest) + " or lower" +
                              std::string(testsupport::kOutOfViewTail);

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
  const uint32_t tip = pass_expiry(w1);
  expect_mined_final(w1.txid, mined_at);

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
  expect_mined_final(w1.txid, mined_at);
}

// A withdrawal that sends nothing back to the wallet is seen by a scan only
// through the notes it spends. A reset throws away the scan state that
// showed them; until the scan has passed them again (a command-line rescan
// whose sync failed, the server's rescan, which returns at once), the next
// rescan must be bounded as the full state bounded the first. Here w-1
// spends exactly the note of 100,000 received at block 2: 90,000 to the
// customer and a fee of 10,000, no change.
TEST_F(RescanStart, AResetThatHasNotFinishedBoundsTheNextRescanAsTheFullScanDid) {
  auto made = withdraw("w-1", {{receiver_sapling(0), 90'000, std::nullopt}});
  ASSERT_TRUE(made) << outcome(made);
  const records::SendRecord w1 = *made;
  ASSERT_EQ(w1.fee, 10'000u);
  const auto& pending = w->data().pending;
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_EQ(pending[0].nullifiers.size(), 1u);
  EXPECT_EQ(pending[0].shielded_change + pending[0].orchard_change, 0u);
  // Kept from the moment it was signed: the block of the note it spends.
  EXPECT_EQ(stored().pending.at(0).scan_floor, 2u);
  EXPECT_EQ(stored().exchange.sends.at("w-1").scan_floor, 2u);
  auto refusal = [&](uint32_t start) {
    return "refused: cannot rescan from block " + std::to_string(start) + ": payment " + w1.txid +
           " is seen only by a scan from block 2 or lower; rescan from block 2 or lower" +
           std::string(testsupport::kOutOfViewTail);
  };
  auto expect_refused = [&](uint32_t start) {
    auto r = w->rescan(start, kLongBudget);
    ASSERT_FALSE(r) << start;
    EXPECT_EQ(r.error().kind, util::ErrorKind::Refused);
    EXPECT_EQ(r.error().message(), refusal(start));
  };
  const std::string loading = "Loading block index\u2026";

  // Still pending: a command-line rescan whose sync fails leaves an empty
  // scan state saved. By its expiry alone w-1 could start no lower than
  // block 84.
  node.set_error("getblockchaininfo", -28, loading);
  auto failed = w->rescan(std::nullopt, kLongBudget);
  node.clear_scripts();
  ASSERT_FALSE(failed);
  ASSERT_FALSE(stored().sapling->tip);
  expect_refused(84);
  expect_refused(w1.expiry_height + 10);

  // Mined at block 104, and the chain passes its expiry and the window: it
  // reads "mined", final, and nobody is told it was not made.
  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  const uint32_t mined_at = chain->height();
  ASSERT_EQ(mined_at, 104u);
  const uint32_t tip = pass_expiry(w1);
  expect_mined_final(w1.txid, mined_at);

  // The server's rescan resets the scan to the birthday and returns; its
  // sync fails meanwhile (the node is loading), and the server stops there.
  server.start(std::move(*w));
  w.reset();
  const auto& c = server.client;
  servertest::wait_synced(c, tip);
  node.set_error("getblockchaininfo", -28, loading);
  const J reset = c.call("rescan");
  EXPECT_EQ(reset["birthday"], 1) << c.last.body;
  server.halt();
  node.clear_scripts();
  ASSERT_FALSE(stored().sapling->tip);

  // The next process: the floor is in the file.
  auto opened = wallet::Wallet::open(path, testsupport::kTestPassphrase);
  ASSERT_TRUE(opened) << opened.error().message();
  w.emplace(std::move(*opened));
  expect_refused(84);
  expect_refused(w1.expiry_height + 10);

  // From the block named the withdrawal is found mined again, and stays so.
  auto from_named = w->rescan(2, kLongBudget);
  ASSERT_TRUE(from_named) << from_named.error().message();
  EXPECT_TRUE(from_named->caught_up);
  expect_mined_final(w1.txid, mined_at);
  // The customer was paid once.
  const auto [sapling, orchard] = received();
  EXPECT_EQ(sapling, (std::vector<e2e::Received>{{90'000, std::nullopt}}));
  EXPECT_TRUE(orchard.empty());
}

}  // namespace
