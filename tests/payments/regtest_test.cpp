// Payment operations with auto-sync on against the loopback regtest node:
// the operation syncs before it plans, and refusals that need no chain data
// come before any node contact.
#include <gtest/gtest.h>

#include <algorithm>

#include "sync/sync_fixture.hpp"

namespace {

using namespace synctest;

class PayRegtest : public SyncTest {
 protected:
  void TearDown() override {
    chainspec::store_regtest_nu1(0);
    chainspec::store_regtest_nu2(0);
  }
};

TEST_F(PayRegtest, ShieldSyncsFirstAndTakesOnlyMatureMinedCoins) {
  // Coinbases at heights 1 to 110 pay the wallet; at target 111 those up to
  // height 11 have 100 confirmations.
  chain->mine_n(110, CoinbaseSpec{.transparent_address = taddr(seed, 0, 0)});
  ASSERT_TRUE(w->auto_sync());
  ASSERT_FALSE(w->chain_info());

  auto got = w->shield_all(false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(w->data().transparent.height, 110u);
  ASSERT_TRUE(w->chain_info());
  EXPECT_EQ(w->chain_info()->blocks, 110u);
  EXPECT_EQ(got->kind, "shield");
  EXPECT_EQ(got->pool, "sapling");
  EXPECT_EQ(got->to, w->own_receiver_text(false));
  EXPECT_EQ(got->transparent_inputs, 11u);
  EXPECT_EQ(got->fee, 5'000u * 13);
  EXPECT_EQ(got->amount, 11 * 625'000'000ull - 65'000);
  const auto& plan = std::get<tx::Plan>(w->previews().at(got->id).plan);
  for (const auto& u : plan.inputs) EXPECT_LE(u.height, 11u);
  EXPECT_EQ(w->previews().at(got->id).target_height, 111u);

  // The same mined coins are not swept while the switch is off.
  EXPECT_EQ(w->sweep(foreign_taddr).error().kind, util::ErrorKind::InsufficientFunds);
}

TEST_F(PayRegtest, ASweepFromAForeignAddressFailsBeforeAnyNodeContact) {
  chain->mine_n(3, CoinbaseSpec{.transparent_address = taddr(seed, 0, 0)});
  sync_ok();  // registers the address the coins were mined to
  node.clear_requests();
  auto got = w->sweep_address(foreign_taddr, foreign_taddr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid address: " + foreign_taddr + " is not an address of this wallet");
  EXPECT_TRUE(node.requests().empty());

  // The wallet's own address goes on to the node.
  auto own = w->sweep_address(taddr(seed, 0, 0), foreign_taddr);
  EXPECT_FALSE(node.requests().empty());
  ASSERT_FALSE(own);  // mined coins are not swept
  EXPECT_EQ(own.error().kind, util::ErrorKind::InsufficientFunds);
}

}  // namespace
