// One sync round against the loopback node: which transparent calls it
// makes, the look-ahead, what it fetches again, the mempool and the
// rebroadcast of pending transactions, and a failing transparent stage.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "exchange/withdraw.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using namespace synctest;
using chainsync::PendingEntry;
using chainsync::ScanReport;
using chainsync::SyncSnapshot;
using chainsync::TransparentScan;

class RoundTest : public SyncTest {
 protected:
  SyncSnapshot snapshot() {
    auto s = w->sync_snapshot();
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }

  ScanReport run(SyncSnapshot snap) {
    node.clear_requests();
    return chainsync::run_round(std::move(snap), kLongBudget);
  }

  static const TransparentScan& tscan(const ScanReport& r) {
    if (auto* e = std::get_if<util::WalletError>(&r.transparent)) ADD_FAILURE() << e->message();
    static const TransparentScan none;
    auto* t = std::get_if<TransparentScan>(&r.transparent);
    return t ? *t : none;
  }

  size_t transparent_calls() const {
    return params_of("getaddresstxids").size() + params_of("getaddressutxos").size() +
           params_of("getrawtransaction").size();
  }

  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const auto& p : params_of("getrawtransaction")) {
      EXPECT_EQ(p[1], 1);
      out.push_back(p[0].get<std::string>());
    }
    return out;
  }

  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& p : params_of("sendrawtransaction")) out.push_back(p[0].get<std::string>());
    return out;
  }
};

TEST_F(RoundTest, WithoutAddressesOrLookAheadTheTransparentStageAsksNothing) {
  chain->mine_n(5, CoinbaseSpec{.transparent_address = taddr(seed, 0, 0)});
  w->data().watch_only = records::WatchOnlyData{.encoding = "ufvk"};
  SyncSnapshot snap = snapshot();
  EXPECT_TRUE(snap.lookahead.empty());
  ASSERT_TRUE(snap.addresses.empty());

  ScanReport r = run(std::move(snap));
  ASSERT_TRUE(r.chain);
  const TransparentScan& t = tscan(r);
  EXPECT_EQ(t.height, 5u);
  EXPECT_TRUE(t.used.empty());
  EXPECT_TRUE(t.txids.empty());
  EXPECT_TRUE(t.utxos.empty());
  EXPECT_TRUE(t.txs.empty());
  EXPECT_EQ(transparent_calls(), 0u);
  // The shielded scan still runs.
  ASSERT_TRUE(std::holds_alternative<sapling::ShieldedScan>(r.shielded));
  EXPECT_TRUE(std::get<sapling::ShieldedScan>(r.shielded).caught_up);
}

TEST_F(RoundTest, ANodeAtTipZeroIsAskedUpToBlockOne) {
  ASSERT_EQ(chain->height(), 0u);
  ScanReport r = run(snapshot());
  ASSERT_TRUE(r.chain);
  EXPECT_EQ(tscan(r).height, 0u);
  const auto queries = params_of("getaddresstxids");
  ASSERT_FALSE(queries.empty());
  for (const auto& q : queries) {
    EXPECT_EQ(q[0]["start"], 1);
    EXPECT_EQ(q[0]["end"], 1);
  }
}

struct UsedCase {
  const char* name;
  std::vector<std::pair<uint8_t, uint32_t>> paid;  // mined to, in this order
  std::vector<std::pair<uint8_t, uint32_t>> used;
};

class LookAheadTest : public RoundTest, public ::testing::WithParamInterface<UsedCase> {};

