// The regtest chain behind the test node: its blocks, trees and the checks
// of sendrawtransaction.
#include <gtest/gtest.h>
#include <secp256k1.h>
#include <shielded/chaintree.h>

#include <functional>

#include "rpc/node.hpp"
#include "sapling/block_parser.hpp"
#include "sapling/merkle.hpp"
#include "support/vectors.hpp"
#include "testchain/chain_support.hpp"
#include "testnode/chain.hpp"
#include "util/hash.hpp"
#include "util/hex.hpp"

namespace {

using testnode::Bytes;
using testnode::CoinbaseSpec;
using testnode::Json;
using testnode::NodeError;
using testnode::RegtestChain;
using namespace chaintest;

// With nu1 at 5 and nu2 at 9, four mined blocks make block 5 the next one, the first of nu1, and
// four more make block 9 the first of nu2. consensus.nextblock reports each of these in turn.
TEST(RegtestChainTest, GenesisAndUpgradesAsTheNodeReportsThem) {
  RegtestChain chain({.nu1_height = 5, .nu2_height = 9});
  EXPECT_EQ(result(chain.call("getblockhash", Json::array({0}))).get<std::string>(), rpc::kRegtestGenesisHash);
  chain.mine_n(4);
  Json info = result(chain.call("getblockchaininfo", Json::array()));
  EXPECT_EQ(info["chain"], "test");
  EXPECT_EQ(info["blocks"], 4);
  EXPECT_EQ(info["upgrades"]["024e4c54"]["activationheight"], 5);
  EXPECT_EQ(info["upgrades"]["034e4c54"]["activationheight"], 9);
  EXPECT_EQ(info["consensus"]["nextblock"], "024e4c54");
  chain.mine_n(4);
  EXPECT_EQ(result(chain.call("getblockchaininfo", Json::array()))["consensus"]["nextblock"], "034e4c54");
  // The coinbase of each block carries its height's branch.
  EXPECT_EQ(chain.block_transactions(4)[0].consensus_branch_id, 0x014e4c54u);
  // Block 4, one below the nu1 height, carries another branch id than block 5, so the switch
  // happens exactly at the activation height.
  EXPECT_EQ(chain.block_transactions(5)[0].consensus_branch_id, 0x024e4c54u);
}

// Block 1 carries five shielded coinbase outputs and blocks 2 and 3 none. Each served block is
// parsed, and its hash and its link to the previous block are checked.
TEST(RegtestChainTest, BlocksParseChainAndCarryTheirMerkleRoot) {
  RegtestChain chain;
  chain.mine(shielded_coinbase(2, 3));
  chain.mine_n(2);
  for (uint32_t h = 1; h <= chain.height(); ++h) {
    auto hex = result(chain.call("getblock", Json::array({std::to_string(h), 0}))).get<std::string>();
    auto raw = testsupport::unhex(hex);
    auto block = sapling::parse_block(raw);
    ASSERT_TRUE(block) << block.error().message();
    EXPECT_EQ(block->hash, result(chain.call("getblockhash", Json::array({h}))).get<std::string>());
    EXPECT_EQ(block->prev_hash, chain.block_hash(h - 1));
    std::vector<std::array<uint8_t, 32>> level;
    for (const auto& t : block->transactions) level.push_back(t.txid.bytes);
    // Hashes txids pairwise with double SHA-256, level by level, repeating the last one when a
    // level is odd. Three txids a, b, c become h(a|b) and h(c|c), then the hash of those two. A
    // single transaction's txid is its own root.
    while (level.size() > 1) {
      if (level.size() % 2) level.push_back(level.back());
      std::vector<std::array<uint8_t, 32>> next;
      for (size_t i = 0; i < level.size(); i += 2) {
        Bytes cat(level[i].begin(), level[i].end());
        cat.insert(cat.end(), level[i + 1].begin(), level[i + 1].end());
        next.push_back(util::sha256d(cat));
      }
      level = next;
    }
    // The header's merkle root starts at byte 36, after the 4-byte version and the 32-byte
    // previous-block hash.
    EXPECT_TRUE(std::equal(level[0].begin(), level[0].end(), raw.begin() + 36)) << "height " << h;
  }
}

// The node's trees against the wallet's own tree code over the commitments
// of the blocks it served, and the empty roots against the vectors.
TEST(RegtestChainTest, TreeStateMatchesTheCommitmentsOfTheBlocks) {
  RegtestChain chain;
  chain.mine(shielded_coinbase(2, 3));
  chain.mine();
  chain.mine(shielded_coinbase(1, 1));
  // Both trees are filled with the commitments in block order, so after each block their roots and
  // serialised states must equal the node's tree state at that height.
  sapling::SaplingTree st;
  sapling::CommitmentTree<sapling::Pool::Orchard> ot;
  for (uint32_t h = 1; h <= chain.height(); ++h) {
    auto raw = testsupport::unhex(result(chain.call("getblock", Json::array({std::to_string(h), 0}))).get<std::string>());
    auto block = sapling::parse_block(raw);
    ASSERT_TRUE(block);
    for (const auto& t : block->transactions) {
      if (t.sapling) {
        for (const auto& o : t.sapling->outputs) ASSERT_TRUE(st.append(o.cmu));
      }
      if (t.orchard) {
        for (const auto& a : t.orchard->actions) ASSERT_TRUE(ot.append(a.cmx));
      }
    }
    Json ts = result(chain.call("z_gettreestate", Json::array({std::to_string(h)})));
    // The Sapling root is compared byte-reversed and the Orchard root as stored, matching how the
    // node writes each.
    EXPECT_EQ(ts["sapling"]["commitments"]["finalRoot"], util::to_hex_reversed(st.root()));
    EXPECT_EQ(ts["orchard"]["commitments"]["finalRoot"], util::to_hex(ot.root()));
    EXPECT_EQ(ts["sapling"]["commitments"]["finalState"], util::to_hex(st.to_bytes()));
    EXPECT_EQ(ts["orchard"]["commitments"]["finalState"], util::to_hex(ot.to_bytes()));
  }
  // Block 1 adds two Sapling outputs and three Orchard actions, block 3 one of each, and block 2
  // none.
  EXPECT_EQ(st.size(), 3u);
  EXPECT_EQ(ot.size(), 4u);

  Json empty = result(chain.call("z_gettreestate", Json::array({"0"})));
  EXPECT_EQ(empty["sapling"]["commitments"]["finalState"], "000000");
  EXPECT_EQ(empty["sapling"]["commitments"]["finalRoot"],
            "3e49b5f954aa9d3545bc6c37744661eea48d7c34e3000d82b7f0010c30f4c2fb");
  auto roots = testsupport::zcash_rows("orchard_empty_roots.json").at(0)["empty_roots"];
  // Checks each level's empty root from the library against the vectors, levels 0 to 32 inclusive.
  for (uint8_t level = 0; level <= 32; ++level) {
    std::array<uint8_t, 32> r{};
    ASSERT_EQ(shd_chaintree_empty_root(SHD_POOL_ORCHARD, level, r.data()), SHD_OK);
    EXPECT_EQ(util::to_hex(r), roots[level].get<std::string>()) << "level " << int(level);
  }
  // At height 0 the Orchard tree is empty, so its root must be the vectors' empty root at level
  // 32.
  EXPECT_EQ(empty["orchard"]["commitments"]["finalRoot"], roots[32].get<std::string>());
}

TEST(RegtestChainTest, SendRawTransactionChecksLikeANode) {
  // Orchard payments need NU1.
  Funded f({.nu1_height = 1});
  Bytes good = orchard_tx(f);
  auto parsed = tx::parse_transaction(good);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->orchard);

