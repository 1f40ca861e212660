// A node that will not answer getblockhash for blocks 1 to 59, all far
// below its tip. With w-1 final at 104 and the wallet synced to 124, the
// node replaces its top 6 blocks: the wallet follows and goes on syncing,
// since following asks nothing that far down. A deeper reorganisation then
// replaces every block above 103 by a branch that never mines w-1: the
// fork is recorded with L = 103, and w-1's status is refused while it
// stands. It never reads "mined at 104, final" on a chain without it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fork_state/fork_fixture.hpp"
#include "support/refused_hashes.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;

TEST_F(ForkTest, ANodeRefusingLowBlockHashesIsFollowedAndADeeperForkIsRecorded) {
  const Made w1 = final_at_104();
  ASSERT_FALSE(HasFailure());
  testsupport::refuse_hashes(node, chain, [](uint32_t h) { return h >= 1 && h <= 59; });

  reorganise(118, 125);
  ASSERT_FALSE(HasFatalFailure());
  auto followed = w->sync(kLongBudget);
  EXPECT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(125));
  EXPECT_EQ(fork(), std::nullopt);
  EXPECT_EQ(answer(w1), "mined at 104, final");
  mine_to(127);
  auto next = w->sync(kLongBudget);
  EXPECT_TRUE(next) << next.error().message();
  EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(127));

  reorganise(103, 128);
  ASSERT_FALSE(HasFatalFailure());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1) + " after the deeper reorganisation");
    auto r = w->sync(kLongBudget);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(fork_text(127, 103, 104)));
    EXPECT_EQ(fork(), (Fork{103, 127}));
    EXPECT_EQ(answer(w1), "refused");
    EXPECT_THAT(refusal_text(), HasSubstr("NotSynced: " + fork_text(127, 103, 104)));
  }
}

}  // namespace
