// Payments built in the last 40 blocks before a network upgrade: each kind
// expires on the block before the upgrade, not 40 blocks on, and the node
// takes and mines it there. One chain carries both upgrades, so the rows
// run in order and each leaves the funds the next one spends.
#include <gtest/gtest.h>

#include <functional>

#include "payments_e2e/e2e_fixture.hpp"

namespace {

using namespace e2e;

// The wallet starts at block 103: three rows before NU1 (targets 104 to
// 106), four between NU1 and NU2 (107 to 110). The last row before each
// upgrade is built for the upgrade's previous block, which is then its
// expiry height too.
constexpr uint32_t kNu1 = 107;
constexpr uint32_t kNu2 = 111;

class PayNearUpgrades : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    start(kNu1, kNu2);
    // Two mature coinbases and one Sapling note: few notes, few proofs.
    CoinbaseSpec b1{.transparent_address = taddr(seed, 0, 0)};
    b1.sapling = {out(sapling_addr, kSapling100k)};
    chain->mine(b1);
    chain->mine(CoinbaseSpec{.transparent_address = taddr(seed, 0, 0)});
    chain->mine_n(101, CoinbaseSpec{.transparent_address = foreign_taddr});
    ASSERT_TRUE(sync_ok().caught_up);
    ASSERT_TRUE(w->set_allow_unshielded_coinbase(true));
  }
};

TEST_F(PayNearUpgrades, EachKindExpiresOnTheBlockBeforeTheUpgrade) {
  struct Row {
    const char* name;
    uint32_t upgrade;  // the next upgrade at the row's target height
    bool sapling, orchard;  // the bundles the transaction carries
    std::function<util::Result<wallet::Preview>()> preview;
  };
  // Before NU1 the chain takes no Orchard action, so neither an Orchard
  // payment nor a move to Orchard is built there; from NU1 on a payment
  // has no transparent recipient, so none is built before NU2.
  const Row rows[] = {
      {"transparent payment before NU1", kNu1, false, false,
       [&] { return w->send(receiver_taddr(), 100'000'000, std::nullopt); }},
      {"Sapling payment before NU1", kNu1, true, false,
       [&] { return w->send_from_shielded(receiver_sapling(), 60'000, std::nullopt); }},
      // One output, so that another one is left for the shield before NU2.
      {"shield into Sapling on the last block before NU1", kNu1, true, false,
       [&] { return w->shield(std::nullopt, false, 1); }},
      // Paid before the wallet holds Orchard notes, so from Sapling notes;
      // from NU1 on the change goes to Orchard.
      {"Sapling payment before NU2", kNu2, true, true,
       [&] { return w->send_from_shielded(receiver_sapling(), 20'000, std::nullopt); }},
      {"shield into Orchard before NU2", kNu2, false, true, [&] { return w->shield_all(true); }},
      {"Orchard payment before NU2", kNu2, false, true,
       [&] { return w->send_from_shielded(receiver_orchard_only(0), 75'000, std::nullopt); }},
      {"move to Orchard on the last block before NU2", kNu2, true, true, [&] { return w->move_to_orchard(); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const uint32_t target = w->next_height();
    const uint32_t cap = r.upgrade - 1;
    // Within 40 blocks of the upgrade: the usual expiry would pass it.
    ASSERT_LT(target, r.upgrade);
    ASSERT_GT(target + 40, cap);

    auto preview = r.preview();
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(preview->expiry_height, cap);
    const Mined m = confirm_and_mine(*w, *preview);
    ASSERT_EQ(chain->height(), target);
    EXPECT_EQ(m.tx.consensus_branch_id, chain->branch_id(target));
    EXPECT_EQ(m.tx.sapling.has_value(), r.sapling);
    EXPECT_EQ(m.tx.orchard.has_value(), r.orchard);
    EXPECT_EQ(m.tx.expiry_height, cap);
    EXPECT_EQ(m.pending.expiry_height, cap);
  }
  EXPECT_EQ(chain->height(), kNu2 - 1);
}

}  // namespace
