// A node that refuses requests (busy, or one height it will not give)
// says nothing of its chain: what the wallet has read goes back only where
// the node's chain replaced a block of it. A refused hash of the scan's tip
// is vouched for, or proven replaced, by the node's block after it; a round
// that can tell neither fails with the node's error and keeps nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/refused_hashes.hpp"
#include "sync/sync_fixture.hpp"

namespace synctest {
namespace {

using testsupport::file_bytes;

using testsupport::kRefusedCode;

constexpr const char* kBusy = "node busy, try again later";

// The beginning of the node's refusal of block `h`, as the wallet passes it on.
std::string node_refusal(uint32_t h) {
  return "node RPC error " + std::to_string(kRefusedCode) + ": getblockhash for block " + std::to_string(h) + ": " +
         kBusy + "; the node would not answer block " + std::to_string(h);
}

class BusyNode : public SyncTest {
 protected:
  // The node answers `method` with a refusal whenever `refuse` says so, and
  // from the chain otherwise.
  void refuse_when(const std::string& method, std::function<bool(const Json& params)> refuse) {
    node.on(method, [c = chain, method, refuse = std::move(refuse)](const Json& params) -> testnode::CallResult {
      if (refuse(params)) return testnode::NodeError{kRefusedCode, kBusy};
      return c->call(method, params);
    });
  }

  uint32_t scanned() const { return w->data().sapling->tip->height; }
  // The block each transaction the scan recorded was mined in (0: none).
  std::map<std::string, uint32_t> mined() const {
    std::map<std::string, uint32_t> out;
    for (const auto& [txid, rec] : w->data().sapling->txs) out[txid] = rec.height.value_or(0);
    return out;
  }
};

// The wallet at 40, its notes mined at 39; then the node moves as the case
// says and refuses the hashes and blocks it lists.
struct TipCase {
  const char* name;
  // Shared block and new tip of a reorganisation (none: the chain grows to 45).
  std::optional<std::pair<uint32_t, uint32_t>> reorg;
  std::vector<uint32_t> refused_hashes;
  std::vector<uint32_t> refused_blocks;
  // Refuse the round's tip only when it is asked a second time.
  bool tip_second_ask = false;
  // Expected: the error's beginning (empty: the sync succeeds), the scanned
  // height after it, whether the notes stay mined at 39.
  std::string error;
  uint32_t scanned_after = 0;
  bool notes_mined = true;
  // Rounds run while the node refuses, each expected alike (more than one:
  // the refusal lasts).
  int rounds = 1;
  // The node's tip where the chain grows.
  uint32_t grown_to = 45;
};

void PrintTo(const TipCase& c, std::ostream* os) { *os << c.name; }

class RefusedTip : public BusyNode, public ::testing::WithParamInterface<TipCase> {};

TEST_P(RefusedTip, IsVouchedForOrProvenReplacedByTheBlockAfterIt) {
  const TipCase& c = GetParam();
  mine_deposit_chain(39, 40);
  sync_ok();
  ASSERT_EQ(scanned(), 40u);
  const std::string note_tx = coinbase_txid(39);
  ASSERT_EQ(mined().at(note_tx), 39u);
  if (c.reorg) {
    chain->reorg(chain->height() - c.reorg->first, std::vector<CoinbaseSpec>(c.reorg->second - c.reorg->first, plain()));
  } else {
    node_at(c.grown_to);
  }
  if (c.tip_second_ask) {
    auto asked = std::make_shared<int>(0);
    refuse_when("getblockhash", [asked](const Json& p) { return p[0].get<uint32_t>() == 45 && ++*asked > 1; });
  } else {
    refuse_when("getblockhash", [hashes = c.refused_hashes](const Json& p) {
      return std::find(hashes.begin(), hashes.end(), p[0].get<uint32_t>()) != hashes.end();
    });
  }
  refuse_when("getblock", [blocks = c.refused_blocks](const Json& p) {
    const auto h = static_cast<uint32_t>(std::stoul(p[0].get<std::string>()));
    return std::find(blocks.begin(), blocks.end(), h) != blocks.end();
  });
  const std::string before = file_bytes(path);
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    // No budget leaves the scan below the node's tip after its first block,
    // so that the round asks its tip again.
    auto r = w->sync(c.tip_second_ask ? std::chrono::milliseconds(0) : kLongBudget);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->caught_up);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
      EXPECT_EQ(file_bytes(path), before) << "a round that failed kept something";
    }
    EXPECT_EQ(scanned(), c.scanned_after);
    const auto m = mined();
    EXPECT_EQ(m.contains(note_tx) && m.at(note_tx) == 39, c.notes_mined);
  }
  // Once the node answers, the wallet reaches its tip.
  node.clear_scripts();
  EXPECT_TRUE(sync_ok().caught_up);
  EXPECT_EQ(scanned(), chain->height());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTip,
    ::testing::Values(TipCase{"grown", std::nullopt, {40}, {}, false, "", 45, true},
                      TipCase{"grown_every_hash_below_and_an_old_block_refused", std::nullopt, {36, 37, 38, 39, 40}, {38}, false,
                              "", 45, true},
                      TipCase{"replaced", std::pair<uint32_t, uint32_t>{37, 45}, {40}, {}, false, "", 45, false},
                      TipCase{"block_after_refused", std::nullopt, {40}, {41}, false, node_refusal(40), 40, true},
                      TipCase{"block_after_refused_for_good", std::nullopt, {40}, {41}, false, node_refusal(40), 40,
                              true, 4},
                      TipCase{"node_tip_refused", std::nullopt, {45}, {}, false, node_refusal(45), 40, true},
                      TipCase{"node_tip_refused_for_good", std::nullopt, {45}, {}, false, node_refusal(45), 40, true, 4},
                      TipCase{"no_block_above", std::nullopt, {40}, {}, false, node_refusal(40), 40, true, 4, 40},
                      // A chain shorter than the wallet's: the node has no
                      // block 40, which is no refusal, and the wallet follows.
                      TipCase{"shorter_chain", std::pair<uint32_t, uint32_t>{37, 38}, {}, {}, false, "", 38, false},
                      TipCase{"node_tip_refused_when_asked_again", std::nullopt, {}, {}, true, node_refusal(45), 40,
                              true}),
    [](const ::testing::TestParamInfo<TipCase>& i) { return std::string(i.param.name); });

