// A node that will not answer "getblockhash" for some heights. A round's
// check compares the blocks the wallet kept with the node's from the top
// down and stops at the highest one the node holds. A height it needs and
// the node will not answer fails the round: the wallet's highest block
// while the chain only grew, or the block just below those found replaced
// after a reorganisation the wallet follows. Such a round keeps nothing it
// read (scan, transparent records, verdicts, pending records, locator, top,
// not a byte of the file), sends its pending payments again all the same,
// and names the height; the next round reads the same blocks again. A
// refused height below the block found held, or above a block found
// replaced, is never needed. A reorganisation the wallet follows asks
// nothing more than 40 blocks below the top, so a node refusing every
// block below that follows it, and records one a block deeper as a fork.
// A young chain whose node refuses every block below 60 goes on after a
// followed reorganisation of 6; where the chains may part at a block it
// refuses, each round fails naming the highest of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "chain_watch/refused_fixture.hpp"

namespace {

using namespace synctest;
using refusedtest::file_bytes;
using refusedtest::hashes_asked;
using refusedtest::lowest;
using refusedtest::unchecked_round;
using ::testing::HasSubstr;

// ---- The heights a round's check needs ----

// w-1 is mined at 104 and the wallet synced at 123: one confirmation short
// of final. w-2 waits unmined, out of the node's mempool. The node then
// reaches 126, block 125 paying the wallet's transparent address: grown,
// or on a branch from `shared`, 8 blocks replaced (followed).
struct EdgeRow {
  const char* id;
  std::optional<uint32_t> shared;
  uint32_t refused;
  // The height the round's error names; none: the round goes on.
  std::optional<uint32_t> fails_at;
};

void PrintTo(const EdgeRow& r, std::ostream* os) {
  *os << (r.shared ? "a branch from " + std::to_string(*r.shared) : std::string("the chain grown")) << ", block "
      << r.refused << " refused";
}

const EdgeRow kEdgeRows[] = {
    // The highest kept block, the scan's tip: the node's block after it
    // vouches for it, to the scan and to the check.
    {"GrownTopRefused", std::nullopt, 123, std::nullopt},
    // The block below those found replaced, the last height it needs.
    {"BranchSharedBlockRefused", 115, 115, 115},
    // Below the block found held, in the same batch.
    {"BranchBelowTheHeldBlockRefused", 115, 100, std::nullopt},
    // Above a block found replaced.
    {"BranchAboveAReplacedBlockRefused", 115, 120, std::nullopt},
};

constexpr uint32_t kSynced = 123, kNodeTip = 126, kPaysWallet = 125;

class CheckEdges : public withdrawtest::WithdrawTest, public ::testing::WithParamInterface<EdgeRow> {
 protected:
  records::SendRecord pay(const std::string& id, uint64_t amount) {
    auto made = withdraw(id, {{address::encode_sapling(kNet, foreign_sapling), amount, std::nullopt}});
    EXPECT_TRUE(made) << withdrawtest::outcome(made);
    return made ? *made : records::SendRecord{};
  }

  std::string line_of(const std::string& txid) const {
    return testsupport::line(exchange::withdrawal_status(*w, txid));
  }

  // The node's new blocks up to 126 above `from`, 125 paying the wallet's
  // transparent address; none takes the mempool.
  std::vector<CoinbaseSpec> new_blocks(uint32_t from) const {
    std::vector<CoinbaseSpec> out;
    for (uint32_t h = from + 1; h <= kNodeTip; ++h)
      out.push_back(h == kPaysWallet ? CoinbaseSpec{.transparent_address = taddr(seed, 0, 0), .include_mempool = false}
                                     : plain(false));
    return out;
  }
};

TEST_P(CheckEdges, ARoundFailsOnlyForAHeightItsCheckNeedsAndThenKeepsNothingItRead) {
  const EdgeRow row = GetParam();
  const records::SendRecord w1 = pay("w-1", 15'000);
  chain->mine(plain());
  mine_to(kSynced, false);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(line_of(w1.txid), "mined at 104");
  const records::SendRecord w2 = pay("w-2", 5'000);
  ASSERT_TRUE(chain->drop_from_mempool(w2.txid));
  ASSERT_EQ(line_of(w2.txid), "pending");

  if (row.shared) {
    chain->reorg(kSynced - *row.shared, new_blocks(*row.shared));
  } else {
    for (const CoinbaseSpec& spec : new_blocks(kSynced)) chain->mine(spec);
  }
  ASSERT_EQ(chain->height(), kNodeTip);
  ASSERT_TRUE(chain->mempool().empty());
  testsupport::refuse_hashes(node, chain, [r = row.refused](uint32_t h) { return h == r; });
  const records::WalletData before = w->data();
  const std::string bytes = file_bytes(path);
  node.clear_requests();

  auto r = w->sync(kLongBudget);
  EXPECT_THAT(hashes_asked(node), ::testing::Contains(row.refused));
  if (row.fails_at) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), unchecked_round(*row.fails_at));
    // Nothing of what the round read: not the scan's blocks, nor the
    // transparent coin at 125, nor w-1 final, nor the locator and top.
    EXPECT_EQ(w->data(), before);
    EXPECT_EQ(file_bytes(path), bytes);
    EXPECT_EQ(line_of(w1.txid), "mined at 104");
    // w-2 was sent again all the same.
    EXPECT_THAT(sent_raw(), ::testing::Contains(w2.raw_hex));
    EXPECT_EQ(chain->mempool(), std::vector<std::string>{w2.txid});
    // The node answers again: the next round reads the same blocks.
    node.clear_scripts();
    r = w->sync(kLongBudget);
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->caught_up);
  EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(kNodeTip));
  EXPECT_EQ(w->data().transparent.height, kNodeTip);
  const auto& utxos = w->data().transparent.utxos;
  EXPECT_TRUE(std::any_of(utxos.begin(), utxos.end(),
                          [&](const records::StoredUtxo& u) { return u.txid == coinbase_txid(kPaysWallet); }));
  EXPECT_EQ(line_of(w1.txid), "mined at 104, final");
  EXPECT_EQ(line_of(w2.txid), "pending");
  EXPECT_EQ(w->data().chain.top, kNodeTip);
  EXPECT_EQ(w->data().chain.fork, std::nullopt);
  EXPECT_EQ(w->data().chain.locator.rbegin()->first, kNodeTip);
  for (const auto& [h, hash] : w->data().chain.locator) EXPECT_EQ(hash, chain->block_hash(h)) << "block " << h;
  EXPECT_EQ(read_file(path), w->data());
}

