// A withdrawal's life after its broadcast, against the validating regtest
// chain: mined, un-mined by a reorganisation (back to the node's mempool,
// dropped by the node, or left without its anchor for a while), mined
// again, and final.
#include <gtest/gtest.h>

#include <algorithm>

#include "exchange/verdict.hpp"
#include "exchange/withdraw_fixture.hpp"

namespace {

using namespace withdrawtest;

class PendingLife : public WithdrawTest {
 protected:
  // A withdrawal of 15,000 zats: with its fee it needs the 100,000 note,
  // the largest.
  records::SendRecord withdraw_ok(std::string_view id, uint32_t receiver_index) {
    auto made = withdraw(id, {{receiver_sapling(receiver_index), 15'000, std::nullopt}});
    EXPECT_TRUE(made) << outcome(made);
    return made ? *made : records::SendRecord{};
  }

  const records::PendingTx* pending_of(const std::string& txid) const {
    for (const auto& p : w->data().pending)
      if (p.txid == txid) return &p;
    return nullptr;
  }

  std::string status(const std::string& txid) const { return exchange::withdrawal_status(*w, txid).status; }

  bool in_mempool(const std::string& txid) const {
    const auto m = chain->mempool();
    return std::find(m.begin(), m.end(), txid) != m.end();
  }

  CoinbaseSpec blank() const {
    return CoinbaseSpec{.transparent_address = foreign_taddr, .include_mempool = false};
  }

  // Mines a block holding the mempool and syncs.
  void mine_and_sync() {
    chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
    sync_ok();
  }
};

struct UnmineCase {
  const char* name;
  bool node_drops_it;  // else the reorganisation puts it back in the mempool
};

class Unmined : public PendingLife, public ::testing::WithParamInterface<UnmineCase> {};

TEST_P(Unmined, AWithdrawalUnminedKeepsItsNotesAndIsMinedAgain) {
  const UnmineCase& c = GetParam();
  const records::SendRecord first = withdraw_ok("w-1", 0);
  ASSERT_NE(pending_of(first.txid), nullptr);
  const std::vector<std::string> first_nullifiers = pending_of(first.txid)->nullifiers;
  const uint64_t change = 100'000 - 15'000 - first.fee;

  mine_and_sync();
  EXPECT_EQ(status(first.txid), "mined");
  // Mined but not final: still recorded, its change counted once (as the
  // scanned note, not also as pending change).
  EXPECT_NE(pending_of(first.txid), nullptr);
  const wallet::BalanceSummary mined = w->balance();
  EXPECT_EQ(mined.sapling_pending, 0u);
  EXPECT_EQ(mined.sapling, 30'000 + 20'000 + change);
  const auto rows = w->history(50);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.txid == first.txid; }), 1);

  chain->reorg(1, {blank()});
  if (c.node_drops_it) {
    ASSERT_TRUE(chain->drop_from_mempool(first.txid));
  } else {
    ASSERT_TRUE(in_mempool(first.txid));
  }
  sync_ok();
  EXPECT_EQ(status(first.txid), "pending");
  EXPECT_NE(pending_of(first.txid), nullptr);
  // The sync sent the dropped transaction again.
  EXPECT_TRUE(in_mempool(first.txid));
  // Its note is not spendable, and its change is pending again.
  const wallet::BalanceSummary unmined = w->balance();
  EXPECT_EQ(unmined.sapling, 30'000u + 20'000u);
  EXPECT_EQ(unmined.sapling_pending, change);

  // The next withdrawal is built from other notes and taken by the node.
  const records::SendRecord second = withdraw_ok("w-2", 1);
  EXPECT_FALSE(second.rejected) << *second.rejected;
  const records::PendingTx* second_pending = pending_of(second.txid);
  EXPECT_NE(second_pending, nullptr);
  if (second_pending) {
    for (const auto& nf : second_pending->nullifiers)
      EXPECT_EQ(std::count(first_nullifiers.begin(), first_nullifiers.end(), nf), 0) << "spends the first's note";
  }
  EXPECT_TRUE(in_mempool(first.txid));
  EXPECT_TRUE(in_mempool(second.txid));