// The wallet at 80, its notes mined at 39; the node's chain grows to 105,
// or replaces the blocks above 62 with a branch to 105, and will not serve
// one block of the scan, so that the round stops part way. Only a replaced
// chain may take the scan below 80, back to the block both chains share.
// On a chain that still holds block 80 (whose hash the node also refuses)
// the round keeps nothing below it.
struct PartWayCase {
  const char* name;
  bool replaced;
  uint32_t refused_block;
  uint32_t scanned_after;
};

void PrintTo(const PartWayCase& c, std::ostream* os) { *os << c.name; }

class StoppedPartWay : public BusyNode, public ::testing::WithParamInterface<PartWayCase> {};

TEST_P(StoppedPartWay, KeepsALowerScanOnlyOnAReplacedChain) {
  const PartWayCase& c = GetParam();
  mine_deposit_chain(39, 80);
  sync_ok();
  ASSERT_EQ(scanned(), 80u);
  if (c.replaced)
    chain->reorg(chain->height() - 62, std::vector<CoinbaseSpec>(105 - 62, plain()));
  else
    node_at(105);
  refuse_when("getblockhash", [](const Json& p) { return p[0].get<uint32_t>() == 80; });
  refuse_when("getblock", [h = c.refused_block](const Json& p) { return std::stoul(p[0].get<std::string>()) == h; });
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("node RPC error " + std::to_string(kRefusedCode) + ": ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(scanned(), c.scanned_after);
  EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(c.scanned_after))
      << "the scan's tip is no block of the node's chain";
  EXPECT_EQ(mined().at(coinbase_txid(39)), 39u);
  node.clear_scripts();
  EXPECT_TRUE(sync_ok().caught_up);
  EXPECT_EQ(scanned(), 105u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedPartWay,
                         ::testing::Values(PartWayCase{"after_a_replacement", true, 70, 62},
                                           PartWayCase{"after_none", false, 95, 80}),
                         [](const ::testing::TestParamInfo<PartWayCase>& i) { return std::string(i.param.name); });

// Over a chain that grows and reorganises within the window while the node
// refuses requests at random, the scanned height and the blocks the scan
// recorded its transactions in go back only after the node's chain
// replaced the wallet's tip (or fell below it).
TEST_F(BusyNode, RandomRefusalsNeverTakeBackWhatTheNodeStillHolds) {
  const char* env = std::getenv("VE_BUSY_SEED");
  const uint32_t seed = env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 7;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto busy = std::make_shared<double>(0.0);
  auto draw = std::make_shared<std::mt19937>(seed + 1);
  for (const char* m : {"getblockhash", "getblock", "getblockchaininfo", "getblockcount", "z_gettreestate",
                        "getaddresstxids", "getaddressutxos", "getrawtransaction", "getrawmempool"})
    refuse_when(m, [busy, draw](const Json&) { return std::uniform_real_distribution<>(0, 1)(*draw) < *busy; });

  mine_deposit_chain(30, 34);
  *busy = 0;
  sync_ok();
  uint32_t lowered = 0;
  for (int step = 0; step < 80; ++step) {
    const int action = std::uniform_int_distribution<>(0, 9)(rng);
    if (action < 4) {
      CoinbaseSpec spec = plain();
      if (action == 0) spec.sapling = {out(sapling_addr, 1'000 + step)};
      chain->mine(spec);
    } else if (action == 4) {
      const uint32_t depth = std::uniform_int_distribution<uint32_t>(1, 5)(rng);
      const uint32_t length = std::uniform_int_distribution<uint32_t>(std::max(depth, 2u) - 1, depth + 2)(rng);
      std::vector<CoinbaseSpec> branch(length, plain());
      if (!branch.empty() && std::uniform_int_distribution<>(0, 1)(rng)) branch.back().orchard = {out(orchard_addr, 500)};
      chain->reorg(depth, branch);
    }
    *busy = std::uniform_int_distribution<>(0, 2)(rng) / 3.0;
    const uint32_t before = scanned();
    const std::string tip_hash = w->data().sapling->tip->block_hash;
    const auto txs_before = mined();
    // Whether the node's chain still holds the wallet's tip block.
    const bool held = before <= chain->height() && chain->block_hash(before) == tip_hash;
    (void)w->sync(kLongBudget);
    const uint32_t after = scanned();
    if (held) {
      EXPECT_GE(after, before) << "step " << step << ": the scan went back on a chain that holds its tip";
      const auto now = mined();
      for (const auto& [txid, height] : txs_before)
        if (height != 0 && height <= before)
          EXPECT_TRUE(now.contains(txid) && now.at(txid) == height)
              << "step " << step << ": " << txid << " no longer reads mined at " << height;
    } else if (after < before) {
      ++lowered;
    }
    if (HasFailure()) break;
  }
  // The node answers again: the wallet reaches the node's tip on its chain.
  *busy = 0;
  EXPECT_TRUE(sync_ok().caught_up);
  EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(chain->height()));
  std::cout << "[busy walk] seed " << seed << ": the scan went back after " << lowered << " replacements\n";
}

}  // namespace
}  // namespace synctest
