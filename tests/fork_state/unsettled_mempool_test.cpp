// w-1, final at 104 with the wallet at 124, is unsettled by the rescan
// after a deeper reorganisation (sharing the blocks up to 103, up to 125)
// whose branch did not mine it. Still in the node's mempool, the node mines
// it again at 126: it reads mined there, then final, and is never given
// up. Forgotten by the node, it reads "pending", its notes locked, until
// its expiry and the window have passed, and is given up then.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fork_state/fork_fixture.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;

struct MempoolRow {
  const char* id;
  bool in_mempool;
};

void PrintTo(const MempoolRow& r, std::ostream* os) {
  *os << (r.in_mempool ? "still in the node's mempool" : "forgotten by the node");
}

const MempoolRow kMempoolRows[] = {{"StillInTheMempool", true}, {"Forgotten", false}};

class UnsettledVerdict : public ForkTest, public ::testing::WithParamInterface<MempoolRow> {};

TEST_P(UnsettledVerdict, SettlesAsTheNodesChainHasIt) {
  const MempoolRow row = GetParam();
  const Made w1 = final_at_104();
  ASSERT_FALSE(HasFailure());
  reorganise(103, 125, !row.in_mempool);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(chain->mempool().size(), row.in_mempool ? 1u : 0u);
  ASSERT_FALSE(w->sync(kLongBudget));
  auto taken = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(fork(), std::nullopt);
  EXPECT_THAT(taken->verdicts_withdrawn.value_or("none"), HasSubstr(w1.txid + " (block 104)"));
  EXPECT_EQ(answer(w1), "pending");
  EXPECT_EQ(spendable(w1), 0u);

  const auto at = [&](uint32_t height) {
    mine_to(height);
    EXPECT_TRUE(sync_ok().caught_up);
    return answer(w1);
  };
  if (row.in_mempool) {
    EXPECT_EQ(at(126), "mined at 126");
    ASSERT_EQ(block_of(w1.txid), 126u);
    EXPECT_EQ(at(126 + kDepth - 1), "mined at 126");
    EXPECT_EQ(at(126 + kDepth), "mined at 126, final");
    EXPECT_EQ(at(w1.expiry + kDepth + 1), "mined at 126, final");
    return;
  }
  EXPECT_EQ(at(w1.expiry + kDepth - 1), "pending");
  EXPECT_EQ(spendable(w1), 0u);
  EXPECT_EQ(at(w1.expiry + kDepth), "expired");
  EXPECT_EQ(spendable(w1), w1.notes.size());
}

INSTANTIATE_TEST_SUITE_P(Nodes, UnsettledVerdict, ::testing::ValuesIn(kMempoolRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
