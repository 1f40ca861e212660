// A node behind the wallet. On the wallet's own chain it holds every block
// up to its tip, and a verdict above that tip rests on a block it has not
// reached yet: nothing changes, however far behind it is. On another
// branch, which parts from the wallet's chain more than 20 blocks below the
// wallet's top, the wallet's blocks above the parting are not the node's:
// a deeper reorganisation stands, found by the round whatever the scan did
// first (a rescan from the wallet's start). The verdict on w-1 above the
// node's tip stands until a scan passes block 104 of the node's chain
// without it; once the branch has grown past the old top, that scan also
// ends the fork.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain_watch/watch_fixture.hpp"
#include "support/node_tip.hpp"

namespace {

using namespace watchtest;
using ::testing::HasSubstr;

struct BehindRow {
  const char* id;
  // The node's tip; on another branch, the last block it shares with the
  // wallet's chain.
  uint32_t node_tip;
  std::optional<uint32_t> branch_from;
  // The wallet rescans (from its first block) before it syncs.
  bool rescan = false;
};

void PrintTo(const BehindRow& r, std::ostream* os) {
  *os << "node at " << r.node_tip
      << (r.branch_from ? " on a branch from block " + std::to_string(*r.branch_from) : std::string(" on the same chain"))
      << (r.rescan ? ", after a rescan" : "");
}

const BehindRow kBehindRows[] = {
    {"SameChainAt110", 110, std::nullopt},
    {"SameChainAt103", 103, std::nullopt},
    {"SameChainAt101", 101, std::nullopt},
    {"BranchFrom80At100", 100, 80},
    {"BranchFrom80At100AfterARescan", 100, 80, true},
};

constexpr uint32_t kBranchShared = 80;

class NodeBehind : public VerdictWatch, public ::testing::WithParamInterface<BehindRow> {};

TEST_P(NodeBehind, OnlyANodeOnAnotherBranchRaisesAForkAndTheVerdictWaitsForAScanPastItsBlock) {
  const BehindRow row = GetParam();
  final_w1();
  ASSERT_FALSE(HasFatalFailure());
  if (row.branch_from) {
    chain->reorg(chain->height() - *row.branch_from,
                 std::vector<CoinbaseSpec>(row.node_tip - *row.branch_from, plain(false)));
    (void)chain->drop_from_mempool(txid);
    ASSERT_EQ(chain->height(), row.node_tip);
  } else {
    testsupport::lag_at(node, chain, row.node_tip);
  }

  auto r = row.rescan ? w->rescan(std::nullopt, kLongBudget) : w->sync(kLongBudget);
  if (!row.branch_from) {
    // Within 20 blocks of the highest tip the scan lowers its tip to the
    // node's; further behind the node is not ready.
    if (row.node_tip + kDepth >= kFinalTip) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(notice_of(*r), std::nullopt);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr("not ready"));
      EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr(std::string(kUnsettledNotice))));
    }
    EXPECT_EQ(line(status()), "mined at 104, final");
    EXPECT_TRUE(withdrawn_txids(w->data()).empty());
    EXPECT_EQ(standing_fork(w->data()), std::nullopt);
    // The node catches up: nothing was withdrawn meanwhile.
    node.clear_scripts();
    auto caught = w->sync(kLongBudget);
    ASSERT_TRUE(caught) << caught.error().message();
    EXPECT_EQ(notice_of(*caught), std::nullopt);
    EXPECT_EQ(line(status()), "mined at 104, final");
    expect_refusal(*w, std::nullopt);
    return;
  }

  // The fork stands: told by the round's error, or, after the rescan whose
  // scan covers the branch up to the node's tip, by the refusal of money
  // answers while that scan has not passed the old top.
  EXPECT_EQ(bool(r), row.rescan) << (r ? "" : r.error().message());
  EXPECT_EQ(standing_fork(w->data()), std::pair(kBranchShared, kFinalTip));
  if (r) {
    EXPECT_EQ(notice_of(*r), std::nullopt);
    expect_refusal(*w, recovery_text(kFinalTip, kBranchShared, wallet::scan_start(w->data()), row.node_tip) +
                           "; the node is at block " + std::to_string(row.node_tip) +
                           ": wait for its chain to pass block " + std::to_string(kFinalTip));
  } else {
    expect_deep_error(r.error().message(), kFinalTip, kBranchShared);
    expect_refusal(*w, deep_error(kFinalTip, kBranchShared));
  }
  // No scan passed block 104 of the node's chain: the verdict stands (the
  // old chain's scan state, kept by the refused scan, holds its notes
  // spent), and nothing is paid meanwhile.
  EXPECT_EQ(line(status()), "mined at 104, final");
  EXPECT_TRUE(withdrawn_txids(w->data()).empty());
  if (!row.rescan) {
    EXPECT_TRUE(w1_notes_spendable().empty());
  }
  auto paid = withdraw("w-2", {{receiver_sapling(0), 5'000, std::nullopt}});
  ASSERT_FALSE(paid);
  EXPECT_EQ(paid.error().kind, util::ErrorKind::NotSynced);

  // The branch grows past the old top without w-1. The scan from the
  // block after L (the rescan the error names, or the one under way)
  // passes block 104 and the old top.
  mine_to(kFinalTip + 1, false);
  auto passed = row.rescan ? w->sync(kLongBudget) : w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(passed) << passed.error().message();
  EXPECT_TRUE(passed->caught_up);
  EXPECT_EQ(notice_of(*passed), w1_notice());
  EXPECT_EQ(line(status()), "pending");
  EXPECT_EQ(withdrawn_txids(w->data()), std::vector<std::string>{txid});
  EXPECT_TRUE(w1_notes_spendable().empty());
  EXPECT_EQ(standing_fork(w->data()), std::nullopt);
  EXPECT_EQ(past_forks(w->data()), (std::vector<std::pair<uint32_t, uint32_t>>{{kBranchShared, kFinalTip}}));
  expect_refusal(*w, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Nodes, NodeBehind, ::testing::ValuesIn(kBehindRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