  struct Case {
    const char* name;
    std::function<void(tx::Transaction&)> flip;
    const char* expect;
  };
  // Each case mutates one valid payment, flipping a single bit or swapping the branch id. It must
  // be rejected with the named reason, and the mempool stays empty.
  const Case cases[] = {
      {"orchard proof", [](tx::Transaction& t) { t.orchard->proof[100] ^= 1; }, "orchard-verification"},
      {"orchard spend signature", [](tx::Transaction& t) { t.orchard->actions[0].spend_auth_sig[5] ^= 1; },
       "orchard-verification"},
      {"orchard binding signature", [](tx::Transaction& t) { t.orchard->binding_sig[7] ^= 1; },
       "orchard-verification"},
      {"transparent signature", [](tx::Transaction& t) { t.vin[0].script_sig[10] ^= 1; },
       "mandatory-script-verify-flag-failed"},
      {"branch id", [](tx::Transaction& t) { t.consensus_branch_id = 0x034e4c54; }, "branch-id"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the parsed transaction and is serialised again, so a
    // flip never carries into the next case.
    tx::Transaction t = *parsed;
    c.flip(t);
    auto raw = tx::write_v5(t);
    ASSERT_TRUE(raw) << c.name;
    auto r = f.chain.call("sendrawtransaction", Json::array({util::to_hex(*raw)}));
    EXPECT_NE(error_text(r).find(c.expect), std::string::npos) << c.name << ": " << error_text(r);
  }
  EXPECT_TRUE(f.chain.mempool().empty());

  // The accepted send returns the txid as reversed hex. Sending the same bytes again is refused as
  // already present.
  auto ok = f.chain.call("sendrawtransaction", Json::array({util::to_hex(good)}));
  EXPECT_EQ(result(ok).get<std::string>(), parsed->txid.reversed_hex());
  auto again = f.chain.call("sendrawtransaction", Json::array({util::to_hex(good)}));
  EXPECT_NE(error_text(again).find("already exists in mempool"), std::string::npos) << error_text(again);

  // Another spend of the same output, in the mempool and once mined.
  Bytes other = f.transparent_tx(10000);
  // other spends the same coinbase output. While the payment waits, it conflicts in the mempool.
  // Once the payment is mined, its input is gone.
  EXPECT_EQ(error_text(f.chain.send_raw(util::to_hex(other))), "txn-mempool-conflict");
  f.chain.mine();
  EXPECT_EQ(error_text(f.chain.send_raw(util::to_hex(other))), "bad-txns-inputs-missingorspent");
  // The mined transaction's Orchard output moved the tree.
  Json ts = result(f.chain.call("z_gettreestate", Json::array({std::to_string(f.chain.height())})));
  EXPECT_NE(ts["orchard"]["commitments"]["finalState"], "000000");
}

TEST(RegtestChainTest, FeeMaturityAndExpiryRules) {
  Funded f;
  // rfind at position 0 checks that the message starts with the reason. A fee of 9999 is below the
  // relay minimum that the 10000 fees elsewhere meet.
  EXPECT_EQ(error_text(f.chain.send_raw(util::to_hex(f.transparent_tx(9999)))).rfind("min relay fee not met", 0), 0u);

  // One block earlier the coinbase was not mature.
  RegtestChain young;
  Key k = make_key(9);
  CoinbaseSpec spec;
  spec.transparent_address = k.address;
  young.mine(spec);
  // The coinbase at height 1 plus 98 blocks leaves the chain at 99, so the spend would land in
  // block 100 and is refused. One more block, and the same bytes are accepted.
  young.mine_n(98);
  tx::Transaction t;
  t.consensus_branch_id = young.branch_id(young.height() + 1);
  tx::TxIn in;
  in.prevout.hash = young.block_transactions(1)[0].txid.bytes;
  t.vin.push_back(in);
  auto u = young.utxo(in.prevout.hash, 0);
  t.vout.push_back({u->value - 10000, u->script});
  std::vector<tx::SpentOutput> spent{{u->value, u->script}};
  t.vin[0].script_sig = sign_input(k, *tx::transparent_sighash_all(t, spent, 0));
  EXPECT_EQ(error_text(young.send_raw(util::to_hex(*tx::write_v5(t)))), "bad-txns-premature-spend-of-coinbase");
  young.mine();
  EXPECT_EQ(error_text(young.send_raw(util::to_hex(*tx::write_v5(t)))), "accepted");

  tx::Transaction expired = f.base();
  // An expiry equal to the current height has already passed for the next block, where the spend
  // would be mined.
  expired.expiry_height = f.chain.height();
  expired.vout.push_back({f.value - 10000, f.chain.utxo(f.coinbase_txid, 0)->script});
  expired.vin[0].script_sig = sign_input(f.key, *tx::transparent_sighash_all(expired, f.spent(), 0));
  EXPECT_EQ(error_text(f.chain.send_raw(util::to_hex(*tx::write_v5(expired)))), "tx-expired");
}

TEST(RegtestChainTest, ReorganisationReplacesTheTopAndReturnsTransactions) {
  // Funded leaves height 101, and 25 blocks plus the payment's block make the tip 127. Each k
  // drops the top k blocks, which hold the payment, and mines k + 1 new ones, ending one higher.
  for (uint32_t k : {1u, 21u}) {
    Funded f;
    f.chain.mine_n(25);
    ASSERT_EQ(error_text(f.chain.send_raw(util::to_hex(f.transparent_tx(10000)))), "accepted");
    f.chain.mine();
    const uint32_t tip = f.chain.height();
    std::vector<std::string> before;
    for (uint32_t h = 0; h <= tip; ++h) before.push_back(f.chain.block_hash(h));
    // include_mempool false keeps the returned payment out of the new blocks, so it is still in
    // the mempool for the check below.
    f.chain.reorg(k, std::vector<CoinbaseSpec>(k + 1, CoinbaseSpec{.include_mempool = false}));
    EXPECT_EQ(f.chain.height(), tip + 1);
    EXPECT_EQ(f.chain.block_hash(tip - k), before[tip - k]);
    for (uint32_t h = tip - k + 1; h <= tip; ++h) EXPECT_NE(f.chain.block_hash(h), before[h]);
    auto block = sapling::parse_block(f.chain.raw_block(tip - k + 1));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->prev_hash, before[tip - k]);
    // The payment of the dropped block waits in the mempool again.
    EXPECT_EQ(f.chain.mempool().size(), 1u) << "k=" << k;
    // On the chain the coin it spends is unspent again.
    EXPECT_TRUE(f.chain.utxo(f.coinbase_txid, 0).has_value());
  }
}

