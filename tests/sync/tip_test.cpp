// What a sync keeps of the node's tip: a height the node cannot back with a
// block is never stored, a rescan undoes whatever heights a node left in the
// wallet, and a tip replaced at the same height reaches the wallet file.
#include <gtest/gtest.h>

#include "sync/sync_fixture.hpp"
#include "support/node_tip.hpp"

namespace {

using namespace synctest;

// Makes the node claim `blocks` as its tip while it serves the real chain.
void claim_tip(testnode::TestNode& node, const std::shared_ptr<RegtestChain>& chain, uint32_t blocks) {
  node.on("getblockchaininfo", [chain, blocks](const Json& params) -> testnode::CallResult {
    Json info = std::get<Json>(chain->call("getblockchaininfo", params));
    info["blocks"] = blocks;
    return info;
  });
  node.on("getblockcount", [blocks](const Json&) -> testnode::CallResult { return Json(blocks); });
}

// The tip a lying node claims: `ahead` blocks beyond the real one, or the
// top of the height range.
struct LieCase {
  const char* name;
  uint64_t ahead;
};

TEST_F(SyncTest, ATipTheNodeCannotServeIsNotStoredAndAnHonestNodeSyncsAfterIt) {
  CoinbaseSpec mine{.transparent_address = taddr(seed, 0, 0)};
  mine.sapling = {out(sapling_addr, 1000)};
  chain->mine_n(101, mine);
  ASSERT_TRUE(sync_ok().caught_up);

  const LieCase cases[] = {{"the top of the range", 4294967295u}, {"30 blocks ahead", 30}, {"one block ahead", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t real = chain->height();
    const uint32_t claimed = static_cast<uint32_t>(std::min<uint64_t>(real + c.ahead, 4294967295u));
    const records::WalletData saved = read_file(path);
    claim_tip(node, chain, claimed);
    auto lied = w->sync(kLongBudget);
    ASSERT_FALSE(lied);
    EXPECT_NE(lied.error().message().find(std::to_string(claimed)), std::string::npos) << lied.error().message();
    EXPECT_EQ(w->data().transparent, saved.transparent);
    EXPECT_EQ(w->data().sapling, saved.sapling);
    EXPECT_EQ(read_file(path), saved);

    // The honest node, a block further on.
    node.clear_scripts();
    chain->mine(mine);
    auto honest = w->sync(kLongBudget);
    ASSERT_TRUE(honest) << honest.error().message();
    EXPECT_TRUE(honest->caught_up);
    EXPECT_EQ(honest->node_height, real + 1);
    EXPECT_EQ(w->data().transparent.height, real + 1);
    EXPECT_EQ(read_file(path).transparent.height, real + 1);
    EXPECT_TRUE(w->check_fresh()) << w->check_fresh().error().message();
  }
}

TEST_F(SyncTest, RescanIsAWayBackFromHeightsANodeLeftInTheWallet) {
  chain->mine_n(40, CoinbaseSpec{.transparent_address = taddr(seed, 0, 0)});
  ASSERT_TRUE(sync_ok().caught_up);
  const records::TransparentState synced = w->data().transparent;

  // What an earlier node's answer left in a wallet file: a transparent
  // height beyond the chain.
  struct Case {
    const char* name;
    uint32_t transparent_height;
  };
  const Case cases[] = {{"the top of the range", 4294967295u}, {"30 blocks ahead", 70}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w->data().transparent.height = c.transparent_height;
    ASSERT_TRUE(w->save());
    auto refused = w->sync(kLongBudget);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, util::ErrorKind::NotSynced);

    auto r = w->rescan(std::nullopt, kLongBudget);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->caught_up);
    EXPECT_EQ(w->data().transparent, synced);
    EXPECT_EQ(read_file(path).transparent, synced);
    EXPECT_TRUE(w->check_fresh()) << w->check_fresh().error().message();
  }

  // The server's reset does the same without syncing; its next round
  // brings the transparent state back.
  w->data().transparent.height = 4294967295u;
  ASSERT_EQ(w->reset_scan(std::nullopt, testsupport::kNodeFarAhead), 1u);
  EXPECT_EQ(read_file(path).transparent, records::TransparentState{});
  EXPECT_TRUE(sync_ok().caught_up);
  EXPECT_EQ(w->data().transparent, synced);
}

