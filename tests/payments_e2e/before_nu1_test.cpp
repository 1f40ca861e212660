// Before NU1: shielding mined coins into Sapling, transparent payments from
// mined coins under the allow-coinbase switch, and Sapling payments with a
// text memo, each through the whole road and received by another wallet.
#include <gtest/gtest.h>

#include "payments_e2e/e2e_fixture.hpp"

namespace {

using namespace e2e;

class PayBeforeNu1 : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    start(500, 0);
    fund(false);  // three mature coinbases; Sapling notes of 30,000, 20,000 and 100,000
  }
};

TEST_F(PayBeforeNu1, ShieldsMatureCoinbaseIntoSapling) {
  auto preview = w->shield_all(false);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->pool, "sapling");
  EXPECT_EQ(preview->transparent_inputs, 3u);
  // Three inputs and two Sapling outputs (the own output and its padding).
  EXPECT_EQ(preview->fee, 25'000u);
  const uint64_t shielded = 3 * kCoinbase - 25'000;
  EXPECT_EQ(preview->amount, shielded);
  // The record names the inputs in plan order, which is the order the
  // transaction spends them in.
  std::vector<std::string> planned;
  for (const auto& u : std::get<tx::Plan>(w->previews().at(preview->id).plan).inputs)
    planned.push_back(tx::outpoint_text(u));
  std::vector<std::string> owned;
  for (const auto& u : own_utxos()) owned.push_back(tx::outpoint_text(u));
  std::vector<std::string> sorted_planned = planned;
  std::sort(sorted_planned.begin(), sorted_planned.end());
  std::sort(owned.begin(), owned.end());
  EXPECT_EQ(sorted_planned, owned);

  const Mined m = confirm_and_mine(*w, *preview);
  EXPECT_EQ(m.pending.inputs, planned);
  std::vector<std::string> spent;
  for (const auto& in : m.tx.vin)
    spent.push_back(tx::outpoint_text(util::to_hex_reversed(in.prevout.hash), in.prevout.n));
  EXPECT_EQ(spent, planned);
  EXPECT_EQ(m.pending.to, preview->to);
  EXPECT_EQ(m.pending.amount, shielded);
  EXPECT_EQ(m.pending.fee, 25'000u);
  EXPECT_EQ(m.pending.change, 0u);
  EXPECT_FALSE(m.pending.change_address);
  EXPECT_TRUE(m.pending.nullifiers.empty());
  EXPECT_EQ(m.pending.shielded_change, shielded);
  EXPECT_EQ(m.pending.orchard_change, 0u);
  EXPECT_EQ(m.pending.expiry_height, m.tx.expiry_height);
  ASSERT_TRUE(m.tx.sapling);
  EXPECT_FALSE(m.tx.orchard);
  EXPECT_TRUE(m.tx.vout.empty());

  EXPECT_TRUE(w->data().transparent.utxos.empty());
  EXPECT_EQ(own_unspent(w->data().sapling->tip->notes), std::vector<uint64_t>{shielded});
}

TEST_F(PayBeforeNu1, PaysATransparentAddressFromMinedCoinsUnderTheSwitch) {
  // Without the switch mined coins are only shielded.
  EXPECT_EQ(w->send(receiver_taddr(), 700'000'000, std::nullopt).error().kind, util::ErrorKind::InsufficientFunds);
  ASSERT_TRUE(w->set_allow_unshielded_coinbase(true));
  auto preview = w->send(receiver_taddr(), 700'000'000, std::nullopt);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->kind, "transparent");
  ASSERT_TRUE(preview->change_to);
  EXPECT_EQ(*preview->change_to, taddr(seed, 1, 0));
  const uint64_t change = preview->change;
  EXPECT_EQ(change, 2 * kCoinbase - 700'000'000 - preview->fee);

  const Mined m = confirm_and_mine(*w, *preview);
  EXPECT_EQ(m.pending.amount, 700'000'000u);
  EXPECT_EQ(m.pending.change, change);
  EXPECT_EQ(m.pending.change_address, preview->change_to);
  EXPECT_FALSE(m.tx.sapling);
  EXPECT_FALSE(m.tx.orchard);
  EXPECT_EQ(w->data().next_internal, 1u);

  // The payee's wallet holds the payment; the change is back at the
  // wallet's internal address.
  ASSERT_TRUE(receiver().sync(kLongBudget));
  ASSERT_EQ(receiver().data().transparent.utxos.size(), 1u);
  EXPECT_EQ(receiver().data().transparent.utxos[0].satoshis, 700'000'000u);
  EXPECT_EQ(receiver().data().transparent.utxos[0].address, receiver_taddr());
  bool change_seen = false;
  for (const auto& u : w->data().transparent.utxos)
    if (u.address == *preview->change_to) change_seen = u.satoshis == change;
  EXPECT_TRUE(change_seen);
}

TEST_F(PayBeforeNu1, PaysASaplingAddressWithATextMemo) {
  const std::string memo = "rent for May \xE2\x9C\x93";
  auto preview = w->send_from_shielded(receiver_sapling(), 60'000, memo);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->memo, memo);
  EXPECT_EQ(preview->pool, "sapling");

  const Mined m = confirm_and_mine(*w, *preview);
  ASSERT_TRUE(m.tx.sapling);
  EXPECT_EQ(m.pending.amount, 60'000u);
  EXPECT_EQ(m.pending.nullifiers.size(), m.tx.sapling->spends.size());
  EXPECT_EQ(m.pending.shielded_change, preview->change);

  const auto [sapling, orchard] = received();
  EXPECT_EQ(sapling, (std::vector<Received>{{60'000, memo}}));
  EXPECT_TRUE(orchard.empty());
  if (preview->change > 0) {
    EXPECT_EQ(own_unspent(w->data().sapling->tip->notes), std::vector<uint64_t>{preview->change});
  }
}

}  // namespace
