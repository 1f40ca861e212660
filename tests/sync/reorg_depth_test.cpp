// How deep a reorganisation the scan follows, wherever the rounds before it
// stopped: the last block the wallet's chain shares with the node's decides
// alone. At most 20 of the scan's blocks replaced are followed, leaving
// what a scan of the new chain alone would hold; 21 are refused and nothing
// changes. Both for the scan state on its own and for the wallet, whose
// rounds keep it in the file between them; and for a young scan whose
// chain parts below the wallet's first block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sapling/scan_driver.hpp"
#include "sync/round_stops.hpp"
#include "support/node_tip.hpp"

namespace {

using namespace synctest;
using ::testing::HasSubstr;

// One round before the reorganisation: the chain is mined up to `node`
// first (never lowered). `stop`: the round's scan meets a break in the
// chain above that block and stops there. `one_block`: a budget of nothing,
// so that the round scans one block. `lag`: the node reports `node` as its
// tip although its chain is higher.
struct Round {
  uint32_t node = 0;
  std::optional<uint32_t> stop;
  bool one_block = false;
  bool lag = false;
};

// Where the rounds before the reorganisation stopped, and so which blocks
// the scan stored as tips: every one from 20 below the node's tip up when
// it caught up, a single one where a round stopped lower.
struct StopRow {
  const char* id;
  const char* name;
  std::vector<Round> rounds;
  // The highest tip the scan stored: the depth counts from there.
  uint32_t high;
  // Also with 5 blocks replaced.
  bool five = false;
};

const StopRow kStopRows[] = {
    {"CaughtUp", "caught up at 50", {{50}}, 50, true},
    {"CaughtUpTwice", "caught up at 50, then at 51", {{50}, {51}}, 51},
    {"StoppedAt59", "stopped at 59 with the node at 80, then caught up", {{80, 59}, {80}}, 80},
    {"StoppedAt58", "stopped at 58 with the node at 80, then caught up", {{80, 58}, {80}}, 80},
    {"StoppedBelowTheNode", "stopped at 40 with the node at 55", {{55, 40}}, 40, true},
    {"StoppedFarAboveTheTipBefore", "caught up at 10, then stopped at 40 with the node at 60", {{10}, {60, 40}}, 40,
     true},
    {"StoppedNearTheTipBefore", "caught up at 25, then stopped at 40 with the node at 60", {{25}, {60, 40}}, 40},
    {"OneBlockByBudget", "caught up at 25, then one block with the node at 60", {{25}, {60, std::nullopt, true}}, 26},
    {"NodeLagging", "caught up at 40, then the node lagging at 25", {{40}, {25, std::nullopt, false, true}}, 40},
};

// A row and how many of the scan's blocks (counted from the highest tip)
// the reorganisation replaces: 5 and 20 are followed, 21 are not.
struct StopCase {
  const StopRow* row;
  uint32_t depth;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.row->name << ", " << c.depth << " blocks replaced";
}

std::vector<StopCase> stop_cases() {
  std::vector<StopCase> out;
  for (const StopRow& row : kStopRows) {
    if (row.five) out.push_back({&row, 5});
    out.push_back({&row, 20});
    out.push_back({&row, 21});
  }
  return out;
}

constexpr uint64_t kNote = 500, kBranchNote = 700, kDeposit = 40'000;

constexpr const char* kRefused = "chain reorganized deeper than 20 blocks below height";

// The scan's own refusal names the tip it stood on.
std::string refusal(uint32_t tip) {
  return "chain reorganized deeper than 20 blocks below height " + std::to_string(tip);
}

class ReorgDepth : public SyncTest {
 protected:
  CoinbaseSpec paying() const {
    CoinbaseSpec b{};
    b.sapling = {out(sapling_addr, kNote)};
    return b;
  }
  CoinbaseSpec branch_block() const {
    CoinbaseSpec b{};
    b.orchard = {out(orchard_addr, kBranchNote)};
    return b;
  }

  void mine_to(uint32_t height, const CoinbaseSpec& spec) {
    if (chain->height() < height) chain->mine_n(height - chain->height(), spec);
  }

