// Typed node methods, the node check and the node status.
#include "fixture.hpp"
#include "rpc/node.hpp"

using namespace rpctest;
using chainspec::Network;
using util::ErrorKind;
using util::WalletError;

namespace {

// The genesis hash the fake chain reports while it plays testnet; the "testnet genesis for
// Regtest" row expects this exact text quoted back in its mismatch error.
const std::string kTestnetGenesis = std::string(64, 'a');

// A small fake chain behind the test node.
struct FakeChain : testnode::Backend {
  // Each field is the canned answer to one request: info for getblockchaininfo, genesis for
  // getblockhash [0], peers for getpeerinfo, and health_body for the health request.
  Json info;
  std::string genesis;
  // One connected peer by default, so HealthyTestnetNode expects a peer count of 1.
  Json peers = Json::array({Json{{"connection_state", "connected"}}});
  // Left empty, it gives the health request no answer; PeersAndHealthByMode relies on this to make
  // the custom-mode check fall back to getpeerinfo.
  std::optional<Json> health_body;

  // Matches the method name and, for getblockhash, the exact params [0]; any other call, including
  // getblockhash at another height, gets the -32601 "Method not found" error.
  testnode::CallResult call(const std::string& method, const Json& params) override {
    if (method == "getblockchaininfo") return info;
    if (method == "getblockhash" && params == Json::array({0})) return genesis;
    if (method == "getpeerinfo") return peers;
    return testnode::NodeError{-32601, "Method not found"};
  }
  std::optional<Json> health() override { return health_body; }
};

class NodeCheck : public NodeTest {
 protected:
  // The chain is held through a shared pointer that the node also holds, so tests can edit its
  // fields later and the next request sees the change without registering the backend again.
  void SetUp() override {
    NodeTest::SetUp();
    chain = std::make_shared<FakeChain>();
    testnet(20000);
    node.set_backend(chain);
  }
  // Restores a healthy testnet answer: tip at the given height, activation heights 16529 and
  // 52063, and branch 024e4c54 for both chaintip and nextblock. The table tests call it before
  // every row to undo the previous row's edit.
  void testnet(uint32_t tip) {
    chain->genesis = kTestnetGenesis;
    chain->info = Json{{"chain", "test"},
                       {"blocks", tip},
                       {"bestblockhash", "00ff"},
                       {"verificationprogress", 1},
                       {"upgrades", {{"024e4c54", {{"activationheight", 16529}}}, {"034e4c54", {{"activationheight", 52063}}}}},
                       {"consensus", {{"chaintip", "024e4c54"}, {"nextblock", "024e4c54"}}}};
  }
  // Passes true for the genesis flag, so check_node also fetches block 0's hash and compares it
  // with the network; AcceptedVariants shows that false skips this.
  util::Result<rpc::ChainInfo> check(Network net, records::RpcConfig cfg) {
    auto c = client(std::move(cfg));
    return c.check_node(net, true);
  }
  std::shared_ptr<FakeChain> chain;
};

// Own-node mode asks for no health answer, so health stays empty and peers comes from getpeerinfo.
TEST_F(NodeCheck, HealthyTestnetNode) {
  auto r = check(Network::Testnet, own());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->blocks, 20000u);
  EXPECT_EQ(r->chain, "test");
  EXPECT_EQ(r->best_block_hash, "00ff");
  EXPECT_EQ(r->verification_progress, 1.0);
  EXPECT_EQ(r->peers, 1u);
  EXPECT_FALSE(r->health);
  EXPECT_GT(r->time, 0u);
}

