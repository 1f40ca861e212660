// The shielded scan of one round against the loopback node: the start tip
// from the node's tree states and its root checks, the node below or behind
// the wallet, going back through the stored history, checkpoints near the
// tip, a block that is not hex and a break in the chain of block hashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "orchard_pool/orchard.hpp"
#include "sapling/block_parser.hpp"
#include "sapling/merkle.hpp"
#include "sapling/scan_driver.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using namespace synctest;

class ScanDriverTest : public SyncTest {
 protected:
  util::Result<sapling::ShieldedScan> scan(records::SaplingState& state, uint32_t node_height) {
    auto client = rpc::NodeClient::create(w->data().rpc);
    EXPECT_TRUE(client);
    return sapling::scan_shielded(state, kNet, w->keys(), *client, node_height, progress, kLongBudget);
  }

  static records::SaplingState fresh(uint32_t birthday) {
    records::SaplingState s;
    s.birthday = birthday;
    return s;
  }

  // The reversed byte order of a 64-digit hex text.
  static std::string reverse_hex(const std::string& text) {
    auto bytes = *util::from_hex(text);
    std::reverse(bytes.begin(), bytes.end());
    return util::to_hex(bytes);
  }

  static std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  chainsync::ScanProgress progress;
};

TEST_F(ScanDriverTest, BirthdayAgainstTheNodeHeight) {
  chain->mine_n(10);
  records::SaplingState s = fresh(12);
  auto r = scan(s, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, util::ErrorKind::NotSynced);
  EXPECT_EQ(r.error().message(), "not ready to sync: the node is at block 10, before this wallet's first block 12");
  EXPECT_FALSE(s.tip);

  // One above the node: the start tip is the node's tip and nothing is left.
  s = fresh(11);
  r = scan(s, 10);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->caught_up);
  EXPECT_EQ(r->scanned_height, 10u);
  EXPECT_FALSE(r->reorg_from);
  ASSERT_TRUE(s.tip);
  EXPECT_EQ(s.tip->height, 10u);
  EXPECT_EQ(s.tip->block_hash, chain->block_hash(10));
  EXPECT_EQ(progress.scanned_height.load(), 10u);
  EXPECT_EQ(progress.node_height.load(), 10u);
}

// A fresh scan starts at its start (the reorganisation window below its
// birthday, or lower where a payment or a deeper reorganisation needs it)
// and waits only for a node that has not reached the block before it: a
// birthday above the node's next block alone holds nothing up.
TEST_F(ScanDriverTest, AFreshScanWaitsOnlyForANodeBelowTheBlockBeforeItsStart) {
  CoinbaseSpec mine{};
  mine.sapling = {out(sapling_addr, 500)};
  chain->mine_n(10, mine);
  records::SaplingState s = fresh(30);
  s.start = 12;
  auto r = scan(s, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not ready to sync: the node is at block 10, before this wallet's first block 12");
  EXPECT_FALSE(s.tip);

  s = fresh(30);
  s.start = 11;
  r = scan(s, 10);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->caught_up);
  EXPECT_EQ(s.tip->height, 10u);

  s = fresh(30);
  s.start = 1;
  r = scan(s, 10);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->caught_up);
  EXPECT_EQ(s.tip->height, 10u);
  EXPECT_EQ(s.history.front().height, 0u);
  EXPECT_EQ(unspent(s.tip->notes).first, 10u);
}

