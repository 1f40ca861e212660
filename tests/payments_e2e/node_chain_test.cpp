// Payments made while the node's chain moves under the wallet: right after
// a reorganisation replaced the wallet's tip, while the chain changes again
// during the confirmation, and after a node lied about its tip.
#include <gtest/gtest.h>

#include <atomic>

#include "payments_e2e/e2e_fixture.hpp"

namespace {

using namespace e2e;

class NodeChain : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    start(500, 0);
    fund(false);  // Sapling notes of 30,000, 20,000 and 100,000 in blocks 1 and 2
  }

  // A block paying someone else a Sapling note of `value`: it moves the
  // commitment tree, so its root is an anchor no other branch has.
  CoinbaseSpec foreign_note(uint64_t value) const {
    CoinbaseSpec b{.transparent_address = foreign_taddr};
    b.sapling = {out(foreign_sapling, value)};
    return b;
  }

  // The wallet synced to a tip with its own anchor, and that tip replaced
  // on the node by a block of the same height.
  void replace_synced_tip() {
    chain->mine(foreign_note(5));
    ASSERT_TRUE(sync_ok().caught_up);
    const std::string left = w->data().sapling->tip->block_hash;
    chain->reorg(1, {foreign_note(8)});
    ASSERT_NE(chain->block_hash(chain->height()), left);
  }
};

TEST_F(NodeChain, APaymentAskedForRightAfterAReorganisationIsBuiltOnTheNodesChain) {
  struct Case {
    const char* name;
    bool auto_sync;
  };
  // The command line syncs before previewing and again before signing; a
  // wallet that does not (the exchange server's) is caught by the check of
  // its tip before the build.
  const Case cases[] = {{"syncing by itself", true}, {"keeping its last sync", false}};
  uint64_t paid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w->set_auto_sync(c.auto_sync);
    replace_synced_tip();
    auto preview = w->send_from_shielded(receiver_sapling(), 10'000, c.name);
    ASSERT_TRUE(preview) << preview.error().message();
    auto sent = w->confirm_preview(*preview);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(chain->mempool(), std::vector<std::string>{sent->txid});
    EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(chain->height()));
    chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
    ASSERT_EQ(chain->block_transactions(chain->height()).size(), 2u);
    ASSERT_TRUE(sync_ok().caught_up);
    paid += 10'000;
  }
  uint64_t received_total = 0;
  for (const auto& r : received().first) received_total += r.value;
  EXPECT_EQ(received_total, paid);
}

TEST_F(NodeChain, AChainThatChangesAgainDuringTheConfirmationRefusesThePreview) {
  w->set_auto_sync(false);
  replace_synced_tip();
  auto preview = w->send_from_shielded(receiver_sapling(), 10'000, std::nullopt);
  ASSERT_TRUE(preview) << preview.error().message();

  // The confirmation's sync fetches the replacing block; right after it is
  // served, that block is replaced too.
  const uint32_t tip = chain->height();
  auto replaced = std::make_shared<std::atomic<bool>>(false);
  node.on("getblock", [c = chain, tip, replaced, again = foreign_note(9)](const Json& params) -> testnode::CallResult {
    testnode::CallResult r = c->call("getblock", params);
    if (params[0] == std::to_string(tip) && !replaced->exchange(true)) c->reorg(1, {again});
    return r;
  });
  auto refused = w->confirm_preview(*preview);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, util::ErrorKind::PreviewStale);
  EXPECT_EQ(refused.error().message(), "preview is stale: the chain changed; preview again");
  EXPECT_TRUE(*replaced);
  EXPECT_TRUE(w->data().pending.empty());
  EXPECT_TRUE(chain->mempool().empty());

  // A new preview is built on the chain as it is now.
  node.clear_scripts();
  preview = w->send_from_shielded(receiver_sapling(), 10'000, std::nullopt);
  ASSERT_TRUE(preview) << preview.error().message();
  auto sent = w->confirm_preview(*preview);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{sent->txid});
}

TEST_F(NodeChain, AfterANodeClaimedATipItCannotServeTheHonestNodeSyncsAndSends) {
  // 30 blocks beyond the real tip.
  node.on("getblockchaininfo", [c = chain](const Json& params) -> testnode::CallResult {
    Json info = std::get<Json>(c->call("getblockchaininfo", params));
    info["blocks"] = c->height() + 30;
    return info;
  });
  ASSERT_FALSE(w->sync(kLongBudget));

  node.clear_scripts();
  auto preview = w->send_from_shielded(receiver_sapling(), 10'000, std::nullopt);
  ASSERT_TRUE(preview) << preview.error().message();
  auto sent = w->confirm_preview(*preview);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{sent->txid});
}

}  // namespace