// Each row starts from the healthy testnet chain, makes one change and expects one exact error. A
// missing chain and a non-text chain are both reported as ''. A blocks value of -1 counts as
// absent. Moving an activation height by even one block, as in 16529 to 16530, is refused. A "0x"
// prefix on nextblock is refused, while AcceptedVariants accepts a "+" prefix and upper case.
TEST_F(NodeCheck, Refusals) {
  struct Row {
    const char* name;
    std::function<void(FakeChain&)> change;
    Network net;
    WalletError want;
  };
  const std::vector<Row> rows = {
      {"test for Mainnet", [](FakeChain&) {}, Network::Mainnet, WalletError::node_network_mismatch("test", Network::Mainnet)},
      {"main for Testnet", [](FakeChain& c) { c.info["chain"] = "main"; }, Network::Testnet,
       WalletError::node_network_mismatch("main", Network::Testnet)},
      {"no chain", [](FakeChain& c) { c.info.erase("chain"); }, Network::Testnet,
       WalletError::node_network_mismatch("", Network::Testnet)},
      {"chain not text", [](FakeChain& c) { c.info["chain"] = 5; }, Network::Testnet,
       WalletError::node_network_mismatch("", Network::Testnet)},
      {"regtest genesis for Testnet", [](FakeChain& c) { c.genesis = std::string(rpc::kRegtestGenesisHash); },
       Network::Testnet, WalletError::node_network_mismatch("Regtest", Network::Testnet)},
      {"testnet genesis for Regtest", [](FakeChain&) {}, Network::Regtest,
       WalletError::node_network_mismatch("test (genesis " + kTestnetGenesis + ")", Network::Regtest)},
      {"no blocks", [](FakeChain& c) { c.info["blocks"] = -1; }, Network::Testnet,
       WalletError::internal("getblockchaininfo without blocks")},
      {"NU1 moved", [](FakeChain& c) { c.info["upgrades"]["024e4c54"]["activationheight"] = 16530; }, Network::Testnet,
       WalletError::internal("the node activates NU1 at block 16530, this wallet at block 16529; update the wallet or the node")},
      {"NU2 moved", [](FakeChain& c) { c.info["upgrades"]["034e4c54"]["activationheight"] = 1; }, Network::Testnet,
       WalletError::internal("the node activates NU2 at block 1, this wallet at block 52063; update the wallet or the node")},
      {"next branch 0x", [](FakeChain& c) { c.info["consensus"]["nextblock"] = "0x024e4c54"; }, Network::Testnet,
       WalletError::internal("node reports next-block branch id 0x024e4c54, expected 024e4c54")},
      {"next branch wrong", [](FakeChain& c) { c.info["consensus"]["nextblock"] = "034e4c54"; }, Network::Testnet,
       WalletError::internal("node reports next-block branch id 034e4c54, expected 024e4c54")},
  };
  for (const auto& row : rows) {
    // Names the row in any failure message from this iteration.
    SCOPED_TRACE(row.name);
    // Rows edit the shared chain, so it must be reset before each one is applied.
    testnet(20000);
    row.change(*chain);
    auto r = check(row.net, own());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.want);
  }
  // Pins the wording of the network mismatch message that the rows compare by value.
  EXPECT_EQ(WalletError::node_network_mismatch("test", Network::Mainnet).message(),
            "node is on chain 'test', wallet is Mainnet");
}