TEST_F(SyncTest, AReorganisationThatKeepsTheTipHeightReachesTheFile) {
  CoinbaseSpec paid{.transparent_address = foreign_taddr};
  paid.sapling = {out(sapling_addr, 1000)};
  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  chain->mine(paid);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(unspent(read_file(path).sapling->tip->notes).second, 1000u);

  // The block holding the note is replaced by one paying the wallet's
  // Orchard address instead: same height, as many wallet transactions.
  struct Case {
    const char* name;
    CoinbaseSpec branch;
    std::pair<size_t, uint64_t> sapling;
    std::pair<size_t, uint64_t> orchard;
  };
  CoinbaseSpec orchard_instead{.transparent_address = foreign_taddr};
  orchard_instead.orchard = {out(orchard_addr, 700)};
  CoinbaseSpec sapling_again{.transparent_address = foreign_taddr};
  sapling_again.sapling = {out(sapling_addr, 300)};
  const Case cases[] = {{"note moved to Orchard", orchard_instead, {0, 0}, {1, 700}},
                        {"note of another value", sapling_again, {1, 300}, {0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chain->reorg(1, {c.branch});
    ASSERT_EQ(chain->height(), 2u);
    const SyncOutcome o = sync_ok();
    EXPECT_EQ(o.node_height, 2u);
    const records::WalletData stored = read_file(path);
    ASSERT_TRUE(stored.sapling && stored.sapling->tip);
    EXPECT_EQ(stored.sapling, w->data().sapling);
    EXPECT_EQ(stored.sapling->tip->block_hash, chain->block_hash(2));
    EXPECT_EQ(unspent(stored.sapling->tip->notes), c.sapling);
    EXPECT_EQ(unspent(stored.sapling->tip->orchard_notes), c.orchard);
    for (const auto& [h, hash] : stored.sapling->note_blocks) EXPECT_EQ(hash, chain->block_hash(h)) << h;
  }
}

// The exchange server's sync thread runs its round without the wallet; a
// payment request meanwhile finds the wallet's tip replaced on the node and
// syncs first. The round, applied after that, must not take the wallet back
// to the block the node has left.
TEST_F(SyncTest, ARoundStartedBeforeTheWalletFollowedAReorganisationDoesNotTakeItBack) {
  CoinbaseSpec paid{.transparent_address = foreign_taddr};
  paid.sapling = {out(sapling_addr, 1000)};
  chain->mine_n(3, paid);
  ASSERT_TRUE(sync_ok().caught_up);

  auto snap = w->sync_snapshot();
  ASSERT_TRUE(snap);
  auto report = chainsync::run_round(std::move(*snap), kLongBudget);
  CoinbaseSpec instead{.transparent_address = foreign_taddr};
  instead.orchard = {out(orchard_addr, 700)};
  chain->reorg(1, {instead});

  auto followed = w->sync_if_tip_left();
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_TRUE(*followed);
  ASSERT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(3));

  auto applied = w->apply_sync(std::move(report));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_FALSE(applied->caught_up);
  EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(3));
  EXPECT_EQ(unspent(w->data().sapling->tip->orchard_notes).second, 700u);
  EXPECT_EQ(read_file(path).sapling, w->data().sapling);

  EXPECT_TRUE(applied->stale);

  // A tip still on the node's chain is left alone.
  node.clear_requests();
  followed = w->sync_if_tip_left();
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_FALSE(*followed);
  EXPECT_EQ(methods(), (std::vector<std::string>{"getblockcount", "getblockhash"}));
}

// The same race with coins: the round saw a block that paid the wallet's
// transparent address; the reorganisation replaced it by one that pays
// someone else. The round, applied after the wallet followed the node,
// brings back neither the coin nor the height of the block that is gone.
TEST_F(SyncTest, ARoundStartedBeforeTheWalletFollowedAReorganisationKeepsItsTransparentState) {
  CoinbaseSpec elsewhere{.transparent_address = foreign_taddr};
  elsewhere.sapling = {out(sapling_addr, 1000)};
  chain->mine_n(2, elsewhere);
  CoinbaseSpec mine{.transparent_address = taddr(seed, 0, 0)};
  chain->mine(mine);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(w->data().transparent.utxos.size(), 1u);

  auto snap = w->sync_snapshot();
  ASSERT_TRUE(snap);
  auto report = chainsync::run_round(std::move(*snap), kLongBudget);
  ASSERT_EQ(std::get<chainsync::TransparentScan>(report.transparent).utxos.size(), 1u);
  chain->reorg(1, {elsewhere, elsewhere});
  ASSERT_EQ(chain->height(), 4u);

  auto followed = w->sync_if_tip_left();
  ASSERT_TRUE(followed) << followed.error().message();
  ASSERT_TRUE(*followed);
  ASSERT_TRUE(w->data().transparent.utxos.empty());
  ASSERT_EQ(w->data().transparent.height, 4u);
  const records::WalletData followed_file = read_file(path);

  auto applied = w->apply_sync(std::move(report));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(applied->stale);
  EXPECT_FALSE(applied->caught_up);
  EXPECT_TRUE(w->data().transparent.utxos.empty());
  EXPECT_EQ(w->data().transparent.height, 4u);
  EXPECT_EQ(w->data().sapling->tip->height, 4u);
  EXPECT_EQ(read_file(path), followed_file);
  const wallet::BalanceSummary balance = w->balance();
  EXPECT_EQ(balance.transparent + balance.immature + balance.coinbase_to_shield, 0u);
}