TEST_F(ScanDriverTest, TreeStateMembersAndRootChecks) {
  CoinbaseSpec mine{};
  mine.sapling = {out(sapling_addr, 1000)};
  mine.orchard = {out(orchard_addr, 2000)};
  chain->mine_n(6, mine);
  const Json real = std::get<Json>(chain->call("z_gettreestate", Json::array({"5"})));
  const std::string sapling_root = real["sapling"]["commitments"]["finalRoot"].get<std::string>();
  const std::string orchard_root = real["orchard"]["commitments"]["finalRoot"].get<std::string>();
  ASSERT_NE(sapling_root, reverse_hex(sapling_root));
  ASSERT_NE(orchard_root, reverse_hex(orchard_root));

  struct Case {
    const char* name;
    Json answer;
    const char* error;  // null: accepted
    bool empty_trees;
  };
  Json no_members = {{"height", 5}};
  Json sapling_reversed = real;
  sapling_reversed["sapling"]["commitments"]["finalRoot"] = reverse_hex(sapling_root);
  Json sapling_upper = real;
  sapling_upper["sapling"]["commitments"]["finalRoot"] = upper(sapling_root);
  Json orchard_reversed = real;
  orchard_reversed["orchard"]["commitments"]["finalRoot"] = reverse_hex(orchard_root);
  Json roots_not_text = real;
  roots_not_text["sapling"]["commitments"]["finalRoot"] = 7;
  roots_not_text["orchard"]["commitments"].erase("finalRoot");
  const std::string sapling_msg = "internal error: tree root mismatch at 5: node " + reverse_hex(sapling_root);
  const std::string upper_msg = "internal error: tree root mismatch at 5: node " + upper(sapling_root);
  const std::string orchard_msg = "internal error: Orchard tree root mismatch at 5: node " + reverse_hex(orchard_root);
  const Case cases[] = {
      {"node's answer", real, nullptr, false},
      {"no sapling or orchard members", no_members, nullptr, true},
      {"roots absent or not text", roots_not_text, nullptr, false},
      {"sapling root in field order", sapling_reversed, sapling_msg.c_str(), false},
      {"sapling root in upper case", sapling_upper, upper_msg.c_str(), false},
      {"orchard root reversed", orchard_reversed, orchard_msg.c_str(), false},
  };
  for (const auto& c : cases) {
    node.on("z_gettreestate", [a = c.answer](const Json&) -> testnode::CallResult { return a; });
    records::SaplingState s = fresh(6);
    auto r = scan(s, 6);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, util::ErrorKind::Internal) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      EXPECT_FALSE(s.tip) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r->caught_up) << c.name;
    ASSERT_TRUE(s.tip) << c.name;
    EXPECT_EQ(s.tip->height, 6u) << c.name;
    // The tip before the scan was the one at height 5.
    ASSERT_FALSE(s.history.empty()) << c.name;
    const records::ScanPoint& start = s.history.front();
    EXPECT_EQ(start.height, 5u) << c.name;
    EXPECT_EQ(start.block_hash, chain->block_hash(5)) << c.name;
    if (c.empty_trees) {
      EXPECT_EQ(start.tree, sapling::tree_to_hex(sapling::SaplingTree())) << c.name;
      EXPECT_EQ(start.orchard_tree, orchard_pool::tree_to_hex(orchard_pool::OrchardTree())) << c.name;
    } else {
      EXPECT_EQ(start.tree, real["sapling"]["commitments"]["finalState"].get<std::string>()) << c.name;
      EXPECT_EQ(start.orchard_tree, real["orchard"]["commitments"]["finalState"].get<std::string>()) << c.name;
    }
  }
}

TEST_F(ScanDriverTest, NodeBelowTheTipAndGoingBackThroughTheHistory) {
  CoinbaseSpec mine{};
  mine.sapling = {out(sapling_addr, 500)};
  chain->mine_n(60, mine);
  ASSERT_TRUE(sync_ok().caught_up);
  const records::SaplingState synced = *w->data().sapling;
  ASSERT_EQ(synced.tip->height, 60u);
  ASSERT_EQ(synced.history.size(), 21u);
  ASSERT_EQ(synced.history.back().height, 59u);

  struct Case {
    const char* name;
    uint32_t node_height;
    bool wrong_tip_hash;
    bool empty_history;
    const char* error;  // null: settles
    uint32_t scanned;
  };
  const Case cases[] = {
      {"node 20 below", 40, false, false, nullptr, 40},
      {"node 21 below", 39, false, false,
       "not ready to sync: the node is at block 39, more than 20 blocks behind this wallet (block 60)", 0},
      {"node one below", 59, false, false, nullptr, 59},
      {"tip hash differs, last history entry matches", 60, true, false, nullptr, 60},
      {"tip hash differs, empty history", 60, true, true,
       "internal error: chain reorganized deeper than 20 blocks below height 60", 0},
  };
  for (const auto& c : cases) {
    records::SaplingState s = synced;
    if (c.wrong_tip_hash) s.tip->block_hash = std::string(64, '0');
    if (c.empty_history) s.history.clear();
    auto r = scan(s, c.node_height);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r->caught_up) << c.name;
    EXPECT_EQ(r->reorg_from, 60u) << c.name;
    EXPECT_EQ(r->scanned_height, c.scanned) << c.name;
    EXPECT_EQ(s.tip->height, c.scanned) << c.name;
    EXPECT_EQ(s.tip->block_hash, chain->block_hash(c.scanned)) << c.name;
    EXPECT_EQ(unspent(s.tip->notes).first, c.scanned) << c.name;
    EXPECT_EQ(s.txs.size(), c.scanned) << c.name;
    for (const auto& [txid, rec] : s.txs) EXPECT_TRUE(rec.height && *rec.height <= c.scanned) << c.name;
    if (!s.note_blocks.empty()) {
      EXPECT_LE(s.note_blocks.rbegin()->first, c.scanned) << c.name;
    }
    EXPECT_EQ(progress.scanned_height.load(), c.scanned) << c.name;
  }
}