// Each change must still pass the check. Missing upgrades or consensus skips the matching
// comparisons. With the tip at 100, below NU1's height of 16529, a next branch of 014e4c54 is
// accepted instead of 024e4c54.
TEST_F(NodeCheck, AcceptedVariants) {
  struct Row {
    const char* name;
    std::function<void(FakeChain&)> change;
  };
  const std::vector<Row> rows = {
      {"no upgrades", [](FakeChain& c) { c.info.erase("upgrades"); }},
      {"upper-case next branch", [](FakeChain& c) { c.info["consensus"]["nextblock"] = "+024E4C54"; }},
      {"no next branch", [](FakeChain& c) { c.info.erase("consensus"); }},
      {"before NU1", [](FakeChain& c) {
         c.info["blocks"] = 100;
         c.info["consensus"]["nextblock"] = "014e4c54";
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testnet(20000);
    row.change(*chain);
    auto r = check(Network::Testnet, own());
    EXPECT_TRUE(r) << r.error().message();
  }
  // Without the genesis flag the genesis is not asked for.
  testnet(20000);
  // A regtest genesis on a testnet node would fail the check with the flag set, so passing here
  // shows the genesis is never compared.
  chain->genesis = std::string(rpc::kRegtestGenesisHash);
  auto c = client(own());
  EXPECT_TRUE(c.check_node(Network::Testnet, false));
}

// On Regtest the activation heights come from the node and are stored process-wide. Tip 149 with
// NU2 at 150 makes block 150 the next block, so 034e4c54 is the expected next branch.
TEST_F(NodeCheck, RegtestStoresTheNodesUpgradeHeights) {
  chain->genesis = std::string(rpc::kRegtestGenesisHash);
  chain->info = Json{{"chain", "test"}, {"blocks", 149},
                     {"upgrades", {{"034E4C54", {{"activationheight", 150}}}}},
                     {"consensus", {{"nextblock", "034e4c54"}}}};
  // The 7 is set first so the check below is seen to overwrite it: the node has no 024e4c54 entry,
  // so the stored NU1 height becomes 0.
  chainspec::store_regtest_nu1(7);
  auto r = check(Network::Regtest, own());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(chainspec::load_regtest_nu1(), 0u);
  EXPECT_EQ(chainspec::load_regtest_nu2(), 150u);
  // The node's key is upper case ("034E4C54") but the lower-case lookup finds it; an absent key
  // gives nullopt.
  EXPECT_EQ(rpc::activation_height(chain->info, "034e4c54"), 150u);
  EXPECT_EQ(rpc::activation_height(chain->info, "024e4c54"), std::nullopt);
  // The stored heights are process-wide, so the test resets them to keep later tests unaffected.
  chainspec::store_regtest_nu2(0);
}

TEST_F(NodeCheck, PeersAndHealthByMode) {
  // There are three entries; the one without a connection_state is not counted, which gives 2.
  chain->peers = Json::array({Json{{"connection_state", "connected"}}, Json{{"connection_state", "connecting"}},
                              Json{{"addr", "x"}}});
  {
    auto c = client(own());
    EXPECT_EQ(c.peer_count(), 2u);
  }
  // Custom: /health 404 falls back to getpeerinfo.
  auto r = check(Network::Testnet, custom());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->peers, 2u);
  EXPECT_FALSE(r->health);
  // Custom with a health answer: its peers, even when empty.
  chain->health_body = Json{{"blocks", 20000}, {"connections", 4}, {"synced", true}, {"network_height", 20001}};
  r = check(Network::Testnet, custom());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->peers, 4u);
  EXPECT_EQ(r->health, (rpc::NodeHealth{20000, 4, true, 20001}));
  // A height of -1 fills no member, and peers stays empty rather than falling back to getpeerinfo.
  chain->health_body = Json{{"height", -1}};
  r = check(Network::Testnet, custom());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->peers, std::nullopt);
  EXPECT_EQ(r->health, rpc::NodeHealth{});

  // Public: a 503 health answer is dropped, a 429 fails the check.
  node.set_health_http(http(503));
  r = check(Network::Testnet, public_node());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->peers);
  EXPECT_FALSE(r->health);
  // A 429 on /health alone fails the whole check as NodeBusy; the last recorded request confirms
  // that /health was the call that got it.
  node.set_health_http(http(429));
  r = check(Network::Testnet, public_node());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NodeBusy);
  EXPECT_EQ(node.requests().back().target, "/health");
  EXPECT_EQ(node.requests().back().verb, "GET");
}

