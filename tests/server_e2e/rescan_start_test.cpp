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

  // The wallet closed and its file opened again, as the next process does.
  void reopen() {
    w.reset();
    auto opened = wallet::Wallet::open(path, testsupport::kTestPassphrase);
    ASSERT_TRUE(opened) << opened.error().message();
    w.emplace(std::move(*opened));
    w->set_auto_sync(false);
  }

  // The file as a version that kept no floors wrote it (no floor in any
  // payment record), opened again.
  void reopen_as_older() {
    take_floors_out();
    ASSERT_TRUE(w->save());
    reopen();
  }

  // A command-line rescan from `start` is refused, naming `txid` and
  // `floor`, with nothing changed.
  void expect_refused(uint32_t start, const std::string& txid, uint32_t floor) {
    SCOPED_TRACE("rescan from block " + std::to_string(start));
    const records::WalletData before = stored();
    auto r = w->rescan(start, kLongBudget);
    if (r) {
      ADD_FAILURE() << "taken";
      return;
    }
    EXPECT_EQ(r.error().kind, util::ErrorKind::Refused);
    EXPECT_EQ(r.error().message(), "refused: cannot rescan from block " + std::to_string(start) + ": payment " + txid +
                                       " is seen only by a scan from block " + std::to_string(floor) +
                                       " or lower; rescan from block " + std::to_string(floor) + " or lower" +
                                       std::string(testsupport::kOutOfViewTail));
    EXPECT_EQ(stored(), before);
  }

  static constexpr std::string_view kLoading = "Loading block index\u2026";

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