  // The fixture's wallet in a new file whose first block is `birthday`.
  void young_wallet(uint32_t birthday) {
    w.reset();
    path = dir.path() / "young.wallet";
    auto d = testsupport::seeded_data(kNet);
    d.rpc = testsupport::test_node_settings(node.url());
    d.sapling = records::SaplingState{};
    d.sapling->birthday = birthday;
    // As a wallet made with that first block has it: its scan starts 20
    // blocks lower.
    d.sapling->start = d.sapling->lookup_from = birthday - 20;
    auto wl = testsupport::wallet_from_data(path, std::move(d));
    ASSERT_TRUE(wl) << wl.error().message();
    ASSERT_TRUE(wl->save());
    w.emplace(std::move(*wl));
  }

  util::Result<sapling::ShieldedScan> scan(records::SaplingState& s, uint32_t node_height,
                                           std::chrono::milliseconds budget = kLongBudget) {
    auto client = rpc::NodeClient::create(w->data().rpc);
    EXPECT_TRUE(client);
    return sapling::scan_shielded(s, kNet, w->keys(), *client, node_height, progress, budget);
  }

  // One round on the scan state `s`, or with none one of the wallet; the
  // scan tip it reached.
  uint32_t run(const Round& r, records::SaplingState* s) {
    if (r.stop) break_at(node, chain, *r.stop + 1);
    if (r.lag) testsupport::lag_at(node, chain, r.node);
    const std::chrono::milliseconds budget = r.one_block ? std::chrono::milliseconds(0) : kLongBudget;
    uint32_t reached = 0;
    if (s) {
      auto got = scan(*s, r.node, budget);
      EXPECT_TRUE(got) << got.error().message();
      if (got) reached = got->scanned_height;
    } else {
      auto got = one_round(*w, budget);
      EXPECT_TRUE(got) << got.error().message();
      if (got) reached = w->data().sapling->tip->height;
    }
    node.clear_scripts();
    if (r.stop) {
      EXPECT_EQ(reached, *r.stop);
    } else if (!r.one_block) {
      EXPECT_EQ(reached, r.node);
    }
    return reached;
  }

  // Replaces every block above `shared` with a branch one block longer,
  // made of `first` and then `rest`.
  void reorganise_above(uint32_t shared, const CoinbaseSpec& first, const CoinbaseSpec& rest) {
    const uint32_t k = chain->height() - shared;
    std::vector<CoinbaseSpec> branch(k + 1, rest);
    branch.front() = first;
    chain->reorg(k, branch);
  }

  // A scan of the node's chain from the same start that never saw another.
  records::SaplingState reference(const records::SaplingState& like) {
    records::SaplingState ref;
    ref.birthday = like.birthday;
    ref.start = like.start;
    ref.lookup_from = like.lookup_from;
    auto r = scan(ref, chain->height());
    EXPECT_TRUE(r) << r.error().message();
    return ref;
  }

  // The scan followed: it holds the node's tip, and the notes, trees,
  // transactions and note blocks of a scan that never left the node's chain.
  void expect_as_reference(const records::SaplingState& s, const records::SaplingState& ref) {
    ASSERT_TRUE(s.tip);
    ASSERT_TRUE(ref.tip);
    EXPECT_EQ(s.tip->height, chain->height());
    EXPECT_EQ(s.tip->block_hash, chain->block_hash(chain->height()));
    EXPECT_EQ(s.tip->tree, ref.tip->tree);
    EXPECT_EQ(s.tip->orchard_tree, ref.tip->orchard_tree);
    EXPECT_EQ(s.tip->notes, ref.tip->notes);
    EXPECT_EQ(s.tip->orchard_notes, ref.tip->orchard_notes);
    EXPECT_EQ(s.txs, ref.txs);
    EXPECT_EQ(s.note_blocks, ref.note_blocks);
  }

  // The notes a scan of the chain after a reorganisation above `shared`
  // holds: one of each paying block below, one of each branch block above.
  void expect_counts(const records::SaplingState& s, uint32_t shared) {
    EXPECT_EQ(unspent(s.tip->notes), std::make_pair(size_t{shared}, uint64_t{shared} * kNote));
    const uint32_t branch = chain->height() - shared;
    EXPECT_EQ(unspent(s.tip->orchard_notes), std::make_pair(size_t{branch}, uint64_t{branch} * kBranchNote));
  }

