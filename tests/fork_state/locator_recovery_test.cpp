// A file as an older release writes it keeps no locator. Opened here
// (the wallet's birthday at 60, its scan at 109), its first round (the node
// one block on, at 110) fills the locator from the node; a deeper
// reorganisation soon after, sharing the blocks up to 21, 31 or 40 below
// 110, then names its shared block exactly, and the rescan from the block
// after it is taken and settles the fork.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fork_state/fork_fixture.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;

constexpr uint32_t kTop = 110;

struct SharedRow {
  const char* id;
  uint32_t shared;
};

void PrintTo(const SharedRow& r, std::ostream* os) { *os << "sharing up to block " << r.shared; }

const SharedRow kSharedRows[] = {{"TwentyOneBelowTheTop", kTop - 21},
                                 {"ThirtyOneBelowTheTop", kTop - 31},
                                 {"FortyBelowTheTop", kTop - 40}};

class LocatorRecovery : public ForkTest, public ::testing::WithParamInterface<SharedRow> {};

TEST_P(LocatorRecovery, AFileWithoutALocatorNamesTheExactSharedBlockAfterItsFirstRound) {
  const uint32_t shared = GetParam().shared;
  mine_to(kTop - 1);
  auto born = w->rescan(60, kLongBudget);
  ASSERT_TRUE(born) << born.error().message();
  ASSERT_TRUE(born->caught_up);
  reopen_as_older_release();
  ASSERT_FALSE(HasFatalFailure());
  mine_to(kTop);
  ASSERT_TRUE(sync_ok().caught_up);

  reorganise(shared, kTop + 1);
  ASSERT_FALSE(HasFatalFailure());
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(fork_text(kTop, shared, shared + 1)));
  EXPECT_EQ(fork(), (Fork{shared, kTop}));

  auto taken = w->rescan(shared + 1, kLongBudget);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->caught_up);
  EXPECT_EQ(fork(), std::nullopt);
  EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(kTop + 1));
}

INSTANTIATE_TEST_SUITE_P(Depths, LocatorRecovery, ::testing::ValuesIn(kSharedRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
