// Syncing a wallet against the regtest chain behind the loopback node:
// balances of every pool, the transparent look-ahead, reorganisations, the
// scan budget, pending transactions, node faults and the guards of the
// apply step.
#include <gtest/gtest.h>

#include "sync/sync_fixture.hpp"
#include "support/node_tip.hpp"

namespace {

using namespace synctest;

// Three runs of blocks are mined. Blocks 1–50 pay external index 0 transparently. Blocks 51–100
// pay the wallet a Sapling note of 1000. Blocks 101–200 pay it an Orchard note of 2000. Each
// shielded block also pays foreign addresses, and those outputs must not be counted.
TEST_F(SyncTest, FreshWalletSyncsEveryPoolAndTheLookAheadExtendsTheAddresses) {
  CoinbaseSpec mine_t{.transparent_address = taddr(seed, 0, 0)};
  chain->mine_n(50, mine_t);
  CoinbaseSpec mine_s{.transparent_address = foreign_taddr};
  mine_s.sapling = {out(sapling_addr, 1000), out(foreign_sapling, 7)};
  mine_s.orchard = {out(foreign_orchard, 9)};
  chain->mine_n(50, mine_s);
  CoinbaseSpec mine_o{.transparent_address = foreign_taddr};
  mine_o.orchard = {out(orchard_addr, 2000)};
  mine_o.sapling = {out(foreign_sapling, 11)};
  chain->mine_n(100, mine_o);

  SyncOutcome first = sync_ok();
  EXPECT_TRUE(first.caught_up);
  EXPECT_EQ(first.scanned_height, 200u);
  // The look-ahead covers the 20 external indexes from 0, so the coinbases to index 0 are found
  // and the counter moves past it.
  EXPECT_EQ(first.new_addresses, 1u);  // external index 0 was used
  EXPECT_EQ(w->data().next_external, 1u);
  EXPECT_EQ(w->data().next_internal, 0u);

  // Funds to the address 15 beyond the last used one.
  chain->mine(CoinbaseSpec{.transparent_address = taddr(seed, 0, 15)});
  chain->mine_n(99, CoinbaseSpec{.transparent_address = foreign_taddr});
  // From next_external 1 the look-ahead reaches index 20, so index 15 is seen; indexes 1 through
  // 15 are newly used, and the counter moves to 16.
  SyncOutcome second = sync_ok();
  EXPECT_TRUE(second.caught_up);
  EXPECT_EQ(second.scanned_height, 300u);
  EXPECT_EQ(second.node_height, 300u);
  EXPECT_EQ(second.new_addresses, 15u);
  EXPECT_EQ(w->data().next_external, 16u);
  EXPECT_EQ(w->transparent_addresses().size(), 16u);
  // That is 50 coinbases to index 0 and one to index 15.
  EXPECT_EQ(second.unspent_outputs, 51u);

  const auto& d = w->data();
  // Each of the 51 coinbase outputs carries 625000000.
  EXPECT_EQ(transparent_balance(*w), uint64_t{51} * 625000000u);
  EXPECT_EQ(d.transparent.height, 300u);
  EXPECT_EQ(d.transparent.txs.size(), 51u);
  for (const auto& u : d.transparent.utxos) EXPECT_TRUE(u.coinbase) << u.txid;
  for (const auto& [txid, rec] : d.transparent.txs) {
    EXPECT_TRUE(rec.coinbase);
    EXPECT_TRUE(rec.height);
  }
  ASSERT_TRUE(d.sapling && d.sapling->tip);
  EXPECT_EQ(d.sapling->tip->height, 300u);
  EXPECT_EQ(d.sapling->tip->block_hash, chain->block_hash(300));
  // Only the wallet's own outputs count: 50 Sapling notes from blocks 51–100 and 100 Orchard notes
  // from blocks 101–200, one shielded transaction per block, 150 in all.
  EXPECT_EQ(unspent(d.sapling->tip->notes), (std::pair<size_t, uint64_t>{50, 50 * 1000}));
  EXPECT_EQ(unspent(d.sapling->tip->orchard_notes), (std::pair<size_t, uint64_t>{100, 100 * 2000}));
  EXPECT_EQ(d.sapling->txs.size(), 150u);
  EXPECT_EQ(w->scan_progress()->scanned_height.load(), 300u);
  EXPECT_EQ(w->scan_progress()->node_height.load(), 300u);

  // What was saved is what is in memory.
  EXPECT_EQ(read_file(path).transparent, d.transparent);
  EXPECT_EQ(read_file(path).sapling, d.sapling);

  // A second sync with nothing new changes nothing and still is caught up.
  const auto before = read_file(path);
  SyncOutcome again = sync_ok();
  EXPECT_TRUE(again.caught_up);
  EXPECT_EQ(again.new_addresses, 0u);
  EXPECT_EQ(read_file(path), before);
}

// The lowest replaced block lies `depth` below the stored tip (the replaced
// blocks are depth + 1, the shared block depth + 1 below the tip): 20
// blocks replaced are followed, 21 are not. The stored history holds the 21
// tips below.
struct ReorgCase {
  // How far below tip 61 the lowest replaced block lies.
  uint32_t depth;
  // Whether the sync follows the new branch (true) or fails with the rescan message (false).
  bool undone;
};

class ReorgTest : public SyncTest, public ::testing::WithParamInterface<ReorgCase> {};

// Sixty blocks each pay the wallet a Sapling note of 500, then block 61 adds one more. The branch
// pays Orchard instead and ends one block higher, at 62. Example with depth 1: blocks 60 and 61
// are replaced, block 59 is shared, 59 Sapling notes remain and 3 Orchard notes come in. With
// depth 20, blocks 41 to 61 are replaced (21 blocks), which is one more than the window allows.
TEST_P(ReorgTest, ReorganisationsReplacingUpTo20BlocksAreUndone) {
  const ReorgCase c = GetParam();
  CoinbaseSpec mine_s{};
  mine_s.sapling = {out(sapling_addr, 500)};
  chain->mine_n(60, mine_s);
  sync_ok();
  chain->mine(mine_s);
  // With this tip the history has 21 entries, which the assert below needs as a starting point.
  sync_ok();  // fills the history with the 21 tips below 61
  ASSERT_EQ(w->data().sapling->history.size(), 21u);
  const uint32_t tip = 61;

  // The new branch pays the wallet's Orchard address instead, one block
  // longer than the old one.
  CoinbaseSpec branch_spec{};
  branch_spec.orchard = {out(orchard_addr, 3000)};
  std::vector<CoinbaseSpec> branch(c.depth + 2, branch_spec);
  // The chain drops depth + 1 blocks and mines the depth + 2 of the branch, so it ends one block
  // higher than before.
  chain->reorg(c.depth + 1, branch);
  const uint32_t new_tip = tip + 1;
  ASSERT_EQ(chain->height(), new_tip);

  auto r = w->sync(kLongBudget);
  if (c.undone) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->caught_up);
    const auto& s = *w->data().sapling;
    EXPECT_EQ(s.tip->height, new_tip);
    EXPECT_EQ(s.tip->block_hash, chain->block_hash(new_tip));
    // Example with depth 19: the fork is 61 − 19 − 1 = 41.
    const uint32_t fork = tip - c.depth - 1;  // the last block both branches share
    // Each block up to the fork paid one Sapling note.
    EXPECT_EQ(unspent(s.tip->notes).first, fork);
    EXPECT_EQ(unspent(s.tip->orchard_notes).first, c.depth + 2);
    for (const auto& [h, hash] : s.note_blocks) EXPECT_EQ(hash, chain->block_hash(h)) << h;
    for (const auto& [txid, rec] : s.txs) ASSERT_TRUE(rec.height && *rec.height <= new_tip);
    // One transaction per paying block: the fork's Sapling coinbases plus the branch's depth + 2
    // Orchard ones.
    EXPECT_EQ(s.txs.size(), fork + c.depth + 2);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, util::ErrorKind::Internal);
    EXPECT_EQ(r.error().message(),
              "internal error: chain reorganized deeper than 20 blocks below height 61; the node's chain keeps the "
              "wallet's blocks up to block 40: rescan from block 41 (a rescan without a block starts there or lower "
              "by itself; one given a block moves the birthday to it, and notes below that block drop out of view)");
  }
}