  chainsync::ScanProgress progress;
};

class StopRows : public ReorgDepth, public ::testing::WithParamInterface<StopCase> {
 protected:
  // Runs the row's rounds on `s` (none: the wallet's rounds).
  void run_rows(records::SaplingState* s) {
    for (const Round& r : GetParam().row->rounds) {
      mine_to(r.node, paying());
      run(r, s);
    }
  }
};

// The scan state on its own, kept between its rounds as they leave it.
TEST_P(StopRows, TheScanFollowsTwentyReplacedBlocksAndRefusesTwentyOne) {
  const StopRow& row = *GetParam().row;
  const uint32_t depth = GetParam().depth;
  records::SaplingState s;
  s.birthday = 1;
  run_rows(&s);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(s.high_tip, row.high);
  const uint32_t tip = s.tip->height;
  const uint32_t shared = row.high - depth;
  // Blocks above a lowered tip only: nothing of the scan is replaced.
  if (shared > tip) return;
  const records::SaplingState before = s;

  reorganise_above(shared, branch_block(), branch_block());
  auto r = scan(s, chain->height());
  if (depth > 20) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, util::ErrorKind::Internal);
    EXPECT_THAT(r.error().message(), HasSubstr(refusal(tip)));
    EXPECT_EQ(s, before);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->caught_up);
  EXPECT_EQ(r->reorg_from, tip);
  expect_as_reference(s, reference(s));
  expect_counts(s, shared);
  EXPECT_EQ(s.high_tip, std::max(row.high, chain->height()));
}

// The same through the wallet's rounds, which keep the scan state in the
// file between them.
TEST_P(StopRows, TheWalletFollowsTwentyReplacedBlocksAndRefusesTwentyOne) {
  const StopRow& row = *GetParam().row;
  const uint32_t depth = GetParam().depth;
  run_rows(nullptr);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(w->data().sapling->high_tip, row.high);
  const uint32_t tip = w->data().sapling->tip->height;
  const uint32_t shared = row.high - depth;
  if (shared > tip) return;
  const records::WalletData saved = read_file(path);
  ASSERT_EQ(saved.sapling, w->data().sapling);
  const wallet::BalanceSummary balance = w->balance();

  reorganise_above(shared, branch_block(), branch_block());
  auto r = w->sync(kLongBudget);
  if (depth > 20) {
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(kRefused));
    EXPECT_EQ(w->data().sapling, saved.sapling);
    EXPECT_EQ(read_file(path).sapling, saved.sapling);
    EXPECT_EQ(w->balance().sapling, balance.sapling);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->caught_up);
  const records::SaplingState& s = *w->data().sapling;
  expect_as_reference(s, reference(s));
  expect_counts(s, shared);
  EXPECT_EQ(w->balance().sapling, uint64_t{shared} * kNote);
  EXPECT_EQ(w->balance().orchard, uint64_t{chain->height() - shared} * kBranchNote);
  EXPECT_EQ(read_file(path).sapling, w->data().sapling);
}

INSTANTIATE_TEST_SUITE_P(WhereTheRoundsStopped, StopRows, ::testing::ValuesIn(stop_cases()),
                         [](const auto& info) {
                           return std::string(info.param.row->id) + "_" + std::to_string(info.param.depth) +
                                  "Replaced";
                         });

// A young scan: the wallet's first block is 40, its scan starts 20 blocks
// lower, at 20. Its first round stops at 45 with the node at 70, after a
// deposit at block 41. The chain then parts below block 40, and the first
// block of the new branch pays the deposit again: below the wallet's first
// block, within the reach of the scan. Parting at 25 (20 of the scan's
// blocks replaced) or higher is followed and the deposit is seen where it
// lies now; at 24 it is refused.
struct YoungRow {
  uint32_t shared;
  bool followed;
};
constexpr YoungRow kYoungRows[] = {{38, true}, {30, true}, {25, true}, {24, false}};
constexpr uint32_t kFirstBlock = 40, kYoungStop = 45;

void PrintTo(const YoungRow& r, std::ostream* os) { *os << "parting at block " << r.shared; }

class YoungScan : public ReorgDepth, public ::testing::WithParamInterface<YoungRow> {
 protected:
  CoinbaseSpec deposit() const {
    CoinbaseSpec b{};
    b.sapling = {out(sapling_addr, kDeposit)};
    return b;
  }

  // The chain up to 70 with the deposit at 41.
  void mine_deposit() {
    mine_to(kFirstBlock, CoinbaseSpec{});
    chain->mine(deposit());
    mine_to(70, CoinbaseSpec{});
  }

