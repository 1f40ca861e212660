// A round whose check of the chain it read did not answer keeps nothing of
// it, and the rounds after it judge the node's chain as if it had never
// run. A followed reorganisation of 10 met by such a round is followed by
// the next good one, however long the new branch: the failed round raised
// no top. A fork 25 below the top met by the first round of a rescan whose
// check failed is recorded by the next good round: the failed round took
// none of the new chain into the locator. A scan that failed part way with
// a check that answered keeps the blocks it scanned, with the locator and
// the top, in one save, and the error is the scan's. A reset never lowers
// the top nor drops the locator, whether the round before it failed or
// not: the rounds after it judge a reorganisation against the top.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain_watch/refused_fixture.hpp"

namespace {

using namespace synctest;
using refusedtest::file_bytes;
using refusedtest::unchecked_round;
using ::testing::HasSubstr;

constexpr uint32_t kTop = 130;

// ---- A followed reorganisation in a round whose check failed ----

// Synced at 130, the node's blocks above 120 are replaced by a branch up to
// `tip`; the first round's check needs block 120, which the node will not
// answer.
struct FollowedRow {
  uint32_t tip;
};

void PrintTo(const FollowedRow& r, std::ostream* os) { *os << "a branch up to " << r.tip; }

const FollowedRow kFollowedRows[] = {{131}, {150}};

class FollowedAfterAFailedCheck : public refusedtest::RefusedChain,
                                  public ::testing::WithParamInterface<FollowedRow> {};

TEST_P(FollowedAfterAFailedCheck, TheNextGoodRoundFollowsItWithoutAFork) {
  const uint32_t tip = GetParam().tip;
  constexpr uint32_t shared = 120;
  synced_at(kTop);
  reorganise(shared, tip);
  refuse([](uint32_t h) { return h == shared; });
  const records::WalletData before = w->data();
  const std::string bytes = file_bytes(path);

  auto failed = w->sync(kLongBudget);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), unchecked_round(shared));
  EXPECT_EQ(w->data(), before);
  EXPECT_EQ(file_bytes(path), bytes);

  answer_all();
  auto r = w->sync(kLongBudget);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->caught_up);
  expect_scan_at_node_tip();
  expect_locator_on_node();
  EXPECT_EQ(watchtest::standing_fork(w->data()), std::nullopt);
  EXPECT_TRUE(watchtest::past_forks(w->data()).empty());
  EXPECT_EQ(w->data().chain.top, tip);
}

INSTANTIATE_TEST_SUITE_P(Branches, FollowedAfterAFailedCheck, ::testing::ValuesIn(kFollowedRows),
                         [](const auto& info) { return "UpTo" + std::to_string(info.param.tip); });

// ---- A fork met by a rescan whose first round's check failed ----

// Synced at 130, the node's chain is replaced above 105 by a branch up to
// 126, and the scan is reset to its first block. The node will not answer
// the replaced blocks below its tip for the first round, or answers them.
struct RescanRow {
  const char* id;
  bool refused_once;
};

void PrintTo(const RescanRow& r, std::ostream* os) { *os << (r.refused_once ? "refused once" : "answered"); }

const RescanRow kRescanRows[] = {{"CheckRefusedOnce", true}, {"CheckAnswered", false}};

class ForkMetByARescan : public refusedtest::RefusedChain, public ::testing::WithParamInterface<RescanRow> {};