  mine_and_sync();
  for (const auto* r : {&first, &second}) {
    const exchange::WithdrawalStatus s = exchange::withdrawal_status(*w, r->txid);
    EXPECT_EQ(s.status, "mined") << r->request_id;
    EXPECT_EQ(s.height, chain->height()) << r->request_id;
    EXPECT_EQ(s.confirmations, 1u) << r->request_id;
    EXPECT_FALSE(s.error) << r->request_id;
  }
  EXPECT_EQ(received().first, (std::vector<Received>{{15'000, std::nullopt}, {15'000, std::nullopt}}));
  EXPECT_TRUE(w->take_unmade_payments().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Unmined,
                         ::testing::Values(UnmineCase{"back_in_the_mempool", false},
                                           UnmineCase{"dropped_by_the_node", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// w-2 spends w-1's change at one confirmation; a reorganisation takes both
// blocks away, w-1 goes back to the mempool and w-2's anchor is no root of
// the node's chain any more, so the node refuses w-2 when it is sent again.
// That refusal holds only until w-1 is mined again: the same commitments in
// the same order bring the anchor back, and w-2, which was public, can be
// mined by anyone. Were w-2 given up on the refusal, the exchange would pay
// its customer again under a new request id and then twice.
TEST_F(PendingLife, AWithdrawalWhoseAnchorIsGoneStaysPendingUntilTheChainTakesItAgain) {
  const records::SendRecord first = withdraw_ok("w-1", 0);
  mine_and_sync();
  ASSERT_EQ(status(first.txid), "mined");
  const uint64_t change = 100'000 - 15'000 - first.fee;
  // 60,000 and its fee need w-1's change: the other notes hold 50,000.
  auto made = withdraw("w-2", {{receiver_sapling(1), 60'000, std::nullopt}});
  ASSERT_TRUE(made) << outcome(made);
  const records::SendRecord second = *made;
  ASSERT_FALSE(second.rejected);
  mine_and_sync();
  ASSERT_EQ(status(second.txid), "mined");
  const uint64_t second_change = change - 60'000 - second.fee;
  // w-2 names the transaction of the note it spends, for when that note is
  // gone from the scan.
  ASSERT_NE(pending_of(second.txid), nullptr);
  const std::vector<std::string>& spent = pending_of(second.txid)->spent_note_txids;
  EXPECT_EQ(std::count(spent.begin(), spent.end(), first.txid), 1);
  const wallet::BalanceSummary both_mined = w->balance();
  EXPECT_EQ(both_mined.sapling, 30'000u + 20'000u + second_change);

  chain->reorg(2, {blank(), blank()});
  ASSERT_TRUE(in_mempool(first.txid));
  ASSERT_FALSE(in_mempool(second.txid));
  const size_t sent_before = sent_raw().size();
  sync_ok();
  // Sent again and refused: the node's chain lacks the anchor for now.
  const std::vector<std::string> sent = sent_raw();
  ASSERT_GT(sent.size(), sent_before);
  EXPECT_EQ(std::count(sent.begin() + sent_before, sent.end(), second.raw_hex), 1);
  EXPECT_FALSE(in_mempool(second.txid));

  // Nothing is given up: w-2 stays pending with its note, nobody is told it
  // was not made, and its record carries no refusal.
  EXPECT_EQ(status(second.txid), "pending");
  ASSERT_NE(pending_of(second.txid), nullptr);
  EXPECT_FALSE(stored().exchange.sends.at("w-2").rejected);
  EXPECT_TRUE(w->take_unmade_payments().empty());
  // Both are pending again, and w-1's change is spent by w-2: only w-2's
  // change is pending, and the total stands where it stood.
  const wallet::BalanceSummary unmined = w->balance();
  EXPECT_EQ(unmined.sapling, 30'000u + 20'000u);
  EXPECT_EQ(unmined.sapling_pending, second_change);
  EXPECT_EQ(unmined.orchard_pending, 0u);
  EXPECT_EQ(unmined.pending_change, 0u);
  EXPECT_EQ(unmined.total, both_mined.total);
  EXPECT_EQ(exchange::balance(*w, 1).pending_change, second_change);
  // The request id answers the pending record and sends it again.
  auto again = withdraw("w-2", {{receiver_sapling(1), 60'000, std::nullopt}});
  ASSERT_TRUE(again) << outcome(again);
  EXPECT_EQ(*again, second);

  // w-1 mined again brings the anchor back; the next round sends w-2 again
  // and the node takes it.
  mine_and_sync();
  ASSERT_EQ(status(first.txid), "mined");
  sync_ok();
  EXPECT_TRUE(in_mempool(second.txid));
  mine_and_sync();
  EXPECT_EQ(status(second.txid), "mined");
  EXPECT_EQ(received().first, (std::vector<Received>{{15'000, std::nullopt}, {60'000, std::nullopt}}));
  // w-1's change was spent once, by w-2.
  const wallet::BalanceSummary b = w->balance();
  EXPECT_EQ(b.sapling, 30'000u + 20'000u + second_change);
  EXPECT_EQ(b.sapling_pending, 0u);
  EXPECT_TRUE(w->take_unmade_payments().empty());
}

TEST_F(PendingLife, AFinalWithdrawalLeavesThePendingListAndShedsItsRawTransaction) {
  const records::SendRecord made = withdraw_ok("w-1", 0);
  mine_and_sync();
  const uint32_t mined_at = chain->height();

  // 20 confirmations: a reorganisation may still undo it.
  chain->mine_n(19, CoinbaseSpec{.transparent_address = foreign_taddr});
  sync_ok();
  exchange::WithdrawalStatus s = exchange::withdrawal_status(*w, made.txid);
  EXPECT_EQ(s.confirmations, 20u);
  EXPECT_FALSE(s.final);
  ASSERT_NE(pending_of(made.txid), nullptr);
  const records::PendingTx pending = *pending_of(made.txid);
  EXPECT_EQ(stored().exchange.sends.at("w-1").raw_hex, made.raw_hex);

  mine_and_sync();
  s = exchange::withdrawal_status(*w, made.txid);
  EXPECT_EQ(s.status, "mined");
  EXPECT_EQ(s.height, mined_at);
  EXPECT_EQ(s.confirmations, 21u);
  EXPECT_TRUE(s.final);
  EXPECT_EQ(pending_of(made.txid), nullptr);
  // Final, its record keeps the block instead of the raw
  // transaction, and what it spent and paid back as change.
  records::SendRecord shed = made;
  shed.raw_hex.clear();
  shed.final_height = mined_at;
  shed.spent_inputs = pending.inputs;
  shed.spent_nullifiers = pending.nullifiers;
  shed.change = pending.change;
  shed.shielded_change = pending.shielded_change;
  shed.orchard_change = pending.orchard_change;
  EXPECT_EQ(w->data().exchange.sends.at("w-1"), shed);
  EXPECT_EQ(stored().exchange.sends.at("w-1"), shed);
  EXPECT_TRUE(stored().pending.empty());

  // A repeat answers the record as it stands now and sends nothing.
  const size_t sent_before = sent_raw().size();
  auto again = withdraw("w-1", {{receiver_sapling(0), 15'000, std::nullopt}});
  ASSERT_TRUE(again) << outcome(again);
  EXPECT_EQ(*again, shed);
  EXPECT_EQ(sent_raw().size(), sent_before);
  EXPECT_TRUE(w->take_unmade_payments().empty());

  // Opening the file again does not take the empty raw hex for an unsent
  // payment.
  w.reset();
  auto reopened = wallet::Wallet::open(path, testsupport::kTestPassphrase);
  ASSERT_TRUE(reopened) << outcome(reopened);
  w.emplace(std::move(*reopened));
  w->set_auto_sync(false);
  EXPECT_EQ(w->data().exchange.sends.at("w-1"), shed);
  EXPECT_TRUE(w->take_unmade_payments().empty());
}

}  // namespace