TEST(RegtestChainTest, ACopyIsANodeThatGoesOnAloneFromTheChainItHolds) {
  Funded f;
  const Bytes pay = f.transparent_tx(10000);
  ASSERT_EQ(error_text(f.chain.send_raw(util::to_hex(pay))), "accepted");
  const uint32_t tip = f.chain.height();
  // The copy starts with the same chain and mempool, then mines and reorganises on its own.
  const auto other = f.chain.copy();
  EXPECT_EQ(other->height(), tip);
  EXPECT_EQ(other->block_hash(tip), f.chain.block_hash(tip));
  EXPECT_EQ(other->mempool(), f.chain.mempool());

  // Each mines the payment in a block of its own; two copies mining the
  // same empty block make two branches too.
  f.chain.mine();
  other->mine();
  EXPECT_NE(other->block_hash(tip + 1), f.chain.block_hash(tip + 1));
  // The copy's block holds its coinbase and the payment.
  EXPECT_EQ(other->block_transactions(tip + 1).size(), 2u);
  const auto a = other->copy(), b = other->copy();
  a->mine();
  b->mine();
  // Identical empty blocks mined on two copies still get different hashes.
  EXPECT_NE(a->block_hash(tip + 2), b->block_hash(tip + 2));

  // A reorganisation of the first leaves the copy's chain and its checks
  // as they were: there the payment is mined and its coin spent.
  const std::string copy_top = other->block_hash(tip + 1);
  f.chain.reorg(1, {CoinbaseSpec{.include_mempool = false}});
  EXPECT_EQ(f.chain.mempool().size(), 1u);
  EXPECT_TRUE(f.chain.utxo(f.coinbase_txid, 0).has_value());
  EXPECT_EQ(other->block_hash(tip + 1), copy_top);
  EXPECT_FALSE(other->utxo(f.coinbase_txid, 0).has_value());
  // On the copy the payment is mined, so resending it is refused as already in the chain rather
  // than put in the mempool.
  EXPECT_EQ(error_text(other->send_raw(util::to_hex(pay))), "transaction already in block chain");
  EXPECT_TRUE(other->mempool().empty());
}

TEST(RegtestChainTest, AddressQueriesFollowTheChain) {
  Funded f;
  // Before the payment, the coinbase output of block 1 is the address's only coin.
  Json utxos = result(f.chain.call("getaddressutxos", Json::array({{{"addresses", {f.key.address}}}})));
  ASSERT_EQ(utxos.size(), 1u);
  EXPECT_EQ(utxos[0]["height"], 1);
  EXPECT_EQ(utxos[0]["satoshis"], f.value);
  ASSERT_EQ(error_text(f.chain.send_raw(util::to_hex(f.transparent_tx(10000)))), "accepted");
  f.chain.mine();
  Json ids = result(f.chain.call("getaddresstxids",
                                 Json::array({{{"addresses", {f.key.address}}, {"start", 1}, {"end", f.chain.height()}}})));
  // The coinbase and the payment that spends it. ids[1] is the payment, as its height at the tip
  // shows.
  EXPECT_EQ(ids.size(), 2u);
  Json verbose = result(f.chain.call("getrawtransaction", Json::array({ids[1], 1})));
  EXPECT_EQ(verbose["height"], f.chain.height());
  EXPECT_TRUE(verbose.contains("blocktime"));
}

}  // namespace
