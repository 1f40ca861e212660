// A rescan far below the top whose rounds are cut by their budget. Synced
// at 130, the scan is reset to start at 105, and each round scans one
// block: each keeps its blocks with the locator, and the top stays 130.
// With the scan at 115 the node's chain is replaced above a block of the
// rescan's own: the scan follows it by the highest block of its own run.
// Replacing blocks up to 18 below the top is followed; from 21 below, the
// wallet had read blocks the node's chain no longer holds deeper than it
// follows: a fork, which the rescan under way, started below it, settles as
// it passes the top, kept for the deposit listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain_watch/refused_fixture.hpp"

namespace {

using namespace synctest;

struct BudgetRow {
  const char* id;
  uint32_t shared;
  bool fork;
};

void PrintTo(const BudgetRow& r, std::ostream* os) { *os << "a branch from " << r.shared; }

const BudgetRow kBudgetRows[] = {{"EighteenBelowTheTop", 112, false}, {"TwentyOneBelowTheTop", 109, true}};

constexpr uint32_t kTop = 130, kGiven = 125, kStart = 105, kCut = 115, kBranchTip = 135;

class RescanByBudget : public refusedtest::RefusedChain, public ::testing::WithParamInterface<BudgetRow> {};

TEST_P(RescanByBudget, ItsBlocksAreKeptTheTopStaysAndTheReorganisationsItMeetsAreFollowed) {
  const BudgetRow row = GetParam();
  synced_at(kTop);
  auto start = w->reset_scan(kGiven, kTop);
  ASSERT_TRUE(start) << start.error().message();
  ASSERT_EQ(*start, kStart);

  for (uint32_t expected = kStart; expected <= kCut; ++expected) {
    SCOPED_TRACE("round to " + std::to_string(expected));
    auto r = one_round(*w, std::chrono::milliseconds(0));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->caught_up);
    const records::WalletData stored = read_file(path);
    ASSERT_TRUE(stored.sapling && stored.sapling->tip);
    ASSERT_EQ(stored.sapling->tip->height, expected);
    EXPECT_EQ(stored.sapling->tip->block_hash, chain->block_hash(expected));
    EXPECT_EQ(stored.chain.locator.at(expected), chain->block_hash(expected));
    EXPECT_EQ(stored.chain.top, kTop);
    EXPECT_EQ(stored, w->data());
  }

  reorganise(row.shared, kBranchTip);
  auto r = w->sync(kLongBudget);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->caught_up);
  expect_scan_at_node_tip();
  expect_locator_on_node();
  EXPECT_EQ(wallet::scan_start(w->data()), kStart);
  EXPECT_EQ(w->data().chain.top, kBranchTip);
  EXPECT_EQ(watchtest::standing_fork(w->data()), std::nullopt);
  watchtest::expect_refusal(*w, std::nullopt);
  using Forks = std::vector<std::pair<uint32_t, uint32_t>>;
  const Forks kept = row.fork ? Forks{{row.shared, kTop}} : Forks{};
  EXPECT_EQ(watchtest::past_forks(w->data()), kept);
}

INSTANTIATE_TEST_SUITE_P(Branches, RescanByBudget, ::testing::ValuesIn(kBudgetRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