TEST_P(LookAheadTest, UsedLookAheadAddressesAreFoundPerAddressOnlyWhenTheFirstQueryFindsAny) {
  const UsedCase& c = GetParam();
  for (auto [ch, index] : c.paid) chain->mine(CoinbaseSpec{.transparent_address = taddr(seed, ch, index)});
  chain->mine_n(3, CoinbaseSpec{.transparent_address = foreign_taddr});
  const uint32_t tip = chain->height();
  SyncSnapshot snap = snapshot();
  ASSERT_EQ(snap.lookahead.size(), 40u);
  const std::string first = snap.lookahead[0].address;

  ScanReport r = run(std::move(snap));
  EXPECT_EQ(tscan(r).used, c.used);

  // The wallet has no addresses yet: the one query for all look-ahead
  // addresses, then one item per address when it found anything.
  const auto queries = params_of("getaddresstxids");
  const size_t per_address = c.paid.empty() ? 0 : 40;
  ASSERT_EQ(queries.size(), 1 + per_address);
  EXPECT_EQ(queries[0][0]["addresses"].size(), 40u);
  if (per_address) {
    EXPECT_EQ(queries[1], Json::array({Json{{"addresses", Json::array({first})}, {"end", tip}, {"start", 1}}}));
    bool written_in_order = false;
    const std::string item = R"({"addresses":[")" + first + R"("],"end":)" + std::to_string(tip) + R"(,"start":1})";
    for (const auto& req : node.requests()) written_in_order |= req.body.find(item) != std::string::npos;
    EXPECT_TRUE(written_in_order) << item;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LookAheadTest,
    ::testing::Values(UsedCase{"none", {}, {}}, UsedCase{"external7", {{0, 7}}, {{0, 7}}},
                      UsedCase{"internal3_then_external7", {{1, 3}, {0, 7}}, {{0, 7}, {1, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoundTest, OnlyRecordsMarkedDeepAreNotFetchedAgain) {
  chain->mine_n(30, CoinbaseSpec{.transparent_address = taddr(seed, 0, 0)});
  ASSERT_TRUE(sync_ok().caught_up);
  // The round that read them scanned up to 30: the records of blocks 1-10
  // lie 20 or more below it and are deep, the others are read again.
  SyncSnapshot snap = snapshot();
  std::vector<std::string> deep;
  for (uint32_t h = 1; h <= 10; ++h) deep.push_back(coinbase_txid(h));
  std::vector<std::string> marked(snap.deep_txs.begin(), snap.deep_txs.end());
  std::sort(marked.begin(), marked.end());
  std::sort(deep.begin(), deep.end());
  ASSERT_EQ(marked, deep);
  // A record not marked deep is read again, whatever its height.
  snap.deep_txs.erase(coinbase_txid(5));

  std::vector<std::string> want = {coinbase_txid(5)};
  for (uint32_t h = 11; h <= 30; ++h) want.push_back(coinbase_txid(h));
  std::sort(want.begin(), want.end());

  ScanReport r = run(std::move(snap));
  EXPECT_EQ(fetched(), want);
  const TransparentScan& t = tscan(r);
  std::vector<std::string> got;
  for (const auto& rec : t.txs) got.push_back(rec.txid);
  EXPECT_EQ(got, want);
  EXPECT_EQ(t.txids.size(), 30u);
}

TEST_F(RoundTest, AnUnspentOutputMissingFromTheHistoryIsAddedAndFetched) {
  chain->mine_n(30, CoinbaseSpec{.transparent_address = taddr(seed, 0, 0)});
  ASSERT_TRUE(sync_ok().caught_up);
  const std::string hidden = coinbase_txid(3);  // deep: fetched only as an addition
  node.on("getaddresstxids", [c = chain, hidden](const Json& params) -> testnode::CallResult {
    Json list = std::get<Json>(c->call("getaddresstxids", params));
    Json kept = Json::array();
    for (const auto& t : list)
      if (t != hidden) kept.push_back(t);
    return kept;
  });
  SyncSnapshot snap = snapshot();
  snap.deep_txs.erase(hidden);

  ScanReport r = run(std::move(snap));
  const TransparentScan& t = tscan(r);
  ASSERT_EQ(t.txids.size(), 30u);
  EXPECT_EQ(t.txids.back(), hidden);
  EXPECT_EQ(std::count(t.txids.begin(), t.txids.end(), hidden), 1);
  const auto f = fetched();
  EXPECT_NE(std::find(f.begin(), f.end(), hidden), f.end());
  EXPECT_TRUE(std::any_of(t.txs.begin(), t.txs.end(), [&](const auto& rec) { return rec.txid == hidden; }));
}

TEST_F(RoundTest, TheMempoolIsAskedOnlyForPendingTransactions) {
  chain->mine_n(10);
  node.set_result("sendrawtransaction", Json(std::string(64, 'a')));
  const PendingEntry waiting{std::string(64, 'a'), "00aa", 100};
  struct Case {
    const char* name;
    std::vector<PendingEntry> pending;
    bool mempool_fails;
    bool asked;
    bool present;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"no pending", {}, false, false, false, {}},
      {"pending", {waiting}, false, true, true, {"00aa"}},
      {"mempool fails", {waiting}, true, true, false, {}},
  };
  for (const auto& c : cases) {
    if (c.mempool_fails) node.set_error("getrawmempool", -1, "no mempool");
    SyncSnapshot snap = snapshot();
    snap.pending = c.pending;
    ScanReport r = run(std::move(snap));
    EXPECT_EQ(params_of("getrawmempool").size(), c.asked ? 1u : 0u) << c.name;
    EXPECT_EQ(r.mempool.has_value(), c.present) << c.name;
    EXPECT_EQ(r.mempool_error.has_value(), c.mempool_fails) << c.name;
    EXPECT_EQ(sent(), c.sent) << c.name;
  }
}

TEST_F(RoundTest, OnlyUnminedUnexpiredTransactionsOutsideTheMempoolAreSentAgain) {
  chain->mine_n(20, CoinbaseSpec{.transparent_address = taddr(seed, 0, 0)});
  CoinbaseSpec mine_s{.transparent_address = foreign_taddr};
  mine_s.sapling = {out(sapling_addr, 1000)};
  chain->mine_n(10, mine_s);
  ASSERT_TRUE(sync_ok().caught_up);

  const std::string in_pool(64, 'd'), heightless(64, 'e');
  node.set_result("getrawmempool", Json::array({in_pool}));
  node.set_result("sendrawtransaction", Json(std::string(64, '0')));
  SyncSnapshot snap = snapshot();
  records::TxInfo unmined;
  unmined.txid = heightless;
  snap.state.txs[heightless] = unmined;
  ASSERT_TRUE(snap.state.txs.contains(coinbase_txid(25)));
  ASSERT_FALSE(snap.state.txs.contains(coinbase_txid(15)));
  snap.pending = {
      {std::string(64, 'a'), "01", 31},  // expires after the tip: sent
      {std::string(64, 'b'), "02", 30},  // expiry at the tip
      {std::string(64, 'c'), "", 40},    // not signed yet
      {in_pool, "03", 40},
      {coinbase_txid(15), "04", 40},  // fetched again this round, with its height
      {coinbase_txid(25), "05", 40},  // in the scanned state with its height
      {heightless, "06", 40},         // recorded without a height: not mined
      {std::string(64, 'f'), "07", 0},  // an expiry height of 0 never expires: sent
  };
  ScanReport r = run(std::move(snap));
  ASSERT_TRUE(std::get<sapling::ShieldedScan>(r.shielded).caught_up);
  const auto& fetched_txs = tscan(r).txs;
  ASSERT_TRUE(std::any_of(fetched_txs.begin(), fetched_txs.end(),
                          [&](const auto& t) { return t.txid == coinbase_txid(15) && t.height; }));
  EXPECT_EQ(sent(), (std::vector<std::string>{"01", "06", "07"}));
}

// A refusal is judged against the node's chain of the moment; a
// reorganisation within reach can bring back the anchor or the inputs it
// lacks, and a transaction a node once took is public. Whatever the node
// answers, the payment stays pending with its inputs, nothing tells the
// user or the exchange it was not made, and the next round sends it again.
TEST_F(RoundTest, ANodesAnswerToATransactionSentAgainGivesNothingUp) {
  chain->mine_n(10);
  const std::string txid(64, 'a');
  struct Case {
    const char* name;
    std::function<void(testnode::TestNode&)> script;
  };
  const Case cases[] = {
      {"accepted", [&](testnode::TestNode& n) { n.set_result("sendrawtransaction", Json(txid)); }},
      {"an anchor the node's chain lacks",
       [](testnode::TestNode& n) { n.set_error("sendrawtransaction", -26, "bad-txns-sapling-unknown-anchor"); }},
      {"an input spent on the node's chain",
       [](testnode::TestNode& n) { n.set_error("sendrawtransaction", -26, "bad-txns-orchard-duplicate-nullifier"); }},
      {"a transparent input the node's chain lacks",
       [](testnode::TestNode& n) { n.set_error("sendrawtransaction", -25, "bad-txns-inputs-missingorspent"); }},
      {"already in a block",
       [](testnode::TestNode& n) { n.set_error("sendrawtransaction", -27, "transaction already in block chain"); }},
      {"mempool full", [](testnode::TestNode& n) { n.set_error("sendrawtransaction", -26, "mempool full"); }},
      {"the node's own failure", [](testnode::TestNode& n) { n.set_error("sendrawtransaction", -1, "internal error"); }},
      {"another txid", [](testnode::TestNode& n) { n.set_result("sendrawtransaction", Json(std::string(64, 'b'))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.clear_scripts();
    c.script(node);
    records::PendingTx p;
    p.txid = txid;
    p.raw_hex = "00aa";
    p.to = "tmPayee";
    p.amount = 1234;
    p.expiry_height = 100;
    w->data().pending = {p};
    records::SendRecord send;
    send.request_id = "w-1";
    send.txid = txid;
    send.raw_hex = p.raw_hex;
    send.expiry_height = p.expiry_height;
    w->data().exchange.sends = {{"w-1", send}};
    ASSERT_TRUE(w->save());
    for (int round = 0; round < 2; ++round) {
      node.clear_requests();
      sync_ok();
      EXPECT_EQ(sent(), std::vector<std::string>{"00aa"}) << "round " << round;
      EXPECT_EQ(read_file(path).pending, std::vector<records::PendingTx>{p});
      EXPECT_EQ(read_file(path).exchange.sends.at("w-1"), send);
      EXPECT_TRUE(w->take_unmade_payments().empty());
      EXPECT_EQ(exchange::withdrawal_status(*w, txid).status, "pending");
    }
  }
}

TEST_F(RoundTest, NothingIsSentAgainWhenTheScanStopsShortOfTheTip) {
  CoinbaseSpec mine_s{};
  mine_s.sapling = {out(sapling_addr, 1000)};
  chain->mine_n(30, mine_s);
  ASSERT_TRUE(sync_ok().caught_up);
  chain->mine(mine_s);
  break_blocks_from(31);
  node.set_result("sendrawtransaction", Json(std::string(64, 'a')));

  SyncSnapshot snap = snapshot();
  snap.pending = {{std::string(64, 'a'), "00aa", 100}};
  ScanReport r = run(std::move(snap));
  ASSERT_TRUE(r.mempool);
  const auto& scan = std::get<sapling::ShieldedScan>(r.shielded);
  EXPECT_FALSE(scan.caught_up);
  EXPECT_EQ(r.state.tip->height, 30u);
  EXPECT_TRUE(sent().empty());
}

TEST_F(RoundTest, AFailedUnspentOutputQueryLeavesTheShieldedScan) {
  CoinbaseSpec mine{.transparent_address = taddr(seed, 0, 0)};
  mine.sapling = {out(sapling_addr, 1000)};
  chain->mine_n(10, mine);
  ASSERT_TRUE(sync_ok().caught_up);
  chain->mine_n(5, mine);
  node.set_error("getaddressutxos", -5, "no address index");

  ScanReport r = run(snapshot());
  auto* e = std::get_if<util::WalletError>(&r.transparent);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, util::ErrorKind::Rpc);
  EXPECT_NE(e->message().find("no address index"), std::string::npos) << e->message();
  auto* s = std::get_if<sapling::ShieldedScan>(&r.shielded);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->caught_up);
  EXPECT_EQ(s->scanned_height, 15u);
  EXPECT_EQ(unspent(r.state.tip->notes).first, 15u);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A stop from outside (the exchange server shutting down) ends a round that
// waits on the node: a getblock that does not answer, and the pause a 429
// asks for. Both would hold the round for a minute or more.
TEST_F(RoundTest, AStopFromOutsideEndsTheRoundWhileItWaitsOnTheNode) {
  chain->mine_n(3);
  struct Case {
    const char* name;
    bool rate_limited;
    const char* waits_on;  // the request after which the stop comes
  };
  const Case cases[] = {{"429 asks for a minute", true, "getblockchaininfo"},
                        {"getblock hangs", false, "getblock"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case its own flag: a hanging item of a batch is let go for good.
    auto release = std::make_shared<std::atomic<bool>>(false);
    node.on("getblock", [release](const Json&) -> testnode::CallResult {
      for (int i = 0; i < 6000 && !*release; ++i) std::this_thread::sleep_for(10ms);
      return Json("00");
    });
    SyncSnapshot snap = snapshot();
    snap.rpc.timeout_secs = 600;
    if (c.rate_limited) {
      snap.rpc.mode = records::NodeMode::Custom;  // a node whose answers are retried
      testnode::HttpAnswer busy;
      busy.status = 429;
      busy.headers = {{"Retry-After", "60"}};
      node.set_http_always(busy);
    }
    node.clear_requests();
    chainsync::StopSignal stop;
    RoundOptions options;
    options.stop = &stop;
    auto round = std::async(std::launch::async, [&] {
      return chainsync::run_round(std::move(snap), kLongBudget, options);
    });
    auto asked = [&] {
      const auto m = methods();
      return std::find(m.begin(), m.end(), c.waits_on) != m.end();
    };
    while (!asked()) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);  // well inside the wait
    stop.set();
    // Far less than the node would hold the round without the stop.
    const bool ended = round.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(ended);
    *release = true;
    const ScanReport r = round.get();
    if (c.rate_limited) {
      ASSERT_FALSE(r.chain);
      EXPECT_EQ(r.chain.error().kind, util::ErrorKind::NodeBusy);
    } else {
      EXPECT_TRUE(r.chain);
      EXPECT_TRUE(std::holds_alternative<util::WalletError>(r.shielded));
      // Cut short of the tip, it cannot vouch for one chain: not applied.
      EXPECT_TRUE(r.unconfirmed);
    }
    node.set_http_always(std::nullopt);
  }
}

}  // namespace