TEST_F(ScanDriverTest, BelowNodeHeight20EveryBlockGetsACheckpoint) {
  chain->mine_n(19);
  records::SaplingState s = fresh(1);
  auto r = scan(s, 19);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->caught_up);
  EXPECT_EQ(s.tip->height, 19u);
  ASSERT_EQ(s.history.size(), 19u);
  for (uint32_t i = 0; i < 19; ++i) EXPECT_EQ(s.history[i].height, i);
}

TEST_F(ScanDriverTest, ABlockThatIsNotHexEndsTheScanAfterTheEarlierBatches) {
  CoinbaseSpec mine{};
  mine.sapling = {out(sapling_addr, 500)};
  chain->mine_n(45, mine);
  node.on("getblock", [c = chain](const Json& params) -> testnode::CallResult {
    if (params[0] == "43") return Json("abc");
    return c->call("getblock", params);
  });
  records::SaplingState s = fresh(1);
  auto r = scan(s, 45);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "internal error: getblock 43: bad hex");
  ASSERT_TRUE(s.tip);
  EXPECT_EQ(s.tip->height, 40u);
  EXPECT_EQ(s.tip->block_hash, chain->block_hash(40));
  EXPECT_EQ(unspent(s.tip->notes).first, 40u);
  EXPECT_EQ(progress.scanned_height.load(), 40u);
}

TEST_F(ScanDriverTest, ABreakInTheChainEndsTheScanWithoutError) {
  CoinbaseSpec mine{};
  mine.sapling = {out(sapling_addr, 500)};
  chain->mine_n(40, mine);
  break_blocks_from(25);
  records::SaplingState s = fresh(1);
  auto r = scan(s, 40);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->caught_up);
  EXPECT_EQ(r->scanned_height, 24u);
  EXPECT_EQ(s.tip->height, 24u);
  EXPECT_EQ(s.tip->block_hash, chain->block_hash(24));
  EXPECT_EQ(unspent(s.tip->notes).first, 24u);
}

TEST_F(ScanDriverTest, ABlockFailingHalfwayLeavesTheLastCheckpointAsItWas) {
  // Block 10 pays twice; the node sends its second commitment as a value
  // outside the field, after the first has gone into the scan's tree. The
  // blocks before it are below the checkpoint depth, so the round has no
  // checkpoint of its own to fall back on.
  CoinbaseSpec mine{};
  mine.sapling = {out(sapling_addr, 500), out(sapling_addr, 600)};
  chain->mine_n(45, mine);
  node.on("getblock", [c = chain](const Json& params) -> testnode::CallResult {
    if (params[0] != "10") return c->call("getblock", params);
    std::string hex = util::to_hex(c->raw_block(10));
    const auto block = sapling::parse_block(c->raw_block(10));
    EXPECT_TRUE(block);
    const auto& cmu = block->transactions.at(0).sapling->outputs.at(1).cmu;
    const std::string cmu_hex = util::to_hex(cmu);
    const size_t at = hex.find(cmu_hex);
    EXPECT_NE(at, std::string::npos);
    hex.replace(at, cmu_hex.size(), std::string(64, 'f'));
    return Json(hex);
  });
  records::SaplingState s = fresh(1);
  auto r = scan(s, 45);
  ASSERT_FALSE(r);
  ASSERT_TRUE(s.tip);
  EXPECT_EQ(s.tip->height, 0u);
  EXPECT_TRUE(s.history.empty());
  EXPECT_TRUE(s.tip->notes.empty());
  // The stored tree is the node's at the stored tip, not one holding part
  // of block 10.
  EXPECT_EQ(s.tip->tree, sapling::tree_to_hex(*sapling::tree_from_hex(util::to_hex(chain->sapling_tree(0)))));

  // The next round, with the node mended, scans from there to the tip.
  node.on("getblock", [c = chain](const Json& params) -> testnode::CallResult { return c->call("getblock", params); });
  auto again = scan(s, 45);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->caught_up);
  EXPECT_EQ(unspent(s.tip->notes), std::make_pair(size_t{90}, uint64_t{45 * 1100}));
}

