// Previews that must not become transactions once the chain has moved on or
// the caller's copy is not the one made: nothing reaches the node and no
// pending record is left.
#include <gtest/gtest.h>

#include "payments_e2e/e2e_fixture.hpp"

namespace {

using namespace e2e;

// NU1 from block 1, NU2 from block 110.
class PayBeforeNu2 : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    start(1, 110);
    fund(true);
  }

  std::vector<std::string> sends() const {
    std::vector<std::string> out;
    for (const auto& p : params_of("sendrawtransaction")) out.push_back(p.dump());
    return out;
  }
};

TEST_F(PayBeforeNu2, AlteredOldAndNoLongerPayablePreviewsSendNothing) {
  // Altered: another memo than the one previewed.
  auto altered = w->send_from_shielded(receiver_sapling(), 20'000, "as previewed");
  ASSERT_TRUE(altered) << altered.error().message();
  wallet::Preview changed = *altered;
  changed.memo = "something else";
  EXPECT_EQ(w->confirm_preview(changed).error().message(), "preview is stale: preview was modified; preview again");
  EXPECT_EQ(w->confirm_preview(*altered).error().message(), "preview is stale: unknown preview id; preview again");

  // Made 601 seconds before it is confirmed.
  auto old = w->send_from_shielded(receiver_sapling(), 20'000, std::nullopt);
  ASSERT_TRUE(old) << old.error().message();
  auto entry = w->take_preview(old->id);
  ASSERT_TRUE(entry);
  entry->created -= 601;
  w->insert_preview(std::move(*entry));
  EXPECT_EQ(w->confirm_preview(*old).error().message(),
            "preview is stale: preview older than 10 minutes; preview again");

  // A Sapling payment previewed at block 104 expires at 109 at the latest;
  // by the time it is confirmed the chain is at 109 and the next block is
  // Orchard only.
  auto sapling = w->send_from_shielded(receiver_sapling(), 20'000, std::nullopt);
  ASSERT_TRUE(sapling) << sapling.error().message();
  EXPECT_EQ(sapling->expiry_height, 109u);
  chain->mine_n(6, CoinbaseSpec{.transparent_address = foreign_taddr});
  auto late = w->confirm_preview(*sapling);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "this payment spends or creates a Sapling note, and Tovalin Regtest is Orchard only from block 110 (NU2); "
            "preview it again");
  EXPECT_EQ(w->tip_height(), 109u);  // the confirmation synced first

  EXPECT_TRUE(sends().empty());
  EXPECT_TRUE(w->data().pending.empty());
  EXPECT_TRUE(read_file(path).pending.empty());
  EXPECT_TRUE(w->previews().empty());
}

}  // namespace
