// The sync driver: rounds until one is caught up, the count of new
// addresses over all rounds, the end of a sync that makes no progress or
// whose rounds the node's changing chain, or a node refusing what they
// needed, kept from being applied, and the rescan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "support/refused_hashes.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using namespace synctest;

// Counts the node checks (one "getblockchaininfo" per round) and runs
// `at_check` before answering the check it names.
struct RoundCounter {
  std::atomic<int> checks{0};
};

void count_rounds(testnode::TestNode& node, const std::shared_ptr<RegtestChain>& chain,
                  const std::shared_ptr<RoundCounter>& counter, int at_check = 0,
                  std::function<void()> action = {}) {
  node.on("getblockchaininfo", [chain, counter, at_check, action](const Json& params) -> testnode::CallResult {
    if (++counter->checks == at_check && action) action();
    return chain->call("getblockchaininfo", params);
  });
}

TEST_F(SyncTest, RoundsWithoutProgressEndTheSyncAndAChangeResetsTheCount) {
  CoinbaseSpec mine_s{.transparent_address = foreign_taddr};
  mine_s.sapling = {out(sapling_addr, 1000)};
  chain->mine_n(30, mine_s);
  ASSERT_TRUE(sync_ok().caught_up);
  chain->mine(mine_s);
  break_blocks_from(31);

  struct Case {
    const char* name;
    int change_at;  // the round whose node check mines a block; 0: none
    int rounds;
    const char* message;
  };
  const Case cases[] = {
      {"identical rounds", 0, 4, "internal error: sync made no progress (scanned Some(30), node 31); try again"},
      {"node height changes in round 3", 3, 6,
       "internal error: sync made no progress (scanned Some(30), node 32); try again"},
  };
  for (const auto& c : cases) {
    auto counter = std::make_shared<RoundCounter>();
    count_rounds(node, chain, counter, c.change_at, [ch = chain] { ch->mine(); });
    const auto saved = read_file(path);
    auto r = w->sync(kLongBudget);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, util::ErrorKind::Internal) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(counter->checks.load(), c.rounds) << c.name;
    EXPECT_EQ(w->data().sapling->tip->height, 30u) << c.name;
    EXPECT_EQ(read_file(path).sapling, saved.sapling) << c.name;
  }
}

// A node whose chain changes during every round: no round can be applied,
// each reports the wallet where it stood, at the node's old height, and the
// sync ends after four rounds saying why.
TEST_F(SyncTest, RoundsTheNodesChainChangedDuringEndTheSyncSayingSo) {
  chain->mine_n(30, CoinbaseSpec{.transparent_address = foreign_taddr});
  ASSERT_TRUE(sync_ok().caught_up);
  auto counter = std::make_shared<RoundCounter>();
  count_rounds(node, chain, counter);
  // Each round's transparent stage finds the tip replaced by another block.
  auto replaced = std::make_shared<std::atomic<uint64_t>>(0);
  node.on("getaddresstxids", [c = chain, replaced, a = foreign_taddr](const Json& params) -> testnode::CallResult {
    c->reorg(1, {CoinbaseSpec{.transparent_address = a, .transparent_value = 600'000'000 - ++*replaced}});
    return c->call("getaddresstxids", params);
  });
  const auto saved = read_file(path);
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, util::ErrorKind::Internal);
  EXPECT_EQ(r.error().message(),
            "internal error: the node's chain changed during each of 4 sync rounds in a row, so none of them was "
            "applied (the last: the node's block 30 changed while the round read its chain); try again");
  EXPECT_EQ(counter->checks.load(), 4);
  EXPECT_EQ(read_file(path).sapling, saved.sapling);
}

