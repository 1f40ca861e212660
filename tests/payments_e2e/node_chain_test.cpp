// Payments made while the node's chain moves under the wallet: right after
// a reorganisation replaced the wallet's tip, while the chain changes again
// during the confirmation, after a node lied about its tip, and while the
// node is behind the wallet's tip.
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

  // Makes the node answer as one still at `height` (restarted from an older
  // copy of the chain, or catching up): the blocks above it are unknown to it.
  void hold_node_at(uint32_t height) {
    node.on("getblockchaininfo", [c = chain, height](const Json& params) -> testnode::CallResult {
      Json info = std::get<Json>(c->call("getblockchaininfo", params));
      info["blocks"] = height;
      info["headers"] = height;
      info["bestblockhash"] = c->block_hash(height);
      return info;
    });
    node.on("getblockcount", [height](const Json&) -> testnode::CallResult { return Json(height); });
    node.on("getblockhash", [c = chain, height](const Json& params) -> testnode::CallResult {
      if (params[0].get<int64_t>() > height) return testnode::NodeError{-8, "Block height out of range"};
      return c->call("getblockhash", params);
    });
    node.on("getblock", [c = chain, height](const Json& params) -> testnode::CallResult {
      const std::string& at = params[0].get_ref<const std::string&>();
      if (at.size() < 64 && std::stoul(at) > height) return testnode::NodeError{-8, "Block height out of range"};
      return c->call("getblock", params);
    });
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

  // The confirmation's sync fetches the replacing block, and its round asks
  // for the tip block once more to vouch for what it read; right after that
  // answer, the block is replaced too. A change the round would see makes
  // it read again instead.
  const uint32_t tip = chain->height();
  auto served = std::make_shared<std::atomic<bool>>(false);
  auto replaced = std::make_shared<std::atomic<bool>>(false);
  node.on("getblock", [c = chain, tip, served](const Json& params) -> testnode::CallResult {
    if (params[0] == std::to_string(tip)) *served = true;
    return c->call("getblock", params);
  });
  node.on("getblockhash",
          [c = chain, tip, served, replaced, again = foreign_note(9)](const Json& params) -> testnode::CallResult {
            testnode::CallResult r = c->call("getblockhash", params);
            if (params[0] == tip && *served && !replaced->exchange(true)) c->reorg(1, {again});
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

// A node that is merely behind the wallet (no other chain) fails the check
// of the tip before the build; the wallet follows it down as far as its
// scan history reaches and builds there, and farther down says the node is
// behind.
TEST_F(NodeChain, ANodeBehindTheWalletsTipIsFollowedOrNamedAsBehind) {
  struct Case {
    const char* name;
    uint32_t behind;
    bool sent;
  };
  const Case cases[] = {{"20 blocks behind", 20, true}, {"21 blocks behind", 21, false}};
  w->set_auto_sync(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chain->mine_n(c.behind, CoinbaseSpec{.transparent_address = foreign_taddr});
    ASSERT_TRUE(sync_ok().caught_up);
    const uint32_t scanned = w->tip_height();
    auto preview = w->send_from_shielded(receiver_sapling(), 10'000, std::nullopt);
    ASSERT_TRUE(preview) << preview.error().message();

    const uint32_t node_at = scanned - c.behind;
    hold_node_at(node_at);
    auto sent = w->confirm_preview(*preview);
    node.clear_scripts();
    if (c.sent) {
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(node_at));
      EXPECT_EQ(chain->mempool(), std::vector<std::string>{sent->txid});
      chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
      ASSERT_EQ(chain->block_transactions(chain->height()).size(), 2u);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().kind, util::ErrorKind::NotSynced);
      EXPECT_EQ(sent.error().message(), "not ready to send: the node is at block " + std::to_string(node_at) +
                                            ", more than 20 blocks behind this wallet (block " +
                                            std::to_string(scanned) + ")");
      EXPECT_TRUE(w->data().pending.empty());
      EXPECT_TRUE(chain->mempool().empty());
    }
    ASSERT_TRUE(sync_ok().caught_up);
  }
}

}  // namespace
