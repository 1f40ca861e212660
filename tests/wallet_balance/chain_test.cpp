// A wallet restored from its phrase and synced against the regtest chain:
// mined coins to its transparent, Sapling and Orchard addresses (and to its
// change addresses) in the balance, the gates and the history.
#include <gtest/gtest.h>

#include "sync/sync_fixture.hpp"
#include "wallet/balance.hpp"

namespace {

using namespace synctest;

class ChainBalanceTest : public SyncTest {};

TEST_F(ChainBalanceTest, MinedCoinsByPoolAndKindBeforeAndAfterMaturity) {
  const auto sapling_change = w->keys().sapling_internal_address();
  const auto orchard_change = w->keys().orchard_internal_address();
  ASSERT_TRUE(sapling_change && orchard_change);
  EXPECT_NE(*sapling_change, sapling_addr);
  EXPECT_NE(*orchard_change, orchard_addr);

  CoinbaseSpec ours{.transparent_address = taddr(seed, 0, 0)};
  ours.sapling = {out(sapling_addr, 1000), out(*sapling_change, 30)};
  ours.orchard = {out(orchard_addr, 2000), out(*orchard_change, 40)};
  chain->mine(ours);                                                       // block 1
  chain->mine_n(97, CoinbaseSpec{.transparent_address = foreign_taddr});  // to 98
  sync_ok();
  ASSERT_EQ(w->data().transparent.height, 98u);

  // 98 confirmations: immature. Shielded notes count at once; the Orchard
  // sum does not wait for NU1 (not scheduled on this chain).
  auto b = w->balance();
  EXPECT_EQ(b, (wallet::BalanceSummary{.transparent = 0,
                                       .immature = 625'000'000,
                                       .coinbase_to_shield = 0,
                                       .pending_change = 0,
                                       .sapling = 1030,
                                       .sapling_pending = 0,
                                       .orchard = 2040,
                                       .orchard_pending = 0,
                                       .sapling_frozen = 0,
                                       .total = 625'000'000 + 1030 + 2040,
                                       .height = 98}));
  EXPECT_EQ(w->immature_coinbase(), (std::pair<uint64_t, uint32_t>{625'000'000, 101}));

  // The scanner files the notes paid to the change addresses as change.
  const auto& tip = *w->data().sapling->tip;
  for (const auto& n : tip.notes) EXPECT_EQ(n.internal, n.value == 30) << n.value;
  for (const auto& n : tip.orchard_notes) EXPECT_EQ(n.internal, n.value == 40) << n.value;

  const auto rows = w->history(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].txid, coinbase_txid(1));
  EXPECT_EQ(rows[0].height, std::optional<uint32_t>(1));
  EXPECT_EQ(rows[0].confirmations, 98u);
  EXPECT_EQ(rows[0].amount, 625'000'000 + 1030 + 2040);
  EXPECT_EQ(rows[0].fee, std::nullopt);
  EXPECT_TRUE(rows[0].addresses.empty());
  EXPECT_TRUE(rows[0].coinbase && rows[0].shielded && rows[0].orchard);

  // 99 and 100 confirmations.
  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  sync_ok();
  EXPECT_EQ(w->balance().immature, 625'000'000u);
  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  sync_ok();
  b = w->balance();
  EXPECT_EQ(b.immature, 0u);
  EXPECT_EQ(b.coinbase_to_shield, 625'000'000u);
  EXPECT_EQ(b.transparent, 0u);
  EXPECT_EQ(b.total, 625'000'000u + 1030 + 2040);
  EXPECT_EQ(w->immature_coinbase(), std::nullopt);
  EXPECT_TRUE(w->spendable_utxos().empty());

  ASSERT_TRUE(w->set_allow_unshielded_coinbase(true));
  b = w->balance();
  EXPECT_EQ(b.transparent, 625'000'000u);
  EXPECT_EQ(b.coinbase_to_shield, 0u);
  const auto utxos = w->spendable_utxos();
  ASSERT_EQ(utxos.size(), 1u);
  EXPECT_EQ(utxos[0].txid, coinbase_txid(1));
  EXPECT_EQ(utxos[0].address, taddr(seed, 0, 0));

  // Sapling is open (NU2 not scheduled); Orchard spends wait for NU1.
  EXPECT_EQ(w->sapling_notes_if_allowed().size(), 2u);
  EXPECT_TRUE(w->orchard_notes_if_active().empty());
  EXPECT_EQ(w->spendable_orchard_notes().size(), 2u);
}

}  // namespace