TEST_P(ForkMetByARescan, TheFirstGoodRoundRecordsTheFork) {
  constexpr uint32_t shared = 105, branch_tip = 126;
  synced_at(kTop);
  reorganise(shared, branch_tip);
  auto start = w->reset_scan(std::nullopt, branch_tip);
  ASSERT_TRUE(start) << start.error().message();
  ASSERT_EQ(*start, 1u);

  if (GetParam().refused_once) {
    refuse([](uint32_t h) { return h > shared && h < branch_tip; });
    const records::WalletData before = w->data();
    const std::string bytes = file_bytes(path);
    auto failed = w->sync(kLongBudget);
    ASSERT_FALSE(failed);
    // The highest block below the node's tip, which alone differs.
    EXPECT_EQ(failed.error().message(), unchecked_round(branch_tip - 1));
    EXPECT_EQ(w->data(), before);
    EXPECT_EQ(file_bytes(path), bytes);
    answer_all();
  }

  // The scan from block 1 is on the node's chain: the fork stands while it
  // has not passed the top.
  auto r = w->sync(kLongBudget);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(watchtest::standing_fork(w->data()), std::pair(shared, kTop));
  watchtest::expect_refusal(*w, watchtest::recovery_text(kTop, shared, 1, branch_tip));

  chain->mine_n(kTop + 1 - branch_tip);
  auto passed = w->sync(kLongBudget);
  ASSERT_TRUE(passed) << passed.error().message();
  EXPECT_TRUE(passed->caught_up);
  EXPECT_EQ(watchtest::standing_fork(w->data()), std::nullopt);
  EXPECT_EQ(watchtest::past_forks(w->data()), (std::vector<std::pair<uint32_t, uint32_t>>{{shared, kTop}}));
  watchtest::expect_refusal(*w, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Rescans, ForkMetByARescan, ::testing::ValuesIn(kRescanRows),
                         [](const auto& info) { return std::string(info.param.id); });

// ---- A scan that failed part way ----

// Synced at 100 with the node at 160, which will not serve block 141: the
// scan stops at 140 (the batch of blocks from 141 fails). The check
// answers, or will not answer the scan's tip 140.
struct PartRow {
  const char* id;
  std::optional<uint32_t> hash_refused;
};

void PrintTo(const PartRow& r, std::ostream* os) {
  *os << (r.hash_refused ? "the check refused at " + std::to_string(*r.hash_refused) : std::string("the check answered"));
}

const PartRow kPartRows[] = {{"CheckAnswered", std::nullopt}, {"CheckRefused", 140}};

constexpr uint32_t kPartSynced = 100, kPartNode = 160, kBlockRefused = 141, kPartStop = 140;

class ScanFailedPartWay : public refusedtest::RefusedChain, public ::testing::WithParamInterface<PartRow> {};

TEST_P(ScanFailedPartWay, ItsBlocksAreKeptWithTheLocatorAndTheTopOnlyWithTheCheck) {
  const PartRow row = GetParam();
  synced_at(kPartSynced);
  chain->mine_n(kPartNode - kPartSynced);
  node.on("getblock", [c = chain](const Json& params) -> testnode::CallResult {
    if (std::stoul(params[0].get<std::string>()) == kBlockRefused)
      return testnode::NodeError{testsupport::kRefusedCode, testsupport::refused_message(kBlockRefused)};
    return c->call("getblock", params);
  });
  if (row.hash_refused) {
    testsupport::refuse_hashes(node, chain, [r = *row.hash_refused](uint32_t h) { return h == r; });
  }
  const records::WalletData before = w->data();
  const std::string bytes = file_bytes(path);

  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  if (row.hash_refused) {
    EXPECT_EQ(r.error().message(), unchecked_round(*row.hash_refused));
    EXPECT_EQ(w->data(), before);
    EXPECT_EQ(file_bytes(path), bytes);
  } else {
    // The scan's error, and what it scanned, kept in one save with what
    // the check found of it.
    EXPECT_EQ(r.error().message(), "node RPC error " + std::to_string(testsupport::kRefusedCode) + ": " +
                                       testsupport::refused_message(kBlockRefused));
    const records::WalletData stored = read_file(path);
    EXPECT_EQ(stored, w->data());
    ASSERT_TRUE(stored.sapling && stored.sapling->tip);
    EXPECT_EQ(stored.sapling->tip->height, kPartStop);
    EXPECT_EQ(stored.sapling->tip->block_hash, chain->block_hash(kPartStop));
    EXPECT_EQ(stored.chain.top, kPartStop);
    ASSERT_FALSE(stored.chain.locator.empty());
    EXPECT_EQ(stored.chain.locator.rbegin()->first, kPartStop);
    EXPECT_EQ(stored.chain.locator.rbegin()->second, chain->block_hash(kPartStop));
    expect_locator_on_node();
  }

  node.clear_scripts();
  auto next = w->sync(kLongBudget);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(next->caught_up);
  expect_scan_at_node_tip();
  expect_locator_on_node();
  EXPECT_EQ(w->data().chain.top, kPartNode);
}

INSTANTIATE_TEST_SUITE_P(Checks, ScanFailedPartWay, ::testing::ValuesIn(kPartRows),
                         [](const auto& info) { return std::string(info.param.id); });

// ---- A reset right after a round ----

// Synced at 130 with the node at 140: the round before the reset reads up
// to 140, its check failing at block 130 or answering, so that the top is
// 130 or 140. The scan is then reset to its first block, and the node's
// chain replaced `depth` blocks below the top by a branch up to 5 below
// it: 20 are followed, 21 are a fork under way to settle by the new scan.
struct ResetRow {
  const char* id;
  bool failed;
  uint32_t depth;
};

void PrintTo(const ResetRow& r, std::ostream* os) {
  *os << (r.failed ? "after a failed round" : "after a good round") << ", " << r.depth << " below the top";
}

const ResetRow kResetRows[] = {
    {"AfterAFailedRoundTwentyBelow", true, 20},
    {"AfterAFailedRoundTwentyOneBelow", true, 21},
    {"AfterAGoodRoundTwentyBelow", false, 20},
    {"AfterAGoodRoundTwentyOneBelow", false, 21},
};

class ResetAfterARound : public refusedtest::RefusedChain, public ::testing::WithParamInterface<ResetRow> {};

TEST_P(ResetAfterARound, TheTopAndTheLocatorStayAndJudgeTheNextReorganisation) {
  const ResetRow row = GetParam();
  constexpr uint32_t node_tip = 140;
  synced_at(kTop);
  chain->mine_n(node_tip - kTop);
  if (row.failed) {
    // Neither the hash of the wallet's tip nor the block after it: the
    // round cannot tell whether the node's chain holds it.
    refuse([](uint32_t h) { return h == kTop; });
    node.on("getblock", [c = chain](const Json& params) -> testnode::CallResult {
      if (params[0].get<std::string>() == std::to_string(kTop + 1))
        return testnode::NodeError{testsupport::kRefusedCode, "busy"};
      return c->call("getblock", params);
    });
    auto failed = w->sync(kLongBudget);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "node RPC error -8: getblockhash for block 130: " + testsupport::refused_message(kTop) +
                  "; the node would not answer block 130, the wallet's tip, nor serve the block after it: the round "
                  "kept nothing of what it read and the next round asks again");
    answer_all();
  } else {
    ASSERT_TRUE(sync_ok().caught_up);
  }
  const uint32_t top = row.failed ? kTop : node_tip;
  ASSERT_EQ(w->data().chain.top, top);
  const std::map<uint32_t, std::string> locator = w->data().chain.locator;

  auto start = w->reset_scan(std::nullopt, node_tip);
  ASSERT_TRUE(start) << start.error().message();
  ASSERT_EQ(*start, 1u);
  EXPECT_EQ(w->data().chain.top, top);
  EXPECT_EQ(w->data().chain.locator, locator);
  EXPECT_EQ(read_file(path).chain, w->data().chain);

  const uint32_t shared = top - row.depth;
  reorganise(shared, top - 5);
  auto r = w->sync(kLongBudget);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->caught_up);
  expect_scan_at_node_tip();
  EXPECT_EQ(w->data().chain.top, top);
  if (row.depth <= 20) {
    EXPECT_EQ(watchtest::standing_fork(w->data()), std::nullopt);
    watchtest::expect_refusal(*w, std::nullopt);
    expect_locator_on_node();
  } else {
    EXPECT_EQ(watchtest::standing_fork(w->data()), std::pair(shared, top));
    watchtest::expect_refusal(*w, watchtest::recovery_text(top, shared, 1, top - 5));
  }
}

INSTANTIATE_TEST_SUITE_P(Rounds, ResetAfterARound, ::testing::ValuesIn(kResetRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
