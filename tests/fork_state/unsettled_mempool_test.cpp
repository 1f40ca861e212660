// w-1, final at 104 with the wallet at 124, is unsettled by the rescan
// after a deeper reorganisation (sharing the blocks up to 103, up to 125)
// whose branch did not mine it. Still in the node's mempool, the node mines
// it again at 126: it reads mined there, then final, and is never given
// up. Forgotten by the node, it reads "pending", its notes locked, until
// its expiry and the window have passed, and is given up then. Its change
// counts as pending meanwhile; the previous release, which may write the
// file once it is unsettled, keeps it unsettled and its notes locked but
// drops its change, which counts again only once it is mined again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fork_state/fork_fixture.hpp"
#include "support/earlier_files.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;

struct MempoolRow {
  const char* id;
  bool in_mempool;
  bool previous_release;  // the previous release writes the file once it is unsettled
};

void PrintTo(const MempoolRow& r, std::ostream* os) {
  *os << (r.in_mempool ? "still in the node's mempool" : "forgotten by the node")
      << (r.previous_release ? ", the file written by the previous release" : "");
}

const MempoolRow kMempoolRows[] = {{"StillInTheMempool", true, false},
                                   {"Forgotten", false, false},
                                   {"StillInTheMempoolAfterThePreviousRelease", true, true},
                                   {"ForgottenAfterThePreviousRelease", false, true}};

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
  const uint64_t change = w->data().exchange.sends.at("w-1").shielded_change;
  ASSERT_GT(change, 0u);
  EXPECT_EQ(w->balance().sapling_pending, change);
  const uint64_t total = w->balance().total;
  if (row.previous_release) {
    auto previous = testsupport::as_previous_release(w->data());
    ASSERT_TRUE(previous) << "the previous release cannot read the file";
    w->data() = std::move(*previous);
    reopen();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(answer(w1), "pending");
    EXPECT_EQ(spendable(w1), 0u);
    EXPECT_TRUE(w->data().exchange.sends.at("w-1").verdict_withdrawn);
    EXPECT_EQ(w->balance().sapling_pending, 0u);
    EXPECT_EQ(w->balance().total, total - change);
  }

  const auto at = [&](uint32_t height) {
    mine_to(height);
    EXPECT_TRUE(sync_ok().caught_up);
    return answer(w1);
  };
  if (row.in_mempool) {
    EXPECT_EQ(at(126), "mined at 126");
    ASSERT_EQ(block_of(w1.txid), 126u);
    EXPECT_EQ(w->balance().sapling_pending, 0u);
    EXPECT_EQ(w->balance().total, total) << "the change is not counted once mined again";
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