INSTANTIATE_TEST_SUITE_P(RefusedHeights, CheckEdges, ::testing::ValuesIn(kEdgeRows),
                         [](const auto& info) { return std::string(info.param.id); });

// ---- A node that refuses every block more than 40 below the top ----

// Synced at 130, the node refusing every block below 90; its chain is then
// replaced above `shared` by a branch up to 131. 20 replaced blocks are
// followed, 21 are a fork whose L the dense blocks hold.
struct DenseRow {
  uint32_t shared;
  bool followed;
};

void PrintTo(const DenseRow& r, std::ostream* os) { *os << 130 - r.shared << " blocks replaced"; }

const DenseRow kDenseRows[] = {{110, true}, {109, false}};

constexpr uint32_t kDenseTop = 130, kDenseFrom = kDenseTop - 40;

class DenseOnly : public refusedtest::RefusedChain, public ::testing::WithParamInterface<DenseRow> {};

TEST_P(DenseOnly, AReorganisationOfTwentyIsFollowedAskingNothingBelowTheDenseBlocks) {
  const DenseRow row = GetParam();
  synced_at(kDenseTop);
  refuse([](uint32_t h) { return h < kDenseFrom; });
  reorganise(row.shared, kDenseTop + 1);
  node.clear_requests();

  auto r = w->sync(kLongBudget);
  if (row.followed) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->caught_up);
    expect_scan_at_node_tip();
    expect_locator_on_node();
    EXPECT_EQ(watchtest::standing_fork(w->data()), std::nullopt);
    EXPECT_TRUE(watchtest::past_forks(w->data()).empty());
    watchtest::expect_refusal(*w, std::nullopt);
  } else {
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(watchtest::deep_error(kDenseTop, row.shared)));
    EXPECT_EQ(watchtest::standing_fork(w->data()), std::pair(row.shared, kDenseTop));
  }
  // The next round as well.
  chain->mine();
  auto next = w->sync(kLongBudget);
  EXPECT_EQ(bool(next), row.followed) << (next ? "" : next.error().message());
  // The dense blocks were compared down to the lowest of them, no lower.
  const std::vector<uint32_t> asked = hashes_asked(node);
  EXPECT_THAT(asked, ::testing::Contains(kDenseFrom));
  EXPECT_EQ(lowest(asked), kDenseFrom) << testing::PrintToString(asked);
}

INSTANTIATE_TEST_SUITE_P(Depths, DenseOnly, ::testing::ValuesIn(kDenseRows),
                         [](const auto& info) { return "Replaced" + std::to_string(kDenseTop - info.param.shared); });

// ---- A young chain whose node refuses every block below 60 ----

// Synced at 70; the branch from `shared` reaches 71. Replacing 6 blocks is
// followed, and the rounds after it go on. Sharing block 59, which the node
// will not answer, the rounds cannot tell where the chains part: each fails
// naming it and keeps nothing. So it is when they part at 45, 25 below the
// top: the node refuses every replaced block that would show them parted
// deeper than the wallet follows, and the round neither follows the
// parting nor records a fork.
struct YoungRow {
  const char* id;
  uint32_t shared;
  // The height each round's error names; none: the rounds go on.
  std::optional<uint32_t> fails_at;
};

void PrintTo(const YoungRow& r, std::ostream* os) { *os << "a branch from " << r.shared; }

constexpr uint32_t kYoungTop = 70, kYoungRefusedBelow = 60;

const YoungRow kYoungRows[] = {
    {"SixReplaced", 64, std::nullopt},
    {"SharedBlockRefused", 59, 59},
    {"DeeperBehindRefusedBlocks", 45, 59},
};

class YoungChain : public refusedtest::RefusedChain, public ::testing::WithParamInterface<YoungRow> {};

TEST_P(YoungChain, RoundsGoOnAfterAFollowedReorganisationWhateverTheNodeRefusesBelow) {
  const YoungRow row = GetParam();
  synced_at(kYoungTop);
  refuse([](uint32_t h) { return h < kYoungRefusedBelow; });
  reorganise(row.shared, kYoungTop + 1);

  const records::WalletData synced = w->data();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto r = w->sync(kLongBudget);
    if (row.fails_at) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), unchecked_round(*row.fails_at));
      EXPECT_EQ(w->data(), synced);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->caught_up);
      expect_scan_at_node_tip();
      expect_locator_on_node();
      EXPECT_EQ(w->data().chain.fork, std::nullopt);
    }
    chain->mine();
  }
}

INSTANTIATE_TEST_SUITE_P(Branches, YoungChain, ::testing::ValuesIn(kYoungRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