// A file written before payment records kept floors, by a version whose
// reset of the scan had not finished (the server's rescan, or a command-line
// rescan whose sync failed): the scan holds neither the note of block 2 that
// w-1 spends nor w-1's block. Read from the expiry alone, w-1 could lie no
// lower than block 84; a rescan from there would never see that note spent,
// so w-1 would never read "mined" again and, once the chain passed its
// expiry, would read "expired": the exchange pays the customer again. That
// reset was checked against the scan it threw away, so its start (block 1)
// is the one bound the file still gives, until a scan holds w-1 again and
// gives back the block of its note. W-1 is the change-less withdrawal of
// the test above: 90,000 to the customer, the fee 10,000, spending exactly
// the note of 100,000 of block 2.
TEST_F(RescanStart, AFileWrittenBeforeFloorsWereKeptOpenedMidRescanIsBoundByTheScansStart) {
  struct Row {
    const char* name;
    // Mined at block 104 and final before the reset; else still pending.
    bool mined;
    // The reset: a command-line rescan whose sync failed; else the
    // server's, which returns at once.
    bool failed_sync;
  };
  const Row rows[] = {
      {"pending, emptied by the server's rescan", false, false},
      {"mined and final, emptied by a rescan whose sync failed", true, true},
  };
  bool first = true;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!first) fresh(row.failed_sync ? "failed-sync" : "server-reset");
    first = false;
    ASSERT_FALSE(HasFatalFailure());

    auto made = withdraw("w-1", {{receiver_sapling(0), 90'000, std::nullopt}});
    ASSERT_TRUE(made) << outcome(made);
    const records::SendRecord w1 = *made;
    ASSERT_EQ(w1.fee, 10'000u);
    ASSERT_EQ(w->data().pending.size(), 1u);
    ASSERT_EQ(w->data().pending[0].nullifiers.size(), 1u);
    ASSERT_EQ(w->data().pending[0].shielded_change + w->data().pending[0].orchard_change, 0u);
    // What the expiry alone allows: built for block 104.
    ASSERT_EQ(w1.expiry_height - chainspec::kExpiryDelta - wallet::kReorgWindow, 84u);
    if (row.mined) {
      chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
      ASSERT_EQ(chain->height(), 104u);
      pass_expiry(w1);
      expect_mined_final(w1.txid, 104);
    }

    // The older version's reset from the birthday, block 1, not finished.
    if (row.failed_sync) {
      node.set_error("getblockchaininfo", -28, std::string(kLoading));
      auto failed = w->rescan(std::nullopt, kLongBudget);
      node.clear_scripts();
      ASSERT_FALSE(failed);
    } else {
      auto reset = w->reset_scan(std::nullopt);
      ASSERT_TRUE(reset) << reset.error().message();
      EXPECT_EQ(*reset, 1u);
    }
    ASSERT_FALSE(stored().sapling->tip);
    reopen_as_older();
    ASSERT_FALSE(HasFatalFailure());

    // Nothing in the file says where w-1 lies above block 1: every rescan
    // from above is refused naming it, the block of its note included.
    expect_refused(84, w1.txid, 1);
    expect_refused(w1.expiry_height + 10, w1.txid, 1);
    expect_refused(2, w1.txid, 1);
    EXPECT_NE(exchange::withdrawal_status(*w, w1.txid).status, "expired");
    EXPECT_TRUE(w->take_unmade_payments().empty());

    if (!row.mined) {
      // Mined at block 104; the chain passes its expiry and the window, and
      // the sync, from block 1, passes the note it spends.
      chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
      ASSERT_EQ(chain->height(), 104u);
      ASSERT_EQ(chain->block_transactions(104).size(), 2u);
      ASSERT_EQ(chain->block_transactions(104)[1].txid.reversed_hex(), w1.txid);
      // The first round that holds it, not yet final, already gives the
      // block of its note, and the file keeps it.
      sync_ok();
      const records::WalletData held = stored();
      ASSERT_EQ(held.pending.size(), 1u);
      EXPECT_EQ(held.pending[0].scan_floor, 2u);
      EXPECT_FALSE(held.pending[0].scan_floor_provisional);
      EXPECT_EQ(held.exchange.sends.at("w-1").scan_floor, 2u);
      EXPECT_FALSE(held.exchange.sends.at("w-1").scan_floor_provisional);
      expect_refused(3, w1.txid, 2);
      pass_expiry(w1);
    } else {
      // The rescan from the block named finds it where it was.
      auto from_named = w->rescan(1, kLongBudget);
      ASSERT_TRUE(from_named) << from_named.error().message();
      EXPECT_TRUE(from_named->caught_up);
    }
    expect_mined_final(w1.txid, 104);

    // The scan holds w-1 again: its floor is the block of the note it
    // spends, kept in the file and no longer provisional, so it holds a
    // rescan back no further than that.
    {
      const records::WalletData kept = stored();
      EXPECT_TRUE(kept.pending.empty());
      const records::SendRecord& send = kept.exchange.sends.at("w-1");
      EXPECT_EQ(send.scan_floor, 2u);
      EXPECT_FALSE(send.scan_floor_provisional);
      EXPECT_FALSE(send.expired);
    }
    expect_refused(3, w1.txid, 2);
    auto from_note = w->rescan(2, kLongBudget);
    ASSERT_TRUE(from_note) << from_note.error().message();
    EXPECT_TRUE(from_note->caught_up);
    expect_mined_final(w1.txid, 104);

    // And so it stays, in the next process and after the next blocks.
    reopen();
    ASSERT_FALSE(HasFatalFailure());
    expect_mined_final(w1.txid, 104);
    chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
    sync_ok();
    expect_mined_final(w1.txid, 104);
    EXPECT_EQ(stored().exchange.sends.at("w-1").scan_floor, 2u);

    // The customer was paid once.
    const auto [sapling, orchard] = received();
    EXPECT_EQ(sapling, (std::vector<e2e::Received>{{90'000, std::nullopt}}));
    EXPECT_TRUE(orchard.empty());
  }
}

// A withdrawal signed just after the wallet's first block (100) would keep
// the floor of the reorganisation window below the block it is built for:
// 86, below anything the scan from 100 sees. A reorganisation that drops a
// note it spends leaves it for ever unmineable, yet the wallet, unable to
// see it at 86, never gave it up: the exchange was never told to pay again,
// the other note it spends stayed locked, and every plain rescan was
// refused. A note or payment mined below the first block is out of the
// regular scan anyway, so the floor is the first block.
TEST_F(RescanStart, AWithdrawalJustAfterTheFirstBlockThatCanNeverBeMinedIsGivenUp) {
  // The wallet's first block is 100: the notes of blocks 1 and 2 are out of
  // view.
  auto late = w->rescan(100, kLongBudget);
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_TRUE(late->caught_up);
  ASSERT_EQ(stored().sapling->birthday, 100u);
  ASSERT_TRUE(w->spendable_sapling_notes().empty());

  // Notes of 10,000 at block 104 and 90,000 at block 105; w-1 spends both,
  // paying 90,000 with the fee of two Sapling spends, 10,000, and no change.
  mine_notes({10'000}, {});
  mine_notes({90'000}, {});
  sync_ok();
  std::string kept_note;  // the nullifier of the note of block 104
  for (const auto& n : w->data().sapling->tip->notes)
    if (n.height == 104 && n.value == 10'000) kept_note = n.nullifier;
  ASSERT_FALSE(kept_note.empty());
  auto made = withdraw("w-1", {{receiver_sapling(0), 90'000, std::nullopt}});
  ASSERT_TRUE(made) << outcome(made);
  const records::SendRecord w1 = *made;
  EXPECT_EQ(w1.fee, 10'000u);
  {
    const auto& pending = w->data().pending;
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].nullifiers.size(), 2u);
    EXPECT_TRUE(pending[0].inputs.empty());
    EXPECT_EQ(pending[0].change + pending[0].shielded_change + pending[0].orchard_change, 0u);
    EXPECT_TRUE(w->spendable_sapling_notes().empty());
  }
  ASSERT_EQ(chain->mempool(), std::vector<std::string>{w1.txid});
  const records::WalletData signed_state = stored();
  EXPECT_EQ(signed_state.pending.at(0).scan_floor, 100u);
  EXPECT_EQ(signed_state.exchange.sends.at("w-1").scan_floor, 100u);
  // While it may still be mined it holds a rescan back to the first block.
  expect_refused(101, w1.txid, 100);

  // Block 105 is replaced by one that pays the wallet nothing and leaves
  // the mempool out. W-1 spends a note that no longer exists, against a
  // tree the chain no longer has: the node drops it and takes it back on
  // no later block.
  chain->reorg(1, {CoinbaseSpec{.transparent_address = foreign_taddr, .include_mempool = false}});
  ASSERT_EQ(chain->height(), 105u);
  EXPECT_TRUE(chain->mempool().empty());
  sync_ok();
  EXPECT_EQ(exchange::withdrawal_status(*w, w1.txid).status, "pending");
  EXPECT_TRUE(w->take_unmade_payments().empty());

  // Past its expiry and the window, synced: given up.
  const uint32_t tip = pass_expiry(w1);
  for (uint32_t h = 104; h <= tip; ++h)
    for (const auto& t : chain->block_transactions(h)) ASSERT_NE(t.txid.reversed_hex(), w1.txid) << "mined at " << h;
  EXPECT_EQ(exchange::withdrawal_status(*w, w1.txid).status, "expired");
  const auto told = w->take_unmade_payments();
  EXPECT_EQ(std::count_if(told.begin(), told.end(), [&](const auto& u) { return u.txid == w1.txid; }), 1);
  EXPECT_TRUE(w->data().pending.empty());
  EXPECT_TRUE(stored().pending.empty());
  // Its note of block 104 is spendable again.
  auto expect_note_free = [&] {
    const auto spendable = w->spendable_sapling_notes();
    EXPECT_TRUE(std::any_of(spendable.begin(), spendable.end(), [&](const auto& n) { return n.nullifier == kept_note; }));
    EXPECT_EQ(w->balance().sapling, 10'000u);
  };
  expect_note_free();
  sync_ok();
  EXPECT_TRUE(w->take_unmade_payments().empty()) << "told twice";

  // Nothing holds a plain rescan back any more, and after it w-1 still
  // reads "expired", told nobody again, its note free.
  auto plain = w->reset_scan(std::nullopt);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, 100u);
  sync_ok();
  EXPECT_EQ(exchange::withdrawal_status(*w, w1.txid).status, "expired");
  EXPECT_TRUE(w->take_unmade_payments().empty());
  expect_note_free();
  // The customer received nothing.
  const auto [sapling, orchard] = received();
  EXPECT_TRUE(sapling.empty());
  EXPECT_TRUE(orchard.empty());
}

}  // namespace
