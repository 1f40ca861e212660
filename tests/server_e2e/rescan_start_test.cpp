// Where a rescan may start while the wallet answers for a withdrawal, on the
// validating regtest chain. A scan knows the wallet's payments by their ids,
// so it sees a withdrawal mined wherever a chain the node may still move to
// mines it, as long as it starts at or below the withdrawal's window: the
// block it was built for less the reorganisation window. Started above, the
// scan would never see it mined: the wallet would give it up as expired once
// the chain passed its expiry and the window, and tx_status would read
// "expired", which tells the exchange to pay it again under a new request id.
#include <gtest/gtest.h>

#include <variant>

#include "exchange/withdraw_fixture.hpp"
#include "server_e2e/server_fixture.hpp"
#include "support/node_tip.hpp"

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
    chain->mine_n(r.expiry_height + wallet::kReorgDepth - chain->height(),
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
    testsupport::reopen_wallet(w, path);
    ASSERT_TRUE(w.has_value());
    w->set_auto_sync(false);
  }

  // The payment records and the scan state as a release before the scan
  // knew payments by id wrote them, one that kept no bounds either: no
  // floor, window or lowest note in a record, no block kept by a final
  // withdrawal (that release dropped its raw transaction all the same), and
  // no start, lookup start or highest tip in the scan state.
  void take_new_members_out() {
    take_floors_out();
    for (auto& p : w->data().pending) {
      p.window_from = 0;
      p.lowest_note = 0;
    }
    for (auto& [id, s] : w->data().exchange.sends) {
      s.window_from = 0;
      s.lowest_note = 0;
      s.final_height = 0;
      s.mined_after_expired = false;
    }
    auto& scan = *w->data().sapling;
    scan.start = 0;
    scan.lookup_from = 0;
    scan.high_tip = 0;
  }

  // The file as that release wrote it, opened again by this version.
  void reopen_as_older() {
    take_new_members_out();
    ASSERT_TRUE(w->save());
    reopen();
  }

  // A command-line rescan from `start` is refused, naming `txid` and
  // `bound`, with nothing changed. The node tells the rescan a tip far
  // ahead of every block given (the blocks named lie above the chain's
  // tip), so that the refusal is the payment's own; no other script of the
  // node is in force meanwhile.
  void expect_refused(uint32_t start, const std::string& txid, uint32_t bound) {
    SCOPED_TRACE("rescan from block " + std::to_string(start));
    const records::WalletData before = stored();
    node.on("getblockchaininfo", [c = chain](const testnode::Json& params) -> testnode::CallResult {
      testnode::CallResult info = c->call("getblockchaininfo", params);
      if (auto* j = std::get_if<testnode::Json>(&info)) (*j)["blocks"] = testsupport::kNodeFarAhead;
      return info;
    });
    auto r = w->rescan(start, kLongBudget);
    node.clear_scripts();
    if (r) {
      ADD_FAILURE() << "taken";
      return;
    }
    EXPECT_EQ(r.error().kind, util::ErrorKind::Refused);
    EXPECT_EQ(r.error().message(), "refused: cannot rescan from block " + std::to_string(start) + ": payment " + txid +
                                       " is seen only by a scan from block " + std::to_string(bound) +
                                       " or lower; rescan from block " + std::to_string(bound) + " or lower" +
                                       std::string(testsupport::kOutOfViewTail));
    EXPECT_EQ(stored(), before);
  }

  // A withdrawal of 90,000 to the receiver that spends exactly the note of
  // 100,000 of block 2, with the fee of 10,000 and no change: nothing it
  // pays comes back to the wallet, so a scan that does not know it by id
  // sees it only through that note.
  records::SendRecord withdraw_without_change() {
    auto made = withdraw("w-1", {{receiver_sapling(0), 90'000, std::nullopt}});
    EXPECT_TRUE(made) << outcome(made);
    if (!made) return {};
    EXPECT_EQ(made->fee, 10'000u);
    const auto& pending = w->data().pending;
    EXPECT_EQ(pending.size(), 1u);
    if (pending.size() != 1) return *made;
    EXPECT_EQ(pending[0].nullifiers.size(), 1u);
    EXPECT_EQ(pending[0].shielded_change + pending[0].orchard_change, 0u);
    return *made;
  }

  // The customer was paid once.
  void expect_paid_once(uint64_t value) {
    const auto [sapling, orchard] = received();
    EXPECT_EQ(sapling, (std::vector<e2e::Received>{{value, std::nullopt}}));
    EXPECT_TRUE(orchard.empty());
  }

  static constexpr std::string_view kLoading = "Loading block index\u2026";

  ServerRunner server;
};

// Signed at the tip 103, w-1 is built for block 104: a reorganisation may
// mine it from block 84 on, and until it is final no rescan starts above
// that. Once final its record keeps its block, and nothing is held back.
TEST_F(RescanStart, NoRescanStartsAboveAWithdrawalsWindowUntilItIsFinal) {
  ASSERT_EQ(chain->height(), 103u);
  auto made = withdraw("w-1", {{receiver_sapling(0), 15'000, std::nullopt}});
  ASSERT_TRUE(made) << outcome(made);
  const records::SendRecord w1 = *made;
  EXPECT_EQ(stored().pending.at(0).window_from, 84u);
  EXPECT_EQ(stored().exchange.sends.at("w-1").window_from, 84u);
  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  sync_ok();
  const uint32_t mined_at = chain->height();
  ASSERT_EQ(mined_at, 104u);
  ASSERT_EQ(exchange::withdrawal_status(*w, w1.txid).status, "mined");

  // The command line's `rescan --birthday 105` would start at block 85:
  // refused. Given 104, the scan would start at 84, which is allowed.
  expect_refused(mined_at + 1, w1.txid, 84);
  EXPECT_TRUE(wallet::check_rescan_start(w->data(), mined_at));

  // Served with a birthday above the window (a wallet restored from a late
  // birthday, say): the server's rescan, given no block, starts at the
  // window instead of the birthday and finds w-1 mined; the birthday stays.
  w->data().sapling->birthday = mined_at + 1;
  ASSERT_TRUE(w->save());
  server.start(std::move(*w));
  w.reset();
  const auto& c = server.client;
  servertest::wait_synced(c, mined_at);
  const J reset = c.call("rescan");
  EXPECT_EQ(reset["start"], 84) << c.last.body;
  EXPECT_EQ(reset["birthday"], mined_at + 1) << c.last.body;
  servertest::wait_synced(c, mined_at);
  const J status = c.call("tx_status", {{"txid", w1.txid}});
  EXPECT_EQ(status["status"], "mined") << c.last.body;
  EXPECT_EQ(status["height"], mined_at) << c.last.body;
  EXPECT_EQ(status["final"], false) << c.last.body;
  server.halt();
  EXPECT_EQ(stored().sapling->birthday, mined_at + 1);
  EXPECT_EQ(stored().sapling->start, 84u);

  // The chain passes the expiry and the window: w-1 is final, its record
  // keeps block 104, and nobody is told it was not made.
  reopen();
  ASSERT_FALSE(HasFatalFailure());
  pass_expiry(w1);
  expect_mined_final(w1.txid, mined_at);
  EXPECT_EQ(stored().exchange.sends.at("w-1").final_height, mined_at);

  // Nothing holds a rescan back now. One that starts above block 104 does
  // not see w-1, which still reads "mined" there from its record.
  auto above = w->rescan(mined_at + wallet::kReorgDepth + 1, kLongBudget);
  ASSERT_TRUE(above) << above.error().message();
  EXPECT_TRUE(above->caught_up);
  EXPECT_EQ(stored().sapling->start, mined_at + 1);
  EXPECT_FALSE(w->data().sapling->txs.contains(w1.txid));
  expect_mined_final(w1.txid, mined_at);
  expect_paid_once(15'000);
}

// A reset throws away the scan state that showed w-1; until the scan has
// passed it again (a command-line rescan whose sync failed, the server's
// rescan, which returns at once), the next rescan is bounded by the window
// kept in w-1's records. W-1 sends nothing back to the wallet: a scan from
// that window, far above the note w-1 spends, sees it by its id alone.
TEST_F(RescanStart, AResetThatHasNotFinishedBoundsTheNextRescanByThePaymentsWindow) {
  const records::SendRecord w1 = withdraw_without_change();
  ASSERT_FALSE(HasFailure());
  // Kept from the moment it was signed: its window, and the block of the
  // note it spends.
  EXPECT_EQ(stored().pending.at(0).window_from, 84u);
  EXPECT_EQ(stored().pending.at(0).lowest_note, 2u);
  EXPECT_EQ(stored().exchange.sends.at("w-1").window_from, 84u);

  // Still pending: a command-line rescan whose sync fails leaves an empty
  // scan state saved. The node answers the rescan's question for its tip;
  // the sync's questions for blocks fail, the node loading.
  node.set_error("getblockhash", -28, std::string(kLoading));
  auto failed = w->rescan(std::nullopt, kLongBudget);
  node.clear_scripts();
  ASSERT_FALSE(failed);
  ASSERT_FALSE(stored().sapling->tip);
  expect_refused(105, w1.txid, 84);
  expect_refused(w1.expiry_height + 10, w1.txid, 84);

  // Mined at block 104. From the block named, the scan holds none of the
  // wallet's notes, yet shows w-1 mined where it is.
  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  const uint32_t mined_at = chain->height();
  ASSERT_EQ(mined_at, 104u);
  auto from_named = w->rescan(84, kLongBudget);
  ASSERT_TRUE(from_named) << from_named.error().message();
  EXPECT_TRUE(from_named->caught_up);
  EXPECT_EQ(stored().sapling->start, 64u);
  EXPECT_TRUE(w->data().sapling->tip->notes.empty());
  {
    const exchange::WithdrawalStatus s = exchange::withdrawal_status(*w, w1.txid);
    EXPECT_EQ(s.status, "mined");
    EXPECT_EQ(s.height, mined_at);
    EXPECT_FALSE(s.final);
  }

  // The chain passes its expiry and the window: final.
  const uint32_t tip = pass_expiry(w1);
  expect_mined_final(w1.txid, mined_at);

  // The server's rescan resets the scan and returns; its sync fails
  // meanwhile (the node is loading), and the server stops there. Nothing
  // bounds it once w-1 is final: it starts at the window below the
  // birthday, 84 since the rescan above.
  server.start(std::move(*w));
  w.reset();
  const auto& c = server.client;
  servertest::wait_synced(c, tip);
  node.set_error("getblockhash", -28, std::string(kLoading));
  const J reset = c.call("rescan");
  EXPECT_EQ(reset["start"], 64) << c.last.body;
  EXPECT_EQ(reset["birthday"], 84) << c.last.body;
  server.halt();
  node.clear_scripts();
  ASSERT_FALSE(stored().sapling->tip);

  // The next process: w-1 reads "mined" from its record while the scan is
  // empty, and after the scan has passed its block again.
  reopen();
  ASSERT_FALSE(HasFatalFailure());
  expect_mined_final(w1.txid, mined_at);
  sync_ok();
  expect_mined_final(w1.txid, mined_at);
  expect_paid_once(90'000);
}

// A file written by a release before the scan knew payments by id (and
// before records kept bounds), by a reset of that release that had not
// finished (the server's rescan, or a command-line rescan whose sync
// failed): the scan holds neither the note of block 2 that w-1 spends nor
// w-1's block, and the records keep no window. Built for a block no lower
// than its expiry less the expiry delta, w-1 can lie no lower than block 84:
// that bounds a rescan until w-1 is final, and the scan, which starts at
// block 1 and knows w-1's id from there, judges it. W-1 is the change-less
// withdrawal of the test above.
TEST_F(RescanStart, AnEarlierFileOpenedMidRescanIsBoundByThePaymentsExpiry) {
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

    const records::SendRecord w1 = withdraw_without_change();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(w1.expiry_height - chainspec::kExpiryDelta - wallet::kReorgDepth, 84u);
    if (row.mined) {
      chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
      ASSERT_EQ(chain->height(), 104u);
      pass_expiry(w1);
      expect_mined_final(w1.txid, 104);
    }

    // The earlier release's reset from the birthday, block 1, not finished.
    if (row.failed_sync) {
      node.set_error("getblockhash", -28, std::string(kLoading));
      auto failed = w->rescan(std::nullopt, kLongBudget);
      node.clear_scripts();
      ASSERT_FALSE(failed);
    } else {
      auto reset = w->reset_scan(std::nullopt, testsupport::kNodeFarAhead);
      ASSERT_TRUE(reset) << reset.error().message();
      EXPECT_EQ(*reset, 1u);
    }
    ASSERT_FALSE(stored().sapling->tip);
    reopen_as_older();
    ASSERT_FALSE(HasFatalFailure());

    // Every rescan whose scan would start above block 84 is refused naming
    // w-1, and w-1 does not read "expired".
    expect_refused(105, w1.txid, 84);
    expect_refused(w1.expiry_height + 10, w1.txid, 84);
    EXPECT_NE(exchange::withdrawal_status(*w, w1.txid).status, "expired");
    EXPECT_TRUE(w->take_unmade_payments().empty());

    if (!row.mined) {
      // Mined at block 104; the first round that holds it, not yet final,
      // still leaves the bound where it was, and the chain passes its
      // expiry and the window.
      chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
      ASSERT_EQ(chain->height(), 104u);
      ASSERT_EQ(chain->block_transactions(104).size(), 2u);
      ASSERT_EQ(chain->block_transactions(104)[1].txid.reversed_hex(), w1.txid);
      sync_ok();
      EXPECT_EQ(exchange::withdrawal_status(*w, w1.txid).status, "mined");
      expect_refused(105, w1.txid, 84);
      pass_expiry(w1);
    } else {
      // The rescan from the block named finds it where it was.
      auto from_named = w->rescan(84, kLongBudget);
      ASSERT_TRUE(from_named) << from_named.error().message();
      EXPECT_TRUE(from_named->caught_up);
    }
    expect_mined_final(w1.txid, 104);

    // Final: its record keeps its block, so it holds a rescan back no more,
    // and reads "mined" also from a scan that starts above that block.
    {
      const records::WalletData kept = stored();
      EXPECT_TRUE(kept.pending.empty());
      const records::SendRecord& send = kept.exchange.sends.at("w-1");
      EXPECT_EQ(send.final_height, 104u);
      EXPECT_FALSE(send.expired);
    }
    auto above = w->rescan(125, kLongBudget);
    ASSERT_TRUE(above) << above.error().message();
    EXPECT_TRUE(above->caught_up);
    expect_mined_final(w1.txid, 104);

    // And so it stays, in the next process and after the next blocks.
    reopen();
    ASSERT_FALSE(HasFatalFailure());
    expect_mined_final(w1.txid, 104);
    chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
    sync_ok();
    expect_mined_final(w1.txid, 104);
    expect_paid_once(90'000);
  }
}

// A withdrawal signed just after the wallet's first block (100), spending
// notes of the blocks just above it. A reorganisation that drops a note it
// spends leaves it for ever unmineable: the scan, which starts at 80, below
// the window of w-1 (86), judges it, and once the chain has passed its
// expiry and the window it is given up, its other note freed, the exchange
// told to pay again, and no rescan held back.
TEST_F(RescanStart, AWithdrawalJustAfterTheFirstBlockThatCanNeverBeMinedIsGivenUp) {
  // The wallet's first block is 100, and the scan starts at 80: the notes of
  // blocks 1 and 2 are out of view.
  auto late = w->rescan(100, kLongBudget);
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_TRUE(late->caught_up);
  ASSERT_EQ(stored().sapling->birthday, 100u);
  ASSERT_EQ(stored().sapling->start, 80u);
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
  EXPECT_EQ(signed_state.pending.at(0).window_from, 86u);
  EXPECT_EQ(signed_state.pending.at(0).lowest_note, 104u);
  EXPECT_EQ(signed_state.exchange.sends.at("w-1").window_from, 86u);
  // While it may still be mined it holds a rescan back to its window.
  expect_refused(107, w1.txid, 86);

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
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].txid, w1.txid);
  EXPECT_EQ(told[0].reason, "it expired at block " + std::to_string(w1.expiry_height) + " without being mined");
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
  auto plain = w->reset_scan(std::nullopt, testsupport::kNodeFarAhead);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, 80u);
  sync_ok();
  EXPECT_EQ(exchange::withdrawal_status(*w, w1.txid).status, "expired");
  EXPECT_TRUE(w->take_unmade_payments().empty());
  expect_note_free();
  // The customer received nothing.
  const auto [sapling, orchard] = received();
  EXPECT_TRUE(sapling.empty());
  EXPECT_TRUE(orchard.empty());
}

// A file an earlier release left behind. That release kept no bounds and
// knew the wallet's transactions only by the notes they spend or pay: it
// took a rescan from block 50, above the note of block 2 that w-1 spends,
// and its scan passed block 104, where w-1 was mined, without recording it,
// since w-1 pays nothing back to the wallet. That scan has known ids only
// from its tip on and holds no note w-1 spends, so it cannot judge w-1: past
// its expiry and the window w-1 is held, not given up, until a rescan from
// its window shows it mined.
TEST_F(RescanStart, AWithdrawalAnEarlierScanPassedUnseenIsHeldUntilARescanFromItsWindow) {
  const records::SendRecord w1 = withdraw_without_change();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(chain->mempool(), std::vector<std::string>{w1.txid});

  // That release's scan is this version's without the id lookup, which
  // reads the ids from the payment records: they are set aside while the
  // scan starts at block 50, as that release started it, and runs past
  // w-1's block, and then put back as that release wrote them.
  const std::vector<records::PendingTx> pending = w->data().pending;
  const auto sends = w->data().exchange.sends;
  w->data().pending.clear();
  w->data().exchange.sends.clear();
  ASSERT_TRUE(w->reset_scan(50, testsupport::kNodeFarAhead));
  w->data().sapling->start = 0;
  w->data().sapling->lookup_from = 0;
  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  ASSERT_EQ(chain->height(), 104u);
  ASSERT_EQ(chain->block_transactions(104).size(), 2u);
  ASSERT_EQ(chain->block_transactions(104)[1].txid.reversed_hex(), w1.txid);
  chain->mine_n(6, CoinbaseSpec{.transparent_address = foreign_taddr});
  sync_ok();
  ASSERT_EQ(w->tip_height(), 110u);
  ASSERT_EQ(w->data().sapling->birthday, 50u);
  ASSERT_FALSE(w->data().sapling->txs.contains(w1.txid));
  w->data().pending = pending;
  w->data().exchange.sends = sends;
  reopen_as_older();
  ASSERT_FALSE(HasFatalFailure());

  // Past its expiry and the window: pending, held until a rescan from its
  // window (its expiry less the expiry delta and the window), and nobody is
  // told it was not made.
  const uint32_t tip = pass_expiry(w1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(exchange::withdrawal_status(*w, w1.txid).status, "pending");
    EXPECT_TRUE(w->take_unmade_payments().empty());
    EXPECT_EQ(wallet::held_payments(w->data()), (std::vector<wallet::HeldPayment>{{w1.txid, 84}}));
    const records::WalletData kept = stored();
    ASSERT_EQ(kept.pending.size(), 1u);
    EXPECT_EQ(kept.pending[0].txid, w1.txid);
    EXPECT_FALSE(kept.exchange.sends.at("w-1").expired);
    sync_ok();
  }
  expect_refused(105, w1.txid, 84);
  expect_refused(w1.expiry_height + 10, w1.txid, 84);

  // The server says the same, and names the block a rescan must start at.
  server.start(std::move(*w));
  w.reset();
  const auto& c = server.client;
  const J info = servertest::wait_synced(c, tip);
  EXPECT_EQ(info["held_payments"], J::array({J{{"rescan_from", 84}, {"txid", w1.txid}}})) << info;
  const J status = c.call("tx_status", {{"txid", w1.txid}});
  EXPECT_EQ(status["status"], "pending") << c.last.body;
  server.halt();

  // The rescan from the block named shows it mined in block 104, final.
  reopen();
  ASSERT_FALSE(HasFatalFailure());
  auto from_named = w->rescan(84, kLongBudget);
  ASSERT_TRUE(from_named) << from_named.error().message();
  EXPECT_TRUE(from_named->caught_up);
  expect_mined_final(w1.txid, 104);
  EXPECT_TRUE(wallet::held_payments(w->data()).empty());
  EXPECT_TRUE(stored().pending.empty());
  expect_paid_once(90'000);
}

}  // namespace