TEST_F(ScanDriverTest, AnyNumberOfDecryptionThreadsGivesTheStateOfTheInlineScan) {
  // Notes of both pools, to the wallet and to another wallet, at uneven
  // heights over seven batches, with checkpoints near the tip.
  for (uint32_t h = 1; h <= 130; ++h) {
    CoinbaseSpec mine{};
    if (h % 3 == 0) mine.sapling = {out(sapling_addr, 1000 + h), out(foreign_sapling, 7)};
    if (h % 5 == 0) mine.orchard = {out(foreign_orchard, 9), out(orchard_addr, 2000 + h)};
    if (h % 7 == 0) mine.orchard.push_back(out(foreign_orchard, 11));
    chain->mine_n(1, mine);
  }
  auto client = rpc::NodeClient::create(w->data().rpc);
  ASSERT_TRUE(client);
  auto run = [&](sapling::ScanOptions options) {
    records::SaplingState s = fresh(1);
    chainsync::ScanProgress p;
    auto r = sapling::scan_shielded(s, kNet, w->keys(), *client, 130, p, kLongBudget, std::move(options));
    EXPECT_TRUE(r) << r.error().message();
    if (r) EXPECT_TRUE(r->caught_up);
    return s;
  };
  const records::SaplingState inline_state = run({.fetch = sapling::FetchMode::Inline});
  ASSERT_TRUE(inline_state.tip);
  EXPECT_EQ(inline_state.tip->height, 130u);
  EXPECT_EQ(unspent(inline_state.tip->notes).first, 43u);
  EXPECT_EQ(unspent(inline_state.tip->orchard_notes).first, 26u);

  // Batches that arrive out of order: later ones often before earlier ones.
  const sapling::BlockSource shuffled = [c = chain](uint32_t from, uint32_t to) -> sapling::BlockMessage {
    std::this_thread::sleep_for(std::chrono::milliseconds((from * 7919u) % 23u));
    sapling::BlockBatch batch;
    for (uint32_t h = from; h <= to; ++h) batch.emplace_back(h, c->raw_block(h));
    return batch;
  };
  for (const unsigned threads : {1u, 2u, 8u}) {
    EXPECT_EQ(run({.decrypt_threads = threads}), inline_state) << threads << " threads";
    EXPECT_EQ(run({.decrypt_threads = threads, .blocks = shuffled}), inline_state) << threads << " threads, shuffled";
  }
}

// A transaction of the wallet known by its id (here the coinbase of a block,
// paying another address: it spends and pays none of the wallet's notes) is
// recorded in the block it is mined in; a reorganisation that takes that
// block away takes the record with it, one above it leaves it.
TEST_F(ScanDriverTest, ATransactionKnownByItsIdIsRecordedInItsBlockUntilAReorganisationTakesItAway) {
  chain->mine_n(40, CoinbaseSpec{.transparent_address = foreign_taddr});
  const chainspec::TxId own = chain->block_transactions(30).at(0).txid;
  const std::string own_text = own.reversed_hex();
  auto client = rpc::NodeClient::create(w->data().rpc);
  ASSERT_TRUE(client);
  auto scan_with = [&](records::SaplingState& s, uint32_t node_height, const sapling::OwnTxids* ids) {
    auto r = sapling::scan_shielded(s, kNet, w->keys(), *client, node_height, progress, kLongBudget,
                                    {.own_txids = ids});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->caught_up);
  };

  // Stored byte order: the text's bytes reversed. The same id in the text's
  // order, or no lookup, records nothing.
  std::array<uint8_t, 32> text_order{};
  std::copy(own.bytes.rbegin(), own.bytes.rend(), text_order.begin());
  ASSERT_NE(text_order, own.bytes);
  const sapling::OwnTxids wrong_order{text_order};
  for (const sapling::OwnTxids* ids : {static_cast<const sapling::OwnTxids*>(nullptr), &wrong_order}) {
    records::SaplingState s = fresh(1);
    scan_with(s, 40, ids);
    EXPECT_TRUE(s.txs.empty());
  }

  const sapling::OwnTxids ids{own.bytes};
  records::SaplingState s = fresh(1);
  scan_with(s, 40, &ids);
  ASSERT_EQ(s.txs.size(), 1u);
  EXPECT_EQ(s.txs.at(own_text).txid, own_text);
  EXPECT_EQ(s.txs.at(own_text).height, 30u);

  // Blocks 35 to 40 replaced: it stays in block 30.
  chain->reorg(6, std::vector<CoinbaseSpec>(7, CoinbaseSpec{.transparent_address = taddr(seed, 0, 3)}));
  scan_with(s, 41, &ids);
  EXPECT_EQ(s.tip->block_hash, chain->block_hash(41));
  ASSERT_EQ(s.txs.size(), 1u);
  EXPECT_EQ(s.txs.at(own_text).height, 30u);

  // Blocks 25 to 41 replaced, block 30 by one whose coinbase pays another
  // address: the record goes.
  chain->reorg(17, std::vector<CoinbaseSpec>(18, CoinbaseSpec{.transparent_address = taddr(seed, 0, 4)}));
  ASSERT_NE(chain->block_transactions(30).at(0).txid, own);
  scan_with(s, 42, &ids);
  EXPECT_EQ(s.tip->block_hash, chain->block_hash(42));
  EXPECT_TRUE(s.txs.empty());
}