// Depths 1 and 19 replace 2 and 20 blocks; depth 20 replaces 21 and is refused.
INSTANTIATE_TEST_SUITE_P(Depths, ReorgTest,
                         ::testing::Values(ReorgCase{1, true}, ReorgCase{19, true}, ReorgCase{20, false}));

TEST_F(SyncTest, ABudgetStopsTheRoundWithACheckpointAndTheNextRoundContinues) {
  CoinbaseSpec mine_s{};
  mine_s.sapling = {out(sapling_addr, 1000)};
  chain->mine_n(300, mine_s);
  // A 30 ms delay on every request makes the 100 ms budget below run out well before block 300.
  node.set_delay(std::chrono::milliseconds(30));  // 15 batches take 450 ms at least

  auto snap = w->sync_snapshot();
  ASSERT_TRUE(snap);
  // The round runs apart from the wallet, so its report can be checked before it is applied.
  auto report = chainsync::run_round(std::move(*snap), std::chrono::milliseconds(100));
  auto* scan = std::get_if<sapling::ShieldedScan>(&report.shielded);
  ASSERT_NE(scan, nullptr);
  EXPECT_FALSE(scan->caught_up);
  ASSERT_LT(scan->scanned_height, 300u);
  ASSERT_GT(scan->scanned_height, 0u);
  ASSERT_TRUE(report.state.tip);
  EXPECT_EQ(report.state.tip->height, scan->scanned_height);
  EXPECT_EQ(report.state.tip->block_hash, chain->block_hash(scan->scanned_height));
  // Every block paid one note, so the number of notes equals the checkpoint height.
  EXPECT_EQ(unspent(report.state.tip->notes).first, scan->scanned_height);
  // The progress counter moves during the round, before anything is applied.
  EXPECT_EQ(w->scan_progress()->scanned_height.load(), scan->scanned_height);
  const uint32_t stopped_at = scan->scanned_height;

  auto applied = w->apply_sync(std::move(report));
  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->caught_up);
  EXPECT_EQ(applied->scanned_height, stopped_at);
  EXPECT_EQ(read_file(path).sapling->tip->height, stopped_at);

  // The next round asks for the block after the checkpoint first.
  node.set_delay(std::chrono::milliseconds(0));
  node.clear_requests();
  SyncOutcome rest = sync_ok();
  EXPECT_TRUE(rest.caught_up);
  EXPECT_EQ(rest.scanned_height, 300u);
  std::optional<std::string> first_block;
  // Only batch (array) requests are searched, and the first getblock in them shows where the scan
  // resumed.
  for (const auto& r : node.requests()) {
    if (!r.json.is_array()) continue;
    for (const auto& e : r.json)
      if (e.value("method", "") == "getblock" && !first_block) first_block = e["params"][0].get<std::string>();
  }
  EXPECT_EQ(first_block, std::to_string(stopped_at + 1));
  EXPECT_EQ(unspent(w->data().sapling->tip->notes).first, 300u);
}