// A reorganisation between the round's transparent stage and its scan: the
// transparent stage read a block 3 that paid the wallet, the scan read the
// block that replaced it (or met a chain that no longer reaches 3). Nothing
// of such a round is applied, it reports not caught up, and the next round
// reads one chain.
TEST_F(SyncTest, ARoundThatReadTwoChainsAppliesNothing) {
  struct Case {
    const char* name;
    uint32_t dropped;  // blocks the node drops: the paying block and those below it
    uint32_t branch;   // blocks of the new branch in their place
  };
  const Case cases[] = {{"the block replaced", 1, 1}, {"a shorter chain", 2, 1}};
  CoinbaseSpec elsewhere{.transparent_address = foreign_taddr};
  elsewhere.sapling = {out(sapling_addr, 1000)};
  chain->mine_n(2, elsewhere);
  auto payee = w->next_transparent_address(transparent::kExternalChain);
  ASSERT_TRUE(payee) << payee.error().message();
  ASSERT_TRUE(sync_ok().caught_up);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t base = chain->height();
    const uint32_t after = base + 1 - c.dropped + c.branch;
    chain->mine(CoinbaseSpec{.transparent_address = payee->second});
    const records::WalletData before = read_file(path);

    // The transparent stage reads the paying block's coin and transaction,
    // then the node moves.
    auto moved = std::make_shared<bool>(false);
    node.on("getrawtransaction", [c = chain, moved, k = c.dropped, n = c.branch,
                                   elsewhere](const Json& params) -> testnode::CallResult {
      testnode::CallResult answer = c->call("getrawtransaction", params);
      if (!*moved) c->reorg(k, std::vector<CoinbaseSpec>(n, elsewhere));
      *moved = true;
      return answer;
    });
    auto snap = w->sync_snapshot();
    ASSERT_TRUE(snap);
    auto report = chainsync::run_round(std::move(*snap), kLongBudget);
    ASSERT_EQ(std::get<chainsync::TransparentScan>(report.transparent).utxos.size(), 1u);
    ASSERT_EQ(chain->height(), after);
    node.clear_scripts();

    auto applied = w->apply_sync(std::move(report));
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_FALSE(applied->caught_up);
    EXPECT_TRUE(applied->stale);
    EXPECT_EQ(w->data().transparent, before.transparent);
    EXPECT_EQ(w->data().sapling, before.sapling);
    EXPECT_EQ(read_file(path), before);
    const wallet::BalanceSummary balance = w->balance();
    EXPECT_EQ(balance.transparent + balance.immature + balance.coinbase_to_shield, 0u);

    // The next rounds read the node's one chain.
    const SyncOutcome next = sync_ok();
    EXPECT_TRUE(next.caught_up);
    EXPECT_EQ(next.node_height, after);
    EXPECT_TRUE(w->data().transparent.utxos.empty());
    EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(after));
  }
}

// A round whose node check failed says so, even when it is also stale: the
// failure is what the caller reports.
TEST_F(SyncTest, AFailedNodeCheckIsReportedBeforeStaleness) {
  chain->mine_n(2);
  ASSERT_TRUE(sync_ok().caught_up);
  auto snap = w->sync_snapshot();
  ASSERT_TRUE(snap);
  node.stop();
  auto report = chainsync::run_round(std::move(*snap), kLongBudget);
  ASSERT_FALSE(report.chain);
  ASSERT_TRUE(w->reset_scan(std::nullopt, testsupport::kNodeFarAhead));  // the round is stale now too
  auto applied = w->apply_sync(std::move(report));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, util::ErrorKind::NodeUnreachable) << applied.error().message();
}

}  // namespace