// Public mode treats a malformed body, an HTTP 500 and a redirect as errors. Custom mode turns a
// 500 into a successful empty result.
TEST_F(NodeCheck, HealthAnswerForms) {
  auto c = client(public_node());
  node.set_health_http(http(200, "not json"));
  auto h = c.health();
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().text.starts_with("bad /health answer: "));
  node.set_health_http(http(500));
  EXPECT_EQ(c.health().error(), WalletError::node_unreachable(c.describe() + ": /health HTTP 500"));
  node.set_health_http(http(302, "", {{"Location", "http://127.0.0.1:1/"}}));
  EXPECT_FALSE(c.health()) << "redirects are not followed";

  auto cc = client(custom());
  node.set_health_http(http(500));
  auto none = cc.health();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Removes the raw HTTP override so the JSON set next is served.
  node.set_health_http(std::nullopt);
  // Alternate keys fill the same members: node_height, peer_count and peer_best_height. A synced
  // value of "yes" is not a boolean, so that member stays empty.
  node.set_health(Json{{"node_height", 5}, {"peer_count", 2}, {"synced", "yes"}, {"peer_best_height", 9}});
  EXPECT_EQ(*cc.health(), (rpc::NodeHealth{5, 2, std::nullopt, 9}));
  // A number beyond 32 bits does not fit: the member stays empty.
  node.set_health(Json{{"height", 4294967297ull}, {"blocks", 5}, {"peers", 4294967296ull}, {"network_height", 7}});
  EXPECT_EQ(*cc.health(), (rpc::NodeHealth{std::nullopt, std::nullopt, std::nullopt, 7}));
  // The health URL drops the trailing '/' of the node URL.
  auto cfg = custom();
  // Adding "//" to the URL still yields the target "/health", not "///health".
  cfg.url += "//";
  auto slash = client(cfg);
  ASSERT_TRUE(slash.health());
  EXPECT_EQ(node.requests().back().target, "/health");
}

// Own and custom nodes with no peers are reported as not synced, and with three peers as synced.
TEST_F(NodeCheck, Status) {
  // Reachable and synced, by mode and peers.
  struct Row {
    records::NodeMode mode;
    Network net;
    Json peers;
    bool synced;
  };
  const Json none = Json::array();
  const Json three = Json::array({Json::object(), Json::object(), Json::object()});
  for (const auto& row : {Row{records::NodeMode::OwnNode, Network::Testnet, none, false},
                          Row{records::NodeMode::OwnNode, Network::Testnet, three, true},
                          Row{records::NodeMode::Custom, Network::Testnet, none, false},
                          Row{records::NodeMode::Custom, Network::Testnet, three, true}}) {
    chain->peers = row.peers;
    auto cfg = own();
    cfg.mode = row.mode;
    auto st = rpc::node_status(cfg, row.net, tuning());
    EXPECT_TRUE(st.reachable);
    EXPECT_TRUE(st.network_matches);
    EXPECT_EQ(st.synced, row.synced) << static_cast<int>(row.mode) << " " << row.peers.size();
    EXPECT_EQ(st.mode, row.mode);
    EXPECT_FALSE(st.error);
  }
  // Regtest with no peers counts as synced.
  chain->peers = none;
  chain->genesis = std::string(rpc::kRegtestGenesisHash);
  // Removes nextblock so the testnet branch id left in info is not compared on Regtest.
  chain->info["consensus"].erase("nextblock");
  auto reg = rpc::node_status(own(), Network::Regtest, tuning());
  EXPECT_TRUE(reg.synced);
  // Resets the process-wide Regtest heights stored by the status call above.
  chainspec::store_regtest_nu1(0);
  chainspec::store_regtest_nu2(0);

  // Health says not synced.
  testnet(20000);
  // A health answer saying not synced wins even though it reports 8 peers.
  chain->health_body = Json{{"synced", false}, {"peers", 8}};
  EXPECT_FALSE(rpc::node_status(custom(), Network::Testnet, tuning()).synced);
  chain->health_body.reset();

  // Wrong chain: reachable, not matching, chain set, no error.
  auto wrong = rpc::node_status(own(), Network::Mainnet, tuning());
  EXPECT_TRUE(wrong.reachable);
  EXPECT_FALSE(wrong.network_matches);
  EXPECT_EQ(wrong.chain, "test");
  EXPECT_FALSE(wrong.error);
  EXPECT_FALSE(wrong.blocks);

  // Rate limiting.
  node.set_http_always(http(429));
  auto busy = rpc::node_status(own(), Network::Testnet, tuning());
  EXPECT_FALSE(busy.reachable);
  EXPECT_TRUE(busy.rate_limited);
  EXPECT_EQ(busy.error, "node busy: your node at " + node.url() + " is rate-limiting requests (HTTP 429)");

  // Another failure: reachable, with the message.
  node.set_http_always(std::nullopt);
  // A missing blocks value leaves the node reachable but puts the internal error text in error.
  chain->info.erase("blocks");
  auto broken = rpc::node_status(own(), Network::Testnet, tuning());
  EXPECT_TRUE(broken.reachable);
  EXPECT_EQ(broken.error, "internal error: getblockchaininfo without blocks");

  // A bad URL and a refused connection.
  auto bad = own();
  // A non-loopback URL is refused before any connection, so the node counts as unreachable.
  bad.url = "http://10.1.2.3";
  auto refused_url = rpc::node_status(bad, Network::Testnet, tuning());
  EXPECT_FALSE(refused_url.reachable);
  EXPECT_EQ(refused_url.error,
            "RPC URL must be a loopback address (127.0.0.1/localhost/[::1]): http://10.1.2.3");
  // The node stays stopped for the rest of this test, so this case comes last.
  node.stop();
  auto down = rpc::node_status(own(), Network::Testnet, tuning());
  EXPECT_FALSE(down.reachable);
  EXPECT_TRUE(down.error && down.error->starts_with("node unreachable: your node at "));
  EXPECT_FALSE(down.rate_limited);
}

