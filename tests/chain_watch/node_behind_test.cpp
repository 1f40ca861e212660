// A node behind the wallet. On the wallet's own chain it holds every block
// up to its tip, and a verdict above that tip rests on a block it has not
// reached yet: nothing is withdrawn, however far behind it is. On another
// branch, which parts from the wallet's chain below the node's tip, the
// blocks above that tip are not the wallet's either: a verdict resting
// there is withdrawn too.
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

class NodeBehind : public VerdictWatch, public ::testing::WithParamInterface<BehindRow> {};

TEST_P(NodeBehind, OnlyANodeOnAnotherBranchWithdrawsTheVerdictsAboveItsTip) {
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
      EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr(std::string(kWithdrawnNotice))));
    }
    EXPECT_EQ(line(status()), "mined at 104, final");
    EXPECT_TRUE(withdrawn_txids(w->data()).empty());
    // The node catches up: nothing was withdrawn meanwhile.
    node.clear_scripts();
    auto caught = w->sync(kLongBudget);
    ASSERT_TRUE(caught) << caught.error().message();
    EXPECT_EQ(notice_of(*caught), std::nullopt);
    EXPECT_EQ(line(status()), "mined at 104, final");
    return;
  }
  // Told by the round's error (the node is not ready), or, after the
  // rescan whose scan covers the branch up to the node's tip, by the
  // round's notice.
  EXPECT_EQ(bool(r), row.rescan) << (r ? "" : r.error().message());
  EXPECT_THAT(r ? notice_of(*r).value_or("") : r.error().message(), HasSubstr(w1_notice()));
  EXPECT_EQ(line(status()), "pending");
  EXPECT_EQ(withdrawn_txids(w->data()), std::vector<std::string>{txid});
  EXPECT_TRUE(w1_notes_spendable().empty());
}

INSTANTIATE_TEST_SUITE_P(Nodes, NodeBehind, ::testing::ValuesIn(kBehindRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