TEST_F(SyncTest, PendingTransactionsAreRebroadcastSettledAndDropped) {
  chain->mine_n(30, CoinbaseSpec{.transparent_address = taddr(seed, 0, 0)});
  sync_ok();
  // The lowest: final at the tip (21 confirmations or more).
  const auto& txs = w->data().transparent.txs;
  // The lowest mined coinbase; the assert below keeps it at least 21 confirmations deep under tip
  // 30.
  const auto mined = std::min_element(txs.begin(), txs.end(), [](const auto& a, const auto& b) {
                       return a.second.height < b.second.height;
                     })->second;
  ASSERT_TRUE(mined.height);
  ASSERT_LE(*mined.height + 20, 30u);

  auto pending = [](std::string txid, std::string raw, uint32_t expiry) {
    records::PendingTx p;
    p.txid = std::move(txid);
    p.raw_hex = std::move(raw);
    p.expiry_height = expiry;
    return p;
  };
  // Four cases. waiting has raw bytes and expiry 100, so it is sent. mined's txid is on the chain,
  // so it settles. expired ended at block 10, 20 below tip 30, so it is given up. unsigned_tx has
  // no raw bytes, so it is kept but not sent.
  const std::string waiting(64, 'a'), expired(64, 'b'), unsigned_tx(64, 'c');
  w->data().pending = {pending(waiting, "00aa", 100), pending(mined.txid, "", 100), pending(expired, "00bb", 10),
                       pending(unsigned_tx, "", 100)};
  node.clear_requests();
  // The node takes what it is sent (its bytes are no transaction this
  // chain would read).
  node.set_result("sendrawtransaction", Json(waiting));
  SyncOutcome o = sync_ok();
  EXPECT_TRUE(o.caught_up);

  std::vector<std::string> sent;
  // Only single-object requests are collected here; batched ones are skipped.
  for (const auto& r : node.requests())
    if (r.json.is_object() && r.json.value("method", "") == "sendrawtransaction")
      sent.push_back(r.json["params"][0].get<std::string>());
  // Only the one not yet expired, not mined and with its raw bytes. The
  // one that expired 20 blocks below the tip is given up.
  EXPECT_EQ(sent, std::vector<std::string>{"00aa"});

  std::vector<std::string> left;
  for (const auto& p : w->data().pending) left.push_back(p.txid);
  // The kept entries stay in their stored order.
  EXPECT_EQ(left, (std::vector<std::string>{waiting, unsigned_tx}));
  EXPECT_EQ(read_file(path).pending, w->data().pending);
}