class Methods : public NodeTest {};

// Each call fetches 450 addresses in chunks of 200: a0–a199, a200–a399 and a400–a449. That is
// three requests, the last with 50 addresses, each carrying the same start 10 and end 20. The
// results are joined in order, and "shared" appears only once although every chunk returns it.
TEST_F(Methods, AddressTxidsInChunks) {
  node.on("getaddresstxids", [](const Json& p) -> testnode::CallResult {
    Json out = Json::array({"shared"});
    out.push_back("first-" + p[0]["addresses"][0].get<std::string>());
    return out;
  });
  std::vector<std::string> addrs;
  for (int i = 0; i < 450; ++i) addrs.push_back("a" + std::to_string(i));
  auto c = client(custom());
  auto r = c.get_address_txids(addrs, 10, 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"shared", "first-a0", "first-a200", "first-a400"}));
  auto reqs = node.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].json["params"][0]["addresses"].size(), 50u);
  EXPECT_NE(reqs[0].body.find(R"("params":[{"addresses":["a0",)"), std::string::npos);
  EXPECT_NE(reqs[0].body.find(R"(],"end":20,"start":10}])"), std::string::npos);
  // An empty address list returns an empty result without a request; the count stays 3.
  EXPECT_TRUE(c.get_address_txids({}, 0, 1)->empty());
  EXPECT_EQ(node.request_count(), 3u);

  node.set_result("getaddresstxids", Json::array({1}));
  // A non-string txid fails the call, with the method name leading the error text.
  auto bad = c.get_address_txids({"a"}, 0, 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("getaddresstxids: invalid type: integer `1`, expected a string"))
      << bad.error().text;
}