  // Where the deposit lies in the scan state: the heights of its notes.
  static std::vector<uint32_t> deposit_heights(const records::SaplingState& s) {
    std::vector<uint32_t> at;
    for (const auto& n : s.tip->notes)
      if (n.value == kDeposit && !n.spent_in) at.push_back(n.height);
    return at;
  }
};

TEST_P(YoungScan, TheScanFollowsItsChainPartingBelowTheFirstBlockAndSeesTheDepositThere) {
  const YoungRow row = GetParam();
  records::SaplingState s;
  s.birthday = kFirstBlock;
  s.start = s.lookup_from = kFirstBlock - 20;
  mine_deposit();
  run(Round{70, kYoungStop}, &s);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(deposit_heights(s), std::vector<uint32_t>{41});
  const records::SaplingState before = s;

  reorganise_above(row.shared, deposit(), CoinbaseSpec{});
  auto r = scan(s, chain->height());
  if (!row.followed) {
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(refusal(kYoungStop)));
    EXPECT_EQ(s, before);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->caught_up);
  EXPECT_EQ(deposit_heights(s), std::vector<uint32_t>{row.shared + 1});
  expect_as_reference(s, reference(s));
}

TEST_P(YoungScan, TheWalletFollowsItsChainPartingBelowTheFirstBlockAndSeesTheDepositThere) {
  const YoungRow row = GetParam();
  young_wallet(kFirstBlock);
  ASSERT_EQ(w->data().sapling->first_block(), kFirstBlock - 20);
  mine_deposit();
  run(Round{70, kYoungStop}, nullptr);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(deposit_heights(*w->data().sapling), std::vector<uint32_t>{41});
  const records::WalletData saved = read_file(path);

  reorganise_above(row.shared, deposit(), CoinbaseSpec{});
  auto r = w->sync(kLongBudget);
  if (!row.followed) {
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(kRefused));
    EXPECT_EQ(read_file(path).sapling, saved.sapling);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->caught_up);
  const records::SaplingState& s = *w->data().sapling;
  EXPECT_EQ(deposit_heights(s), std::vector<uint32_t>{row.shared + 1});
  EXPECT_EQ(w->balance().sapling, kDeposit);
  expect_as_reference(s, reference(s));
}

INSTANTIATE_TEST_SUITE_P(Partings, YoungScan, ::testing::ValuesIn(kYoungRows),
                         [](const auto& info) { return "PartingAt" + std::to_string(info.param.shared); });

// The same young wallet whose first round stops at 30, ten blocks into its
// scan: the chain then parts below block 19, the block under the scan's
// start, which the scan alone cannot go below. The blocks the wallet kept
// of the chain it read name the block both share: parting at 10 (the top
// 30 within 20 blocks) or higher is followed, the scan starting afresh
// above it; at 9 the wallet names the deeper reorganisation.
constexpr YoungRow kBelowStartRows[] = {{15, true}, {10, true}, {9, false}};
constexpr uint32_t kShortStop = 30;

class YoungScanBelowStart : public YoungScan {};

TEST_P(YoungScanBelowStart, TheWalletFollowsItsChainPartingBelowTheBlockUnderItsStart) {
  const YoungRow row = GetParam();
  young_wallet(kFirstBlock);
  mine_deposit();
  run(Round{70, kShortStop}, nullptr);
  ASSERT_FALSE(HasFailure());

  reorganise_above(row.shared, deposit(), CoinbaseSpec{});
  auto r = w->sync(kLongBudget);
  if (!row.followed) {
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(refusal(kShortStop)));
    ASSERT_TRUE(w->data().chain.fork);
    EXPECT_EQ(w->data().chain.fork->last_shared, row.shared);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->caught_up);
  EXPECT_FALSE(w->data().chain.fork);
  const records::SaplingState& s = *w->data().sapling;
  EXPECT_EQ(s.first_block(), row.shared + 1);
  EXPECT_EQ(deposit_heights(s), std::vector<uint32_t>{row.shared + 1});
  EXPECT_EQ(w->balance().sapling, kDeposit);
  expect_as_reference(s, reference(s));
}

INSTANTIATE_TEST_SUITE_P(Partings, YoungScanBelowStart, ::testing::ValuesIn(kBelowStartRows),
                         [](const auto& info) { return "PartingAt" + std::to_string(info.param.shared); });

}  // namespace
