// The regtest chain behind the loopback test node, spoken to over HTTP by the
// wallet's own JSON-RPC client.
#include <gtest/gtest.h>

#include <memory>

#include "chainspec/network.hpp"
#include "rpc/client.hpp"
#include "rpc/node.hpp"
#include "sapling/block_parser.hpp"
#include "testchain/chain_support.hpp"
#include "testnode/chain.hpp"
#include "testnode/test_node.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"

namespace {

using namespace chaintest;
using util::ErrorKind;
using util::WalletError;

// Builds a wallet client aimed at the running test node with a 5-second timeout. The creation
// failure is reported through EXPECT rather than ASSERT, so a bad result is still dereferenced on
// return.
rpc::NodeClient client_for(const testnode::TestNode& node) {
  records::RpcConfig c;
  c.url = node.url();
  c.timeout_secs = 5;
  c.mode = records::NodeMode::Custom;
  rpc::ClientTuning tuning;
  // Attempts still repeat as the client decides, but the pause between them does nothing, so a
  // failing call does not slow the test.
  tuning.pause = [](std::chrono::milliseconds) {};  // no waiting between attempts
  auto r = rpc::NodeClient::create(std::move(c), std::move(tuning));
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*r);
}

// Serves `chain` (owned by the caller, outliving the node) on 127.0.0.1.
void serve(testnode::TestNode& node, RegtestChain& chain) {
  // The no-op deleter lets the node hold a shared_ptr to a chain it does not own; dropping the
  // node never deletes the caller's chain.
  node.set_backend(std::shared_ptr<testnode::Backend>(&chain, [](testnode::Backend*) {}));
  node.start();
}

TEST(RegtestChainOverHttp, NodeCheckUpgradesAndNextBranch) {
  // NU1 activates at height 5 and NU2 at 9, so the loop below can stand just before each one.
  RegtestChain chain({.nu1_height = 5, .nu2_height = 9});
  testnode::TestNode node;
  serve(node, chain);
  auto client = client_for(node);

  // Tip becomes height 3, which check_node and getblockchaininfo must both report.
  chain.mine_n(3);
  auto checked = client.check_node(chainspec::Network::Regtest, true);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->blocks, 3u);
  EXPECT_EQ(checked->chain, "test");
  EXPECT_EQ(checked->best_block_hash, chain.block_hash(3));
  // After check_node runs against this chain, the test expects the chainspec's stored Regtest
  // activation heights to match what the node reported.
  EXPECT_EQ(chainspec::load_regtest_nu1(), 5u);
  EXPECT_EQ(chainspec::load_regtest_nu2(), 9u);
  auto genesis = client.get_block_hash(0);
  ASSERT_TRUE(genesis);
  EXPECT_EQ(*genesis, rpc::kRegtestGenesisHash);

  // The genesis check tells the Regtest chain from the test network.
  auto testnet = client.check_node(chainspec::Network::Testnet, true);
  // The same node checked as Testnet must fail with a network mismatch, not with a transport or
  // RPC error.
  ASSERT_FALSE(testnet);
  EXPECT_EQ(testnet.error().kind, ErrorKind::NodeNetworkMismatch);

  // The next block's branch before NU1, at NU1 and at NU2.
  const std::pair<uint32_t, const char*> steps[] = {{3, "014e4c54"}, {4, "024e4c54"}, {8, "034e4c54"}};
  // Tips 3, 4 and 8 make the next block 4 (before NU1), 5 (at NU1) and 9 (at NU2). Each step mines
  // forward only as far as needed, so the chain carries over from one step to the next.
  for (const auto& [tip, branch] : steps) {
    while (chain.height() < tip) chain.mine();
    auto info = client.call("getblockchaininfo", Json::array());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ((*info)["blocks"], tip);
    EXPECT_EQ(rpc::activation_height(*info, rpc::kNu1BranchHex), 5u);
    EXPECT_EQ(rpc::activation_height(*info, rpc::kNu2BranchHex), 9u);
    EXPECT_EQ((*info)["consensus"]["nextblock"], branch) << "tip " << tip;
    // The chain's own branch table and the wallet's chainspec must agree on the next block's
    // branch.
    EXPECT_EQ(chain.branch_id(tip + 1), chainspec::branch_id_value(chainspec::branch_for_height(
                                            chainspec::Network::Regtest, tip + 1)));
    auto again = client.check_node(chainspec::Network::Regtest, true);
    EXPECT_TRUE(again) << "tip " << tip << ": " << again.error().message();
  }
}

