// After NU1: shielding into Orchard, Orchard outputs for unified
// recipients, moving Sapling notes to Orchard, Orchard payments with and
// without change, and a withdrawal to three recipients, each through the
// whole road and received by another wallet.
#include <gtest/gtest.h>

#include "payments_e2e/e2e_fixture.hpp"

namespace {

using namespace e2e;

class PayAfterNu1 : public E2ETest {
 protected:
  // SetUp returns early when the base fixture has skipped the test, so start(1, 0) only runs for
  // tests that go ahead.
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    start(1, 0);
  }
};

TEST_F(PayAfterNu1, ShieldsMatureCoinbaseIntoOrchard) {
  fund(false);
  auto preview = w->shield_all(true);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->pool, "orchard");
  // Three inputs and two Orchard actions.
  EXPECT_EQ(preview->fee, 25'000u);
  // The fee is five units of 5,000 (three inputs plus two actions), so each coinbase amount is
  // shielded minus 25,000.
  const uint64_t shielded = 3 * kCoinbase - 25'000;

  const Mined m = confirm_and_mine(*w, *preview);
  EXPECT_EQ(m.pending.amount, shielded);
  EXPECT_EQ(m.pending.orchard_change, shielded);
  EXPECT_EQ(m.pending.shielded_change, 0u);
  EXPECT_EQ(m.pending.inputs.size(), 3u);
  ASSERT_TRUE(m.tx.orchard);
  EXPECT_FALSE(m.tx.sapling);
  // Every transparent coin was spent by the shield, and its value is now one Orchard note of the
  // wallet's own.
  EXPECT_TRUE(w->data().transparent.utxos.empty());
  EXPECT_EQ(own_unspent(w->data().sapling->tip->orchard_notes), std::vector<uint64_t>{shielded});
}