TEST_F(SyncTest, NodeFaultsEndInTheirErrorsAndKeepTheStoredState) {
  CoinbaseSpec mine{.transparent_address = taddr(seed, 0, 0)};
  mine.sapling = {out(sapling_addr, 1000)};
  chain->mine_n(40, mine);
  sync_ok();
  chain->mine_n(40, mine);
  // Saved at tip 40, while the chain already stands at 80.
  const records::WalletData saved = read_file(path);

  // Every answer a 503.
  node.set_http_always(testnode::HttpAnswer{.status = 503, .body = "busy"});
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, util::ErrorKind::NodeUnreachable);
  EXPECT_NE(r.error().message().find("HTTP 503"), std::string::npos) << r.error().message();
  node.set_http_always(std::nullopt);
  EXPECT_EQ(read_file(path), saved);

  // A connection closed without an answer.
  node.push_http(testnode::HttpAnswer{.close = true});
  r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, util::ErrorKind::NodeUnreachable);
  EXPECT_EQ(read_file(path), saved);

  // A block the node fails to serve in the middle of the scan: the blocks
  // before it and the transparent part are kept.
  node.on("getblock", [&](const Json& params) -> testnode::CallResult {
    if (params[0] == "65") return testnode::NodeError{-8, "Block not available"};
    return chain->call("getblock", params);
  });
  r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, util::ErrorKind::Rpc);
  // The transparent step reached 80 before the failing block; each block paid index 0, giving 80
  // outputs.
  EXPECT_EQ(read_file(path).transparent.height, 80u);
  EXPECT_EQ(read_file(path).transparent.utxos.size(), 80u);
  // The checkpoint lies between the earlier tip and the refused block.
  const uint32_t kept = read_file(path).sapling->tip->height;
  EXPECT_GE(kept, 40u);
  EXPECT_LT(kept, 65u);
  node.clear_scripts();
  EXPECT_TRUE(sync_ok().caught_up);
  EXPECT_EQ(unspent(w->data().sapling->tip->notes).first, 80u);
}

