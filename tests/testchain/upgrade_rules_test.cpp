// The network's own upgrades as the regtest chain enforces them: Orchard
// bundles from NU1 on, Sapling bundles only before NU2, and a mempool that
// a new block leaves with only what the next block may still carry.
#include <gtest/gtest.h>
#include <shielded/build.h>

#include <string>

#include "testchain/chain_support.hpp"
#include "util/hex.hpp"

namespace {

using namespace chaintest;

// Funded mines 101 blocks: every payment below is built for block 102.
constexpr uint32_t kNext = 102;

TEST(RegtestChainUpgrades, ShieldedPoolsFollowNu1AndNu2) {
  struct Case {
    const char* name;
    uint32_t pool;
    uint32_t nu1, nu2;
    const char* expect;  // the refusal, or "accepted"
  };
  const Case cases[] = {
      {"Orchard, NU1 not scheduled", SHD_POOL_ORCHARD, 0, 0, "bad-tx-orchard-before-nu1"},
      {"Orchard, one block before NU1", SHD_POOL_ORCHARD, kNext + 1, 0, "bad-tx-orchard-before-nu1"},
      {"Orchard, at NU1", SHD_POOL_ORCHARD, kNext, 0, "accepted"},
      {"Orchard, at NU2", SHD_POOL_ORCHARD, 1, kNext, "accepted"},
      {"Sapling, no upgrades", SHD_POOL_SAPLING, 0, 0, "accepted"},
      {"Sapling, one block before NU2", SHD_POOL_SAPLING, 1, kNext + 1, "accepted"},
      {"Sapling, at NU2", SHD_POOL_SAPLING, 1, kNext, "bad-tx-sapling-after-nu2"},
      {"Sapling, NU2 from block 1", SHD_POOL_SAPLING, 1, 1, "bad-tx-sapling-after-nu2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Funded f({.nu1_height = c.nu1, .nu2_height = c.nu2});
    ASSERT_EQ(f.chain.height() + 1, kNext);
    const Bytes raw = shielded_tx(f, c.pool);
    // The payment carries the next block's branch: the refusal is the
    // pool's, not the branch id's.
    ASSERT_EQ(tx::parse_transaction(raw)->consensus_branch_id, f.chain.branch_id(kNext));
    const std::string hex = util::to_hex(raw);
    EXPECT_EQ(error_text(f.chain.call("sendrawtransaction", Json::array({hex}))), c.expect);
    if (std::string(c.expect) != "accepted") {
      EXPECT_EQ(std::get<NodeError>(f.chain.send_raw(hex)).code, -26);
      EXPECT_TRUE(f.chain.mempool().empty());
      continue;
    }
    f.chain.mine();
    EXPECT_EQ(f.chain.block_transactions(kNext).size(), 2u);
  }
}

// A payment held back from a block (include_mempool off) is checked again
// for the block after: across an upgrade its branch no longer fits, and a
// node drops it instead of mining it into a block of the new branch.
TEST(RegtestChainUpgrades, ANewBlockDropsWhatTheNextBlockCannotCarry) {
  struct Case {
    const char* name;
    uint32_t nu1, nu2;
    bool kept;
  };
  const Case cases[] = {
      {"no upgrade in between", 0, 0, true},
      {"NU1 at the block after", kNext + 1, 0, false},
      {"NU2 at the block after", 1, kNext + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Funded f({.nu1_height = c.nu1, .nu2_height = c.nu2});
    const Bytes raw = f.transparent_tx(10000);
    const std::string txid = tx::parse_transaction(raw)->txid.reversed_hex();
    ASSERT_EQ(error_text(f.chain.send_raw(util::to_hex(raw))), "accepted");
    f.chain.mine(CoinbaseSpec{.include_mempool = false});
    EXPECT_EQ(f.chain.mempool(), c.kept ? std::vector<std::string>{txid} : std::vector<std::string>{});
    f.chain.mine();
    EXPECT_EQ(f.chain.block_transactions(kNext + 1).size(), c.kept ? 2u : 1u);
    // Its coin is still unspent when it was dropped.
    EXPECT_EQ(f.chain.utxo(f.coinbase_txid, 0).has_value(), !c.kept);
  }
}

// A reorganisation that takes the chain back below NU1 does not return an
// Orchard payment of a dropped block to the mempool.
TEST(RegtestChainUpgrades, AReorganisationBelowNu1LeavesOrchardPaymentsOut) {
  Funded f({.nu1_height = kNext});
  ASSERT_EQ(error_text(f.chain.send_raw(util::to_hex(orchard_tx(f)))), "accepted");
  f.chain.mine();
  ASSERT_EQ(f.chain.block_transactions(kNext).size(), 2u);
  // Back to tip 100: the next block lies before NU1.
  f.chain.reorg(2, {CoinbaseSpec{}, CoinbaseSpec{}, CoinbaseSpec{}});
  EXPECT_TRUE(f.chain.mempool().empty());
  EXPECT_EQ(f.chain.block_transactions(101).size(), 1u);
  EXPECT_EQ(f.chain.block_transactions(kNext).size(), 1u);
  EXPECT_TRUE(f.chain.utxo(f.coinbase_txid, 0).has_value());
}

}  // namespace
