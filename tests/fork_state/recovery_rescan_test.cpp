// The rescan that settles a deeper reorganisation. w-1 is final at 104
// with the wallet at 124 when the node's chain is replaced above 103 by a
// branch up to 125 that never mines it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fork_state/fork_fixture.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;

// The rescan comes after the round that found the fork, or before any
// round met it (without a block, or from 125, which nothing refuses yet:
// that round then names block 104). Either way w-1 ends "pending", its
// notes locked, the operator told, and a listing cursor at 124 rewinds to
// 103 or lower.
struct FirstRow {
  const char* id;
  bool round_first;
  std::optional<uint32_t> given;
};

void PrintTo(const FirstRow& r, std::ostream* os) {
  *os << (r.round_first ? "a round, then " : "") << "a rescan"
      << (r.given ? " from " + std::to_string(*r.given) : std::string(" without a block"));
}

const FirstRow kFirstRows[] = {
    {"AfterTheFirstRound", true, std::nullopt},
    {"BeforeTheFirstRound", false, std::nullopt},
    {"BeforeTheFirstRoundFrom125", false, 125},
};

class RescanFirst : public ForkTest, public ::testing::WithParamInterface<FirstRow> {};

TEST_P(RescanFirst, TheForkIsFoundWhereverTheRescanBegan) {
  const FirstRow row = GetParam();
  const Made w1 = final_at_104();
  ASSERT_FALSE(HasFailure());
  const Listed listed = list_from(std::nullopt);
  ASSERT_TRUE(listed.last_cursor);
  reorganise(103, 125);
  ASSERT_FALSE(HasFatalFailure());

  if (row.round_first) {
    auto r = w->sync(kLongBudget);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(fork_text(124, 103, 104)));
  }
  if (row.given) {
    auto from = w->rescan(*row.given, kLongBudget);
    ASSERT_FALSE(from);
    EXPECT_THAT(from.error().message(), HasSubstr(fork_text(124, 103, 104)));
    EXPECT_EQ(fork(), (Fork{103, 124}));
    EXPECT_EQ(answer(w1), "refused");
  }
  expect_unsettled(w->rescan(std::nullopt, kLongBudget), w1, 104);
  ASSERT_FALSE(HasFatalFailure());

  const Listed noticed = list_from(listed.last_cursor);
  ASSERT_TRUE(noticed.reorg) << "no rewind for the cursor at 124";
  const auto rewind = exchange::DepositCursor::parse(noticed.reorg->rewind_cursor);
  ASSERT_TRUE(rewind) << noticed.reorg->rewind_cursor;
  EXPECT_LE(rewind->height, 103u);
}

INSTANTIATE_TEST_SUITE_P(Orders, RescanFirst, ::testing::ValuesIn(kFirstRows),
                         [](const auto& info) { return std::string(info.param.id); });

// A rescan from block 1, far below the top, in rounds cut short at 60 and
// 115; between them the node replaces its top 20 blocks, then the blocks
// above 110 (5 below the scan's tip). With no fork, no round raises one
// and w-1 stays final; with the fork standing, its L stays 103 in every
// round until the scan passes 124.
struct DuringRow {
  const char* id;
  bool fork_first;
};

void PrintTo(const DuringRow& r, std::ostream* os) { *os << (r.fork_first ? "with a fork standing" : "no fork"); }

const DuringRow kDuringRows[] = {{"NoFork", false}, {"ForkStanding", true}};

class SmallReorganisations : public ForkTest, public ::testing::WithParamInterface<DuringRow> {};

TEST_P(SmallReorganisations, NoFalseForkAndTheForksBlockStays) {
  const DuringRow row = GetParam();
  const Made w1 = final_at_104();
  ASSERT_FALSE(HasFailure());
  std::optional<Fork> standing;
  if (row.fork_first) {
    reorganise(103, 125);
    ASSERT_FALSE(HasFatalFailure());
    auto r = w->sync(kLongBudget);
    ASSERT_FALSE(r);
    standing = Fork{103, 124};
    ASSERT_EQ(fork(), standing);
  }
  auto reset = w->reset_scan(std::nullopt, chain->height());
  ASSERT_TRUE(reset) << reset.error().message();
  ASSERT_EQ(*reset, 1u);

  const std::string unchanged = row.fork_first ? "refused" : "mined at 104, final";
  auto low = round_to(60);
  ASSERT_TRUE(low) << low.error().message();
  EXPECT_EQ(fork(), standing);
  EXPECT_EQ(answer(w1), unchanged);
  // 20 blocks replaced below the node's tip: inside the promise.
  reorganise(chain->height() - kDepth, chain->height() + 1, false);
  ASSERT_FALSE(HasFatalFailure());
  auto mid = round_to(115);
  ASSERT_TRUE(mid) << mid.error().message();
  ASSERT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(115));
  EXPECT_EQ(fork(), standing);
  EXPECT_EQ(answer(w1), unchanged);
  reorganise(110, chain->height() + 1, false);
  ASSERT_FALSE(HasFatalFailure());
  auto done = w->sync(kLongBudget);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->caught_up);
  EXPECT_EQ(fork(), std::nullopt);
  EXPECT_EQ(answer(w1), row.fork_first ? "pending" : "mined at 104, final");
}

INSTANTIATE_TEST_SUITE_P(Forks, SmallReorganisations, ::testing::ValuesIn(kDuringRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