// A UTXO may come as an object, which can carry extra keys, or as a positional array: address,
// txid, outputIndex, script, satoshis, height.
TEST_F(Methods, AddressUtxosAsRecords) {
  auto c = client(custom());
  node.set_result("getaddressutxos",
                  Json::array({Json{{"address", "qmA"}, {"txid", "aa"}, {"outputIndex", 1}, {"script", "76a9"},
                                    {"satoshis", 5000}, {"height", 7}, {"extra", true}},
                               Json::array({"qmB", "bb", 0, "51", 6, 8})}));
  auto r = c.get_address_utxos({"qmA", "qmB"});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].address, "qmA");
  EXPECT_EQ((*r)[0].outputIndex, 1u);
  EXPECT_EQ((*r)[0].satoshis, 5000u);
  EXPECT_EQ((*r)[1].txid, "bb");
  EXPECT_EQ((*r)[1].height, 8u);

  // A missing field, an object where an array is expected, and a negative output index are each
  // refused as Internal errors.
  const std::pair<Json, std::string> bad[] = {
      {Json::array({Json{{"address", "qmA"}}}), "getaddressutxos: missing field `txid`"},
      {Json::object(), "getaddressutxos: invalid type: map, expected a sequence"},
      {Json::array({Json::array({"qmB", "bb", -1, "51", 6, 8})}), "getaddressutxos: invalid value"},
  };
  for (const auto& [answer, prefix] : bad) {
    node.set_result("getaddressutxos", answer);
    auto e = c.get_address_utxos({"qmA"});
    ASSERT_FALSE(e) << answer.dump();
    EXPECT_EQ(e.error().kind, util::ErrorKind::Internal);
    EXPECT_TRUE(e.error().text.starts_with(prefix)) << e.error().text;
  }
}

TEST_F(Methods, SimpleMethods) {
  auto c = client(custom());
  node.set_result("getblockhash", 5);
  // A non-string hash is refused with a fixed message rather than a parse error.
  EXPECT_EQ(c.get_block_hash(1).error(), WalletError::internal("bad getblockhash"));
  node.set_result("getrawmempool", Json::array({"t1", "t2"}));
  EXPECT_EQ(*c.get_raw_mempool(), (std::vector<std::string>{"t1", "t2"}));
  node.set_result("getrawmempool", Json::object());
  EXPECT_TRUE(c.get_raw_mempool().error().text.starts_with("getrawmempool: invalid type: map, expected a sequence"))
      << c.get_raw_mempool().error().text;
  node.set_result("getblockchaininfo", Json{{"blocks", 77}});
  EXPECT_EQ(*c.tip_height(), 77u);
  // try_tip_height returns nullopt instead of an error when blocks is not a number.
  EXPECT_EQ(rpc::NodeClient::try_tip_height(client(custom())), 77u);
  node.set_result("getblockchaininfo", Json{{"blocks", "77"}});
  EXPECT_EQ(rpc::NodeClient::try_tip_height(client(custom())), std::nullopt);
  node.set_result("getpeerinfo", Json::object());
  EXPECT_EQ(c.peer_count(), std::nullopt);
}

// The first argument is the only param sent. The second is returned as the result when the node
// answers -27, even though the call failed.
TEST_F(Methods, SendRawTransaction) {
  auto c = client(custom());
  node.set_result("sendrawtransaction", "abcd");
  EXPECT_EQ(*c.send_raw_transaction("00", "ffff"), "abcd");
  EXPECT_EQ(node.requests().back().json["params"], Json::array({"00"}));
  node.set_error("sendrawtransaction", -27, "transaction already exists in mempool");
  EXPECT_EQ(*c.send_raw_transaction("00", "ffff"), "ffff");
  // Code -26 stays an error even with the same text, so only the code decides.
  node.set_error("sendrawtransaction", -26, "Already Exists In Mempool");
  EXPECT_EQ(c.send_raw_transaction("00", "ffff").error(), WalletError::rpc(-26, "Already Exists In Mempool"));
  node.set_result("sendrawtransaction", 1);
  EXPECT_EQ(c.send_raw_transaction("00", "ffff").error(), WalletError::internal("bad sendrawtransaction"));
}

}  // namespace