TEST_F(SyncTest, ANodeFarBehindTheWalletIsRefusedAndNothingIsLost) {
  chain->mine_n(60, CoinbaseSpec{.transparent_address = taddr(seed, 0, 0)});
  sync_ok();
  const records::WalletData saved = read_file(path);
  // Both height calls report 39, so whichever one the round asks, the node looks 21 blocks behind
  // wallet tip 60.
  node.on("getblockchaininfo", [&](const Json& params) -> testnode::CallResult {
    Json info = std::get<Json>(chain->call("getblockchaininfo", params));
    info["blocks"] = 39;
    return info;
  });
  node.on("getblockcount", [](const Json&) -> testnode::CallResult { return Json(39); });
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, util::ErrorKind::NotSynced);
  EXPECT_NE(r.error().message().find("the node is at block 39, more than 20 blocks behind this wallet (block 60)"),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(w->data().transparent, saved.transparent);
  EXPECT_EQ(w->data().sapling, saved.sapling);
  EXPECT_EQ(read_file(path), saved);
}

TEST_F(SyncTest, ChangedNodeSettingsRefuseTheRoundAndChangeNothing) {
  chain->mine_n(20, CoinbaseSpec{.transparent_address = taddr(seed, 0, 0)});
  auto snap = w->sync_snapshot();
  ASSERT_TRUE(snap);
  auto report = chainsync::run_round(std::move(*snap), kLongBudget);
  // The settings change between the round and its apply, so the report was made against other
  // settings.
  w->data().rpc.timeout_secs = 30;
  ASSERT_TRUE(w->save());
  const records::WalletData saved = read_file(path);
  auto r = w->apply_sync(std::move(report));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "internal error: the node settings changed during the sync; sync again");
  EXPECT_FALSE(w->node_checked());
  EXPECT_FALSE(w->chain_info());
  // Index 0 was paid in every block, yet the refused report leaves the counter at 0.
  EXPECT_EQ(w->data().next_external, 0u);
  EXPECT_EQ(read_file(path), saved);
}

TEST_F(SyncTest, AnAddressHandedOutDuringTheRoundSurvivesTheApply) {
  CoinbaseSpec mine_s{};
  mine_s.sapling = {out(sapling_addr, 1000)};
  chain->mine_n(30, mine_s);
  auto snap = w->sync_snapshot();
  ASSERT_TRUE(snap);
  auto report = chainsync::run_round(std::move(*snap), kLongBudget);

  // Meanwhile a deposit address is handed out and saved.
  w->data().sapling->current_diversifier = 7;
  w->data().sapling->next_diversifier = 8;
  ASSERT_TRUE(w->save());

  auto r = w->apply_sync(std::move(report));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->caught_up);
  const auto& s = *w->data().sapling;
  EXPECT_EQ(s.tip->height, 30u);
  EXPECT_EQ(s.current_diversifier, records::u128{7});
  EXPECT_EQ(s.next_diversifier, records::u128{8});
  EXPECT_EQ(read_file(path).sapling->next_diversifier, records::u128{8});
  EXPECT_EQ(read_file(path).sapling->current_diversifier, records::u128{7});
}

TEST_F(SyncTest, AResetDuringTheRoundDropsAllItsResults) {
  chain->mine_n(30, CoinbaseSpec{.transparent_address = taddr(seed, 0, 0)});
  auto snap = w->sync_snapshot();
  ASSERT_TRUE(snap);
  auto report = chainsync::run_round(std::move(*snap), kLongBudget);
  // The scan starts the reorganisation window below the block given.
  ASSERT_EQ(w->reset_scan(1000, testsupport::kNodeFarAhead), 980u);
  EXPECT_EQ(w->scan_progress()->scanned_height.load(), 979u);
  const records::WalletData reset = read_file(path);
  auto r = w->apply_sync(std::move(report));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->caught_up);
  // The report predates the reset, so it is marked stale and none of its state is applied.
  EXPECT_TRUE(r->stale);
  EXPECT_FALSE(w->data().sapling->tip);
  EXPECT_EQ(w->data().sapling->birthday, 1000u);
  // The reset cleared the transparent state too; the round's older view
  // does not bring it back.
  EXPECT_EQ(w->data().transparent, records::TransparentState{});
  EXPECT_EQ(read_file(path), reset);
}

