// After NU2 the network is Orchard only: an Orchard payment to another
// wallet through the whole road, built for the NU2 branch, with the wallet's
// Sapling notes left frozen, mined and received with its memo. Once when NU2
// arrives while the wallet holds notes of both pools, once when the chain is
// Orchard only from its first block.
#include <gtest/gtest.h>

#include "payments_e2e/e2e_fixture.hpp"

namespace {

using namespace e2e;

struct Nu2Case {
  const char* name;
  uint32_t nu2;
  // A Sapling note received before NU2 (none when NU2 is at block 1).
  uint64_t sapling_note;
  // Pay the receiver's unified address with both receivers (else one with
  // the Orchard receiver only, all a wallet has once NU2 is at block 1).
  bool unified_with_sapling;
};

void PrintTo(const Nu2Case& c, std::ostream* os) { *os << c.name; }

class PayAfterNu2 : public E2ETest, public ::testing::WithParamInterface<Nu2Case> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    start(1, GetParam().nu2);
  }
};

TEST_P(PayAfterNu2, AnOrchardPaymentReachesTheOtherWallet) {
  const Nu2Case& c = GetParam();
  mine_notes(c.sapling_note ? std::vector<uint64_t>{c.sapling_note} : std::vector<uint64_t>{}, {200'000});
  chain->mine_n(5, CoinbaseSpec{.transparent_address = foreign_taddr});
  sync_ok();
  const uint32_t target = w->next_height();
  ASSERT_GE(target, c.nu2);
  EXPECT_EQ(chain->branch_id(target), 0x034e4c54u);

  const std::string payee = c.unified_with_sapling ? receiver_unified(2) : receiver_orchard_only(2);
  auto preview = w->send_from_shielded(payee, 120'000, "paid after NU2");
  ASSERT_TRUE(preview) << preview.error().message();
  // One Orchard spend, the payment and the change: two actions.
  EXPECT_EQ(preview->fee, 10'000u);
  EXPECT_EQ(preview->change, 70'000u);
  EXPECT_EQ(preview->orchard_spends, 1u);
  EXPECT_EQ(preview->shielded_spends, 1u);

  const Mined m = confirm_and_mine(*w, *preview);
  EXPECT_EQ(m.tx.consensus_branch_id, 0x034e4c54u);
  EXPECT_FALSE(m.tx.sapling);
  ASSERT_TRUE(m.tx.orchard);
  EXPECT_EQ(m.tx.orchard->actions.size(), 2u);
  EXPECT_LE(m.tx.expiry_height, target + 40);
  EXPECT_EQ(m.pending.orchard_change, 70'000u);
  EXPECT_EQ(m.pending.shielded_change, 0u);

  // The receiver sees the note with its memo, in its balance and history.
  const auto [sapling, orchard] = received();
  EXPECT_TRUE(sapling.empty());
  EXPECT_EQ(orchard, (std::vector<Received>{{120'000, "paid after NU2"}}));
  EXPECT_EQ(receiver().balance().orchard, 120'000u);
  EXPECT_EQ(receiver().balance().total, 120'000u);
  const auto rows = receiver().history(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].txid, m.tx.txid.reversed_hex());
  EXPECT_EQ(rows[0].amount, 120'000);
  EXPECT_EQ(rows[0].memos, std::vector<std::string>{"paid after NU2"});

  // The sender keeps its Orchard change; its Sapling note is untouched and
  // frozen, outside the total.
  EXPECT_EQ(own_unspent(w->data().sapling->tip->orchard_notes), std::vector<uint64_t>{70'000});
  EXPECT_EQ(unspent(w->data().sapling->tip->notes).second, c.sapling_note);
  const wallet::BalanceSummary b = w->balance();
  EXPECT_EQ(b.orchard, 70'000u);
  EXPECT_EQ(b.sapling, 0u);
  EXPECT_EQ(b.sapling_frozen, c.sapling_note);
}

INSTANTIATE_TEST_SUITE_P(Nu2, PayAfterNu2,
                         ::testing::Values(Nu2Case{"NU2ArrivesWithNotesOfBothPools", 4, 30'000, true},
                                           Nu2Case{"OrchardOnlyFromBlockOne", 1, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
