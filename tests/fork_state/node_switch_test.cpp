// The node leaves chain A (w-1 final at 104, the wallet at 124) for chain
// B, which shares the blocks up to 103 and ends at 120 without w-1, and
// then goes back to A, by then at 126. Back before any rescan, nothing the
// wallet read changed: the fork clears in the first round, w-1 final at 104
// again, nobody told. Back after the rescan began (its scan on B at 120,
// w-1 unsettled), the fork clears only once the scan has passed 124 on A:
// a round that stops at 115 leaves it standing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fork_state/fork_fixture.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;

struct BackRow {
  const char* id;
  bool rescan_first;
};

void PrintTo(const BackRow& r, std::ostream* os) {
  *os << (r.rescan_first ? "back after" : "back before") << " the rescan";
}

const BackRow kBackRows[] = {{"BackBeforeTheRescan", false}, {"BackAfterTheRescan", true}};

class NodeSwitchedBack : public ForkTest, public ::testing::WithParamInterface<BackRow> {};

TEST_P(NodeSwitchedBack, TheForkClearsByTheNodeOnlyBeforeARescan) {
  const BackRow row = GetParam();
  const Made w1 = final_at_104();
  ASSERT_FALSE(HasFailure());
  const std::shared_ptr<RegtestChain> a = chain;
  serve(a->copy());
  reorganise(103, 120);
  ASSERT_FALSE(HasFatalFailure());
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(fork_text(124, 103, 104)));

  if (row.rescan_first) {
    auto recovering = w->rescan(std::nullopt, kLongBudget);
    ASSERT_TRUE(recovering) << recovering.error().message();
    ASSERT_EQ(w->data().sapling->tip->height, 120u);
    EXPECT_THAT(recovering->verdicts_withdrawn.value_or("none"), HasSubstr(w1.txid + " (block 104)"));
    EXPECT_EQ(fork(), (Fork{103, 124}));
  }

  serve(a);
  mine_to(126);
  if (row.rescan_first) {
    auto part = round_to(115);
    ASSERT_TRUE(part) << part.error().message();
    ASSERT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(115));
    EXPECT_EQ(fork(), (Fork{103, 124}));
    EXPECT_EQ(answer(w1), "refused");
  }
  auto back = w->sync(kLongBudget);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->caught_up);
  EXPECT_EQ(fork(), std::nullopt);
  EXPECT_EQ(answer(w1), "mined at 104, final");
  EXPECT_EQ(back->verdicts_withdrawn, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Switches, NodeSwitchedBack, ::testing::ValuesIn(kBackRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