TEST_F(PayAfterNu1, AUnifiedRecipientIsPaidInOrchard) {
  fund(false);
  auto preview = w->send_from_shielded(receiver_unified(), 75'000, "for the unified address");
  ASSERT_TRUE(preview) << preview.error().message();

  const Mined m = confirm_and_mine(*w, *preview);
  ASSERT_TRUE(m.tx.orchard);
  // received gives what the other wallet got, as Sapling and Orchard lists of value and memo.
  const auto [sapling, orchard] = received();
  EXPECT_TRUE(sapling.empty());
  EXPECT_EQ(orchard, (std::vector<Received>{{75'000, "for the unified address"}}));
}

TEST_F(PayAfterNu1, MovesTwoSaplingNotesToOrchard) {
  mine_notes({30'000, 20'000}, {});
  sync_ok();
  auto preview = w->move_to_orchard();
  ASSERT_TRUE(preview) << preview.error().message();
  // Two Sapling spends and one Orchard output padded to two actions.
  EXPECT_EQ(preview->fee, 20'000u);
  EXPECT_EQ(preview->amount, 30'000u);
  std::vector<std::string> nullifiers;
  for (const auto& n : w->data().sapling->tip->notes) nullifiers.push_back(n.nullifier);
  const auto& plan = std::get<tx::Plan>(w->previews().at(preview->id).plan);
  std::vector<std::string> planned;
  for (const auto& s : plan.sapling_spends) planned.push_back(s.nullifier);

  const Mined m = confirm_and_mine(*w, *preview);
  // The pending record lists the nullifiers in plan order. Sorted, they equal every note the
  // wallet held, so the move spends them all.
  EXPECT_EQ(m.pending.nullifiers, planned);
  std::sort(planned.begin(), planned.end());
  std::sort(nullifiers.begin(), nullifiers.end());
  EXPECT_EQ(planned, nullifiers);
  EXPECT_EQ(m.pending.amount, 30'000u);
  EXPECT_EQ(m.pending.orchard_change, 30'000u);
  EXPECT_EQ(m.pending.shielded_change, 0u);
  ASSERT_TRUE(m.tx.sapling && m.tx.orchard);
  EXPECT_EQ(m.tx.sapling->spends.size(), 2u);

  EXPECT_EQ(unspent(w->data().sapling->tip->notes).first, 0u);
  EXPECT_EQ(own_unspent(w->data().sapling->tip->orchard_notes), std::vector<uint64_t>{30'000});
}

TEST_F(PayAfterNu1, PaysOrchardExactlyAndWithChange) {
  mine_notes({}, {200'000, 100'000});
  sync_ok();
  // One spend and one output: two actions, 10,000 zats; the larger note
  // pays exactly.
  auto exact = w->send_from_shielded(receiver_orchard_only(0), 190'000, std::nullopt);
  ASSERT_TRUE(exact) << exact.error().message();
  // The 200,000 note covers 190,000 plus the fee of 10,000 exactly, leaving no change.
  EXPECT_EQ(exact->change, 0u);
  EXPECT_EQ(exact->fee, 10'000u);
  const Mined first = confirm_and_mine(*w, *exact);
  EXPECT_EQ(first.pending.orchard_change, 0u);
  EXPECT_EQ(first.pending.nullifiers.size(), 1u);

  auto with_change = w->send_from_shielded(receiver_orchard_only(1), 40'000, "second");
  ASSERT_TRUE(with_change) << with_change.error().message();
  // The remaining 100,000 note pays 40,000 plus a fee of 10,000, leaving a change of 50,000.
  EXPECT_EQ(with_change->change, 50'000u);
  const Mined second = confirm_and_mine(*w, *with_change);
  EXPECT_EQ(second.pending.orchard_change, 50'000u);

  const auto [sapling, orchard] = received();
  EXPECT_TRUE(sapling.empty());
  EXPECT_EQ(orchard, (std::vector<Received>{{40'000, "second"}, {190'000, std::nullopt}}));
  EXPECT_EQ(own_unspent(w->data().sapling->tip->orchard_notes), std::vector<uint64_t>{50'000});
  EXPECT_EQ(unspent(w->data().sapling->tip->orchard_notes).first, 1u);
}

TEST_F(PayAfterNu1, AWithdrawalPaysThreeRecipientsAndItsPendingRowShowsTheTotal) {
  mine_notes({}, {500'000});
  sync_ok();
  const std::vector<records::Payment> payments = {
      {receiver_unified(0), 100'000, "first"},
      {receiver_orchard_only(7), 50'000, std::nullopt},
      {receiver_sapling(3), 30'000, "third"},
  };
  auto preview = w->prepare_withdrawal(payments);
  ASSERT_TRUE(preview) << preview.error().message();
  // 100,000 + 50,000 + 30,000 across the three recipients.
  EXPECT_EQ(preview->amount, 180'000u);
  EXPECT_EQ(preview->payments, payments);

  // Signed and recorded, not yet sent: the pending record and its history
  // row carry what all three recipients are paid.
  auto signed_tx = w->sign_preview(*preview);
  ASSERT_TRUE(signed_tx) << signed_tx.error().message();
  ASSERT_EQ(w->data().pending.size(), 1u);
  EXPECT_EQ(w->data().pending[0].amount, 180'000u);
  EXPECT_EQ(w->data().pending[0].to, payments[0].to);
  EXPECT_EQ(w->data().pending[0].orchard_change, preview->change);
  const auto rows = w->history(10);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].txid, signed_tx->txid);
  // The history row shows the total paid plus the fee as a negative amount.
  EXPECT_EQ(rows[0].amount, -static_cast<int64_t>(180'000 + preview->fee));

  auto sent = w->broadcast_signed(*signed_tx);
  ASSERT_TRUE(sent) << sent.error().message();
  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  // The block holds the coinbase at index 0 and the withdrawal at index 1.
  ASSERT_EQ(chain->block_transactions(chain->height()).size(), 2u);
  const tx::Transaction t = chain->block_transactions(chain->height())[1];
  ASSERT_TRUE(t.orchard && t.sapling);
  // The transaction has no transparent part, so the Sapling and Orchard value balances together
  // must equal the fee.
  EXPECT_EQ(t.orchard->value_balance + t.sapling->value_balance, static_cast<int64_t>(preview->fee));
  sync_ok();
  EXPECT_EQ(w->history(1).at(0).height, chain->height());

  const auto [sapling, orchard] = received();
  EXPECT_EQ(sapling, (std::vector<Received>{{30'000, "third"}}));
  EXPECT_EQ(orchard, (std::vector<Received>{{50'000, std::nullopt}, {100'000, "first"}}));
}

TEST_F(PayAfterNu1, ADoubleSpendFromARestoredCopyIsRejectedAndLeavesNoRecord) {
  mine_notes({}, {200'000});
  sync_ok();
  // The copy is restored from the same phrase and synced before the first payment is sent, so it
  // has no knowledge of the pending spend.
  wallet::Wallet copy = other_wallet(testsupport::kTestPhrase, "copy.wallet");
  ASSERT_TRUE(copy.sync(kLongBudget));

  auto first = w->send_from_shielded(receiver_orchard_only(0), 50'000, std::nullopt);
  ASSERT_TRUE(first) << first.error().message();
  auto sent = w->confirm_preview(*first);
  ASSERT_TRUE(sent) << sent.error().message();

  // The copy knows nothing of the pending transaction and spends the same
  // note again.
  auto second = copy.send_from_shielded(receiver_orchard_only(1), 60'000, std::nullopt);
  ASSERT_TRUE(second) << second.error().message();
  auto refused = copy.confirm_preview(*second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, util::ErrorKind::Rpc) << refused.error().message();
  // The rejected broadcast leaves no pending record, neither in memory nor in the file.
  EXPECT_TRUE(copy.data().pending.empty());
  EXPECT_TRUE(read_file(copy.path()).pending.empty());
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{sent->txid});

  // Once the first is mined the copy sees its note spent.
  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  ASSERT_TRUE(copy.sync(kLongBudget));
  // After the first payment is mined, the copy holds only that payment's change: 200,000 − 50,000
  // − fee.
  EXPECT_EQ(unspent(copy.data().sapling->tip->orchard_notes).second, 200'000u - 50'000 - first->fee);
}

TEST_F(PayAfterNu1, AWithheldBroadcastIsKeptAndSentByTheNextSync) {
  mine_notes({}, {200'000});
  sync_ok();
  auto preview = w->send_from_shielded(receiver_orchard_only(0), 80'000, "later");
  ASSERT_TRUE(preview) << preview.error().message();
  auto signed_tx = w->sign_preview(*preview);
  ASSERT_TRUE(signed_tx) << signed_tx.error().message();

  // The node closes every HTTP connection, so the broadcast fails as NodeUnreachable. The setting
  // is cleared before the next call.
  node.set_http_always(testnode::HttpAnswer{.close = true});
  auto sent = w->broadcast_signed(*signed_tx);
  node.set_http_always(std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, util::ErrorKind::NodeUnreachable) << sent.error().message();
  EXPECT_TRUE(chain->mempool().empty());
  // The signed transaction is kept both in memory and in the saved file, with its raw hex, so it
  // can be sent later.
  for (const auto& pending : {w->data().pending, read_file(path).pending}) {
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].txid, signed_tx->txid);
    EXPECT_EQ(pending[0].raw_hex, signed_tx->raw_hex);
  }
  // Its note stays out of reach meanwhile.
  EXPECT_TRUE(w->spendable_orchard_notes().empty());

  // This sync sends the kept transaction, which then appears in the mempool.
  sync_ok();
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{signed_tx->txid});
  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  sync_ok();
  EXPECT_EQ(w->history(1).at(0).height, chain->height());
  const auto [sapling, orchard] = received();
  EXPECT_EQ(orchard, (std::vector<Received>{{80'000, "later"}}));
}

}  // namespace