// A node that answers the round's tip block when the round starts and
// refuses it when the round asks again to vouch for what it read: the round
// is not applied, and the sync fails with the node's error naming the
// method and the block, not a change of the chain.
TEST_F(SyncTest, ARoundWhoseTipTheNodeWillNotConfirmFailsWithTheNodesError) {
  chain->mine_n(30, CoinbaseSpec{.transparent_address = foreign_taddr});
  ASSERT_TRUE(sync_ok().caught_up);
  chain->mine_n(5, CoinbaseSpec{.transparent_address = foreign_taddr});
  constexpr uint32_t tip = 35;
  auto asked = std::make_shared<std::atomic<uint64_t>>(0);
  node.on("getblockhash", [c = chain, asked](const Json& params) -> testnode::CallResult {
    if (params.is_array() && !params.empty() && params[0] == tip && ++*asked % 2 == 0)
      return testnode::NodeError{testsupport::kRefusedCode, testsupport::refused_message(tip)};
    return c->call("getblockhash", params);
  });
  const auto saved = read_file(path);
  // A budget that ends each scan after one block, below the tip: the round
  // asks for the tip block again.
  auto r = w->sync(std::chrono::milliseconds(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, util::ErrorKind::Rpc);
  EXPECT_EQ(r.error().message(), "node RPC error -8: getblockhash for block 35: " + testsupport::refused_message(tip) +
                                     "; the node would not answer block 35, the round's tip: the round kept nothing "
                                     "of what it read and the next round asks again");
  EXPECT_EQ(read_file(path).sapling, saved.sapling);
}

// The rule behind both ends, round by round: four rounds alike end the sync,
// and only when every one of them was stale is the chain's change named.
TEST(StallWatch, FourRoundsAlikeEndTheSyncAndOnlyStaleOnesNameTheChange) {
  struct Round {
    uint32_t scanned;
    uint32_t node;
    bool stale;
    // A stale round made so by the wallet (its scan reset or moved by a
    // payment), rather than by the node's chain changing under it.
    bool by_wallet = false;
    const char* why = "";
  };
  struct Case {
    const char* name;
    std::vector<Round> rounds;
    size_t ends_at;  // the round (1-based) that ends the sync; 0: none does
    const char* message;
  };
  const std::string changed =
      "internal error: the node's chain changed during each of 4 sync rounds in a row, so none of them was applied; "
      "try again";
  const Case cases[] = {
      {"three alike", {{5, 5, true}, {5, 5, true}, {5, 5, true}}, 0, ""},
      {"four applied", {{4, 5, false}, {4, 5, false}, {4, 5, false}, {4, 5, false}}, 4,
       "internal error: sync made no progress (scanned Some(4), node 5); try again"},
      {"four stale", {{5, 5, true}, {5, 5, true}, {5, 5, true}, {5, 5, true}}, 4, changed.c_str()},
      {"the first applied, three stale", {{4, 5, false}, {4, 5, true}, {4, 5, true}, {4, 5, true}}, 4,
       "internal error: sync made no progress (scanned Some(4), node 5); try again"},
      {"one applied among stale ones", {{4, 5, true}, {4, 5, true}, {4, 5, false}, {4, 5, true}}, 4,
       "internal error: sync made no progress (scanned Some(4), node 5); try again"},
      // A change of the outcome starts the count again, with its staleness.
      {"applied, then four stale at a new node height",
       {{4, 5, false}, {4, 5, false}, {4, 6, true}, {4, 6, true}, {4, 6, true}, {4, 6, true}}, 6, changed.c_str()},
      // Where the wallet made one of them stale, the chain's change is not
      // named: the last round's reason is.
      {"four stale, one of them by the wallet",
       {{5, 5, true}, {5, 5, true, true}, {5, 5, true}, {5, 5, true, false, "why"}}, 4,
       "internal error: none of 4 sync rounds in a row was applied (the last: why); try again"},
      {"stale, then four applied at a new node height",
       {{4, 5, true}, {4, 5, true}, {4, 6, false}, {4, 6, false}, {4, 6, false}, {4, 6, false}}, 6,
       "internal error: sync made no progress (scanned Some(4), node 6); try again"},
  };
  for (const auto& c : cases) {
    chainsync::StallWatch watch;
    size_t ended = 0;
    std::string message;
    for (size_t i = 0; i < c.rounds.size() && ended == 0; ++i) {
      SyncOutcome o;
      o.scanned_height = c.rounds[i].scanned;
      o.node_height = c.rounds[i].node;
      o.stale = c.rounds[i].stale;
      o.stale_changed = o.stale && !c.rounds[i].by_wallet;
      o.stale_why = c.rounds[i].why;
      if (auto e = watch.observe(o, 3)) {
        ended = i + 1;
        message = e->message();
      }
    }
    EXPECT_EQ(ended, c.ends_at) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST_F(SyncTest, NewAddressesAreSummedOverTheRoundsAndTheSyncStopsWhenCaughtUp) {
  chain->mine(CoinbaseSpec{.transparent_address = taddr(seed, 0, 2)});
  chain->mine_n(5, CoinbaseSpec{.transparent_address = foreign_taddr});
  // Index 4 receives only in the second round: its first round sees index 2
  // used (3 new addresses), the second index 4 (2 more), the third nothing.
  auto counter = std::make_shared<RoundCounter>();
  count_rounds(node, chain, counter, 2,
               [ch = chain, a = taddr(seed, 0, 4)] { ch->mine(CoinbaseSpec{.transparent_address = a}); });
  SyncOutcome o = sync_ok();
  EXPECT_TRUE(o.caught_up);
  EXPECT_EQ(o.new_addresses, 5u);
  EXPECT_EQ(o.node_height, 7u);
  EXPECT_EQ(o.scanned_height, 7u);
  EXPECT_EQ(o.unspent_outputs, 2u);
  EXPECT_EQ(counter->checks.load(), 3);
  EXPECT_EQ(w->data().next_external, 5u);
  EXPECT_EQ(read_file(path).next_external, 5u);

  // Already caught up: one round.
  o = sync_ok();
  EXPECT_TRUE(o.caught_up);
  EXPECT_EQ(o.new_addresses, 0u);
  EXPECT_EQ(counter->checks.load(), 4);
}

TEST_F(SyncTest, AFailedApplyEndsTheSyncAfterOneRound) {
  chain->mine_n(5);
  auto checks = std::make_shared<std::atomic<int>>(0);
  node.on("getblockchaininfo", [checks](const Json&) -> testnode::CallResult {
    ++*checks;
    return testnode::NodeError{-28, "Loading block index"};
  });
  const auto saved = read_file(path);
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, util::ErrorKind::Rpc);
  EXPECT_EQ(checks->load(), 1);
  EXPECT_EQ(methods().size(), 1u);
  EXPECT_EQ(read_file(path), saved);
}

// A rescan scans from the reorganisation window below the block it is
// given: the wallet's deposits up to 20 blocks below it appear too.
TEST_F(SyncTest, RescanResetsTheScanStateAndSyncsFromTheStartHeight) {
  CoinbaseSpec mine_s{.transparent_address = foreign_taddr};
  mine_s.sapling = {out(sapling_addr, 1000)};
  chain->mine_n(60, mine_s);
  sync_ok();
  w->data().sapling->next_diversifier = 5;

  struct Case {
    std::optional<uint32_t> given;
    uint32_t birthday;
    uint32_t start;
  };
  const Case cases[] = {{40, 40, 20}, {std::nullopt, 40, 20}, {0, 1, 1}, {15, 15, 1}};
  for (const auto& c : cases) {
    const std::string name = c.given ? std::to_string(*c.given) : "none";
    SCOPED_TRACE(name);
    const uint64_t generation = w->scan_generation();
    auto r = w->rescan(c.given, kLongBudget);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->caught_up);
    EXPECT_EQ(r->scanned_height, 60u);
    EXPECT_EQ(w->scan_generation(), generation + 1);
    const auto& s = *w->data().sapling;
    EXPECT_EQ(s.birthday, c.birthday);
    EXPECT_EQ(s.start, c.start);
    EXPECT_EQ(s.next_diversifier, records::u128{5});
    // One note of each block from the start on.
    const size_t notes = 60 - c.start + 1;
    EXPECT_EQ(unspent(s.tip->notes).first, notes);
    EXPECT_EQ(s.txs.size(), notes);
    for (const auto& n : s.tip->notes) EXPECT_GE(n.height, c.start);
    EXPECT_EQ(read_file(path).sapling, s);
  }
}

TEST_F(SyncTest, RescanWithoutAScanStateFailsBeforeAskingTheNode) {
  chain->mine_n(3);
  w->data().sapling.reset();
  const uint64_t generation = w->scan_generation();
  node.clear_requests();
  auto r = w->rescan(5, kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "internal error: no sapling state");
  EXPECT_EQ(w->scan_generation(), generation);
  EXPECT_EQ(node.request_count(), 0u);
}

}  // namespace