// The scan keeps the highest tip it has stored, and follows a
// reorganisation whose last shared block lies at most 20 blocks below it,
// even where its history reaches deeper (a lagging node's round lowered the
// tip). A refusal leaves the state as it was.
TEST_F(ScanDriverTest, AReorganisationIsFollowedNoDeeperThanTheWindowBelowTheHighestTip) {
  struct Row {
    const char* name;
    uint32_t high_tip;
    uint32_t fork;  // the last block both chains share
    bool followed;
  };
  const Row rows[] = {
      {"20 below the highest tip", 70, 50, true},
      {"21 below the highest tip", 70, 49, false},
      {"20 below the tip, the highest", 60, 40, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    chain = std::make_shared<RegtestChain>();
    node.set_backend(chain);
    CoinbaseSpec mine{};
    mine.sapling = {out(sapling_addr, 500)};
    chain->mine_n(60, mine);
    records::SaplingState s = fresh(1);
    auto r = scan(s, 60);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(s.high_tip, 60u);
    // The history holds the last block both chains share.
    ASSERT_TRUE(std::any_of(s.history.begin(), s.history.end(),
                            [&](const records::ScanPoint& p) { return p.height == row.fork; }));
    s.high_tip = row.high_tip;
    const records::SaplingState before = s;

    CoinbaseSpec branch{};
    branch.orchard = {out(orchard_addr, 700)};
    chain->reorg(60 - row.fork, std::vector<CoinbaseSpec>(60 - row.fork + 1, branch));
    r = scan(s, 61);
    if (!row.followed) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "internal error: chain reorganized deeper than 20 blocks below height 60");
      EXPECT_EQ(s, before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->reorg_from, 60u);
    EXPECT_EQ(s.tip->height, 61u);
    EXPECT_EQ(s.tip->block_hash, chain->block_hash(61));
    EXPECT_EQ(unspent(s.tip->notes).first, row.fork);
    EXPECT_EQ(unspent(s.tip->orchard_notes).first, 61 - row.fork);
    EXPECT_EQ(s.high_tip, std::max<uint32_t>(row.high_tip, 61));
  }
}

// A node behind the wallet lowers the tip; the highest tip stays.
TEST_F(ScanDriverTest, ALaggingNodeLowersTheTipButNotTheHighestTip) {
  chain->mine_n(60);
  records::SaplingState s = fresh(1);
  ASSERT_TRUE(scan(s, 60));
  ASSERT_TRUE(scan(s, 45));
  EXPECT_EQ(s.tip->height, 45u);
  EXPECT_EQ(s.high_tip, 60u);
}

TEST(ScanWindow, GrowsWithTheThreadsUpToItsBound) {
  EXPECT_EQ(sapling::window_batches(1), sapling::kFetchThreads + 2);
  EXPECT_EQ(sapling::window_batches(5), sapling::kFetchThreads + 2);
  EXPECT_EQ(sapling::window_batches(8), sapling::kFetchThreads + 3);
  EXPECT_EQ(sapling::window_batches(sapling::kMaxDecryptThreads), sapling::kMaxWindowBatches);
}

}  // namespace