TEST(RegtestChainOverHttp, BlocksAndTreeStates) {
  RegtestChain chain;
  testnode::TestNode node;
  serve(node, chain);
  auto client = client_for(node);
  // Blocks 1 and 3 carry shielded coinbase outputs and block 2 carries none, so the tree states
  // cover both growth and a block that leaves them unchanged.
  chain.mine(shielded_coinbase(2, 1));
  chain.mine();
  chain.mine(shielded_coinbase(1, 0));

  for (uint32_t h = 1; h <= chain.height(); ++h) {
    // Verbosity 0 returns the raw block as hex, which the wallet's own block parser must read
    // back.
    auto hex = client.call("getblock", Json::array({std::to_string(h), 0}));
    ASSERT_TRUE(hex) << hex.error().message();
    auto block = sapling::parse_block(testsupport::unhex(hex->get<std::string>()));
    ASSERT_TRUE(block) << block.error().message();
    auto hash = client.get_block_hash(h);
    auto prev = client.get_block_hash(h - 1);
    ASSERT_TRUE(hash && prev);
    EXPECT_EQ(block->hash, *hash);
    EXPECT_EQ(block->prev_hash, *prev);
    EXPECT_EQ(block->transactions.size(), chain.block_transactions(h).size());

    // The height goes in as a decimal string, the form parse_height_param accepts besides a
    // 64-character hash.
    auto ts = client.call("z_gettreestate", Json::array({std::to_string(h)}));
    ASSERT_TRUE(ts) << ts.error().message();
    EXPECT_EQ((*ts)["height"], h);
    EXPECT_EQ((*ts)["hash"], *hash);
    // Tree states are compared as the serialized frontier bytes, not only as roots, so the whole
    // stored state must round-trip.
    EXPECT_EQ((*ts)["sapling"]["commitments"]["finalState"], util::to_hex(chain.sapling_tree(h)));
    EXPECT_EQ((*ts)["orchard"]["commitments"]["finalState"], util::to_hex(chain.orchard_tree(h)));
  }
  auto tip = client.tip_height();
  ASSERT_TRUE(tip);
  EXPECT_EQ(*tip, chain.height());
}

TEST(RegtestChainOverHttp, RefusalsComeBackAsRpcErrors) {
  Funded f;
  testnode::TestNode node;
  serve(node, f.chain);
  auto client = client_for(node);

  // Each refusal as the chain gives it directly, then through HTTP.
  auto expect_refusal = [&](const std::string& hex, const char* what) {
    auto direct = f.chain.send_raw(hex);
    auto* e = std::get_if<NodeError>(&direct);
    ASSERT_NE(e, nullptr) << what << " was accepted";
    auto r = client.call_once("sendrawtransaction", Json::array({hex}));
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind, ErrorKind::Rpc) << what;
    EXPECT_EQ(r.error().code, e->code) << what;
    EXPECT_EQ(r.error().text, e->message) << what;
    EXPECT_EQ(r.error(), WalletError::rpc(e->code, e->message)) << what;
  };
  // Invalid hex never reaches the lock in send_raw and comes back as -22.
  expect_refusal("00zz", "bad hex");
  // One P2PKH input and one output cost the two-action minimum of 10000 under the chain's fee
  // rule, so 9999 is refused and 10000 below is accepted.
  Bytes low_fee = f.transparent_tx(9999);
  expect_refusal(util::to_hex(low_fee), "low fee");
  // rfind with position 0 tests that the refusal text begins with this prefix; the rest of the
  // message carries the numbers.
  EXPECT_EQ(error_text(f.chain.send_raw(util::to_hex(low_fee))).rfind("min relay fee not met", 0), 0u);

  Bytes good = f.transparent_tx(10000);
  auto txid = tx::parse_transaction(good)->txid.reversed_hex();
  auto sent = client.send_raw_transaction(util::to_hex(good), txid);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, txid);
  // The test expects this second spend to be refused as a mempool conflict while the first payment
  // waits in the mempool.
  Bytes conflict = f.transparent_tx(20000);
  expect_refusal(util::to_hex(conflict), "mempool conflict");
  // Once the first payment is mined its input is gone from the UTXO set, so the same conflict is
  // now refused with code -25.
  f.chain.mine();
  expect_refusal(util::to_hex(conflict), "spent input");
  EXPECT_EQ(std::get<NodeError>(f.chain.send_raw(util::to_hex(conflict))).code, -25);
}

}  // namespace