TEST_F(SyncTest, SnapshotLookAheadComesFromTheCacheAfterTheFirst) {
  // This counter leaves no room for external look-ahead, so all 20 entries come from the internal
  // chain.
  w->data().next_external = 4294967276u;
  auto a = w->sync_snapshot();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->lookahead.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(a->lookahead[i].chain, 1u);
    EXPECT_EQ(a->lookahead[i].index, i);
  }
  EXPECT_EQ(a->lookahead[3].address, taddr(seed, 1, 3));
  EXPECT_TRUE(a->check_genesis);
  EXPECT_EQ(w->lookahead_cache().size(), 20u);
  // A cached entry is taken as it stands, not derived again.
  w->lookahead_cache()[wallet::Wallet::lookahead_key(1, 3)] = "cached";
  auto b = w->sync_snapshot();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->lookahead[3].address, "cached");
}

}  // namespace

namespace {

// One verbose getrawtransaction answer and the height and time expected from it.
struct VerboseCase {
  const char* name;
  Json height;  // null: member left out
  Json blocktime;
  Json time;
  // nullopt: the record is expected to have no height.
  std::optional<uint32_t> want_height;
  std::optional<int64_t> want_time;
};

TEST(TxFromVerbose, HeightAndTimeMembers) {
  RegtestChain chain;
  chain.mine();
  const std::string txid = chain.block_transactions(1)[0].txid.reversed_hex();
  Json answer = std::get<Json>(chain.call("getrawtransaction", Json::array({txid, 1})));
  const std::string hex = answer["hex"];

  // A discarded value marks a member as left out, because null is itself one of the cases.
  const Json absent = Json::value_t::discarded;
  // The cases show these rules. A height of 0 or below gives no height. When blocktime is absent,
  // time is taken from "time". A null or fractional blocktime gives no time and does not fall back
  // to "time". A negative "time" is kept.
  const VerboseCase cases[] = {
      {"height and blocktime", 7, 1700, 5, 7u, 1700},
      {"height zero", 0, absent, 5, std::nullopt, 5},
      {"negative height", -1, absent, absent, std::nullopt, std::nullopt},
      {"blocktime null hides time", 3, nullptr, 5, 3u, std::nullopt},
      {"fractional blocktime", 3, 1.5, 5, 3u, std::nullopt},
      {"negative time", 3, absent, -20, 3u, -20},
  };
  for (const auto& c : cases) {
    Json a = Json::object();
    a["hex"] = hex;
    if (!c.height.is_discarded()) a["height"] = c.height;
    if (!c.blocktime.is_discarded()) a["blocktime"] = c.blocktime;
    if (!c.time.is_discarded()) a["time"] = c.time;
    // Empty keys are used, since only the txid, height and time are checked.
    auto rec = chainsync::tx_from_verbose(kNet, a, keys::WalletKeys{});
    ASSERT_TRUE(rec) << c.name << ": " << rec.error().message();
    EXPECT_EQ(rec->txid, txid) << c.name;
    EXPECT_EQ(rec->height, c.want_height) << c.name;
    EXPECT_EQ(rec->time, c.want_time) << c.name;
  }
}

TEST(TxFromVerbose, BadAnswersAndTheirMessages) {
  const keys::WalletKeys none;
  // An answer with no hex, a non-string hex, a non-hex digit or an odd length gets the same
  // message.
  for (const Json& a : {Json::object(), Json{{"hex", 5}}, Json{{"hex", "0g"}}, Json{{"hex", "abc"}}}) {
    auto r = chainsync::tx_from_verbose(kNet, a, none);
    ASSERT_FALSE(r) << a.dump();
    EXPECT_EQ(r.error().message(), "internal error: getrawtransaction without hex") << a.dump();
  }
  // Valid hex that does not parse as a transaction fails in the parser instead.
  auto r = chainsync::tx_from_verbose(kNet, Json{{"hex", "00"}}, none);
  ASSERT_FALSE(r);
  const std::string msg = chainsync::err_transaction("ab", r.error()).message();
  // rfind at position 0 checks that the message starts with this text, with the txid prefix in
  // front of the parser's message.
  EXPECT_EQ(msg.rfind("internal error: transaction ab: internal error: tx parse: ", 0), 0u) << msg;
}

}  // namespace
