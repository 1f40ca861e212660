// Withdrawals and shields asked for right after a reorganisation replaced
// the wallet's tip, before the server's sync thread has seen it: the road
// syncs first and builds on the node's chain, which accepts the result.
#include <gtest/gtest.h>

#include "exchange/withdraw_fixture.hpp"
#include "support/refused_hashes.hpp"

namespace {

using namespace withdrawtest;

// A block paying someone else: it moves the Sapling tree and, with
// `orchard`, the Orchard tree, so its roots are anchors no other branch has.
CoinbaseSpec foreign_notes(const std::string& taddr, const keys::RawAddress& sapling,
                           const keys::RawAddress& orchard, uint64_t value, bool with_orchard) {
  CoinbaseSpec b{.transparent_address = taddr};
  b.sapling = {out(sapling, value)};
  if (with_orchard) b.orchard = {out(orchard, value)};
  return b;
}

// Mines a tip of its own anchors, syncs the wallet to it, and replaces it on
// the node by a block of the same height that the wallet has not seen.
void replace_synced_tip(RegtestChain& chain, wallet::Wallet& w, const CoinbaseSpec& first,
                        const CoinbaseSpec& second) {
  chain.mine(first);
  auto synced = w.sync(kLongBudget);
  ASSERT_TRUE(synced && synced->caught_up);
  const std::string left = w.data().sapling->tip->block_hash;
  chain.reorg(1, {second});
  ASSERT_NE(chain.block_hash(chain.height()), left);
}

TEST_F(WithdrawTest, AWithdrawalRightAfterAReorganisationIsBuiltOnTheNodesChain) {
  replace_synced_tip(*chain, *w, foreign_notes(foreign_taddr, foreign_sapling, foreign_orchard, 5, false),
                     foreign_notes(foreign_taddr, foreign_sapling, foreign_orchard, 8, false));
  auto made = withdraw("after-reorg", two_payees());
  ASSERT_TRUE(made) << outcome(made);
  EXPECT_FALSE(made->rejected);
  EXPECT_EQ(exchange::withdrawal_status(*w, made->txid).status, "pending");
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{made->txid});
  EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(chain->height()));
  EXPECT_EQ(stored().sapling->tip->block_hash, chain->block_hash(chain->height()));

  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  ASSERT_EQ(chain->block_transactions(chain->height()).size(), 2u);
  sync_ok();
  EXPECT_EQ(exchange::withdrawal_status(*w, made->txid).status, "mined");
}

// A node that holds the wallet's tip block but will not give its hash says
// nothing of its chain: the withdrawal fails with the node's error, records
// nothing under its request id, and the same request succeeds once the node
// answers.
TEST_F(WithdrawTest, ARefusedTipFailsTheWithdrawalAndRecordsNothing) {
  const uint32_t tip = w->data().sapling->tip->height;
  const std::string tip_hash = w->data().sapling->tip->block_hash;
  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  testsupport::refuse_hashes(node, chain, [tip](uint32_t h) { return h == tip; });
  auto refused = withdraw("refused-tip", two_payees());
  ASSERT_FALSE(refused);
  const std::string h = std::to_string(tip);
  EXPECT_EQ(refused.error().message(),
            "node RPC error -8: getblockhash for block " + h + ": " + testsupport::refused_message(tip) +
                "; the node would not answer block " + h + ", the wallet's tip, so nothing was sent or recorded: try again");
  EXPECT_FALSE(w->data().exchange.sends.contains("refused-tip"));
  EXPECT_FALSE(stored().exchange.sends.contains("refused-tip"));
  EXPECT_TRUE(chain->mempool().empty());
  EXPECT_EQ(w->data().sapling->tip->block_hash, tip_hash) << "the refusal moved the scan";

  node.clear_scripts();
  auto made = withdraw("refused-tip", two_payees());
  ASSERT_TRUE(made) << outcome(made);
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{made->txid});
}

// After NU1 a shield has an Orchard output, whose bundle names an anchor.
class ShieldAfterNu1 : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    start(1, 0);
    fund(false);
    w->set_auto_sync(false);
  }
};

TEST_F(ShieldAfterNu1, AShieldRightAfterAReorganisationIsBuiltOnTheNodesChain) {
  replace_synced_tip(*chain, *w, foreign_notes(foreign_taddr, foreign_sapling, foreign_orchard, 5, true),
                     foreign_notes(foreign_taddr, foreign_sapling, foreign_orchard, 8, true));
  auto made = exchange::shield(*w, "shield-after-reorg", std::nullopt);
  ASSERT_TRUE(made) << outcome(made);
  EXPECT_FALSE(made->rejected);
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{made->txid});

  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  ASSERT_EQ(chain->block_transactions(chain->height()).size(), 2u);
  sync_ok();
  EXPECT_EQ(exchange::withdrawal_status(*w, made->txid).status, "mined");
}

}  // namespace
