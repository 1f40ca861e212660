// A reorganisation deeper than the wallet follows whose shared block the
// node will not answer. Synced at 130, the node's chain is replaced above
// block 80 (every block the locator keeps within 40 of the top differs) and
// the node refuses every block below 90, the batch of sparser blocks below
// them. The fork is recorded all the same, its L not known: the text names
// block 80, the highest the node would not answer, and asks for a node that
// answers it; nothing about money is answered, no rescan is named, and a
// rescan is refused. While the node keeps refusing, so it stays, and
// getinfo shows the block it would not answer instead of L and the block
// to rescan from. A node that refused for one round only answers the next:
// that round finds block 80 held, names L and the block after it, and the
// rescan from there settles the fork. The previous release, which knows no
// unknown L, reads such a fork with L 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain_watch/refused_fixture.hpp"
#include "server_rpc/server_support.hpp"
#include "support/earlier_files.hpp"

namespace {

using namespace synctest;
using refusedtest::file_bytes;
using refusedtest::unknown_shared_text;
using ::testing::HasSubstr;

struct UnknownRow {
  const char* id;
  bool for_good;
};

void PrintTo(const UnknownRow& r, std::ostream* os) { *os << (r.for_good ? "refused for good" : "refused for one round"); }

const UnknownRow kUnknownRows[] = {{"RefusedForGood", true}, {"RefusedForOneRound", false}};

constexpr uint32_t kTop = 130, kShared = 80, kRefusedBelow = 90;

class UnknownShared : public refusedtest::RefusedChain, public ::testing::WithParamInterface<UnknownRow> {};

TEST_P(UnknownShared, AForkIsRecordedWithoutItsSharedBlockAndSettledOnlyOnceTheNodeAnswersIt) {
  const UnknownRow row = GetParam();
  synced_at(kTop);
  ASSERT_TRUE(w->data().chain.locator.contains(kShared));
  refuse([](uint32_t h) { return h < kRefusedBelow; });
  reorganise(kShared, kTop + 1);
  const std::string text = unknown_shared_text(kTop, kShared);

  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), util::WalletError::internal(text).message());
  ASSERT_TRUE(w->data().chain.fork);
  EXPECT_EQ(w->data().chain.fork->unanswered, kShared);
  EXPECT_EQ(w->data().chain.fork->top_height, kTop);
  watchtest::expect_refusal(*w, text);

  if (row.for_good) {
    auto again = w->sync(kLongBudget);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), util::WalletError::internal(text).message());
    watchtest::expect_refusal(*w, text);
    // No rescan can be said to start low enough.
    const std::string bytes = file_bytes(path);
    for (const std::optional<uint32_t> given : {std::optional<uint32_t>(), std::optional<uint32_t>(kShared + 1)}) {
      auto rescan = w->rescan(given, kLongBudget);
      ASSERT_FALSE(rescan);
      EXPECT_EQ(rescan.error().kind, util::ErrorKind::Refused);
      EXPECT_EQ(rescan.error().message(), "refused: cannot rescan: " + text + "; nothing was changed");
    }
    EXPECT_EQ(file_bytes(path), bytes);

    const server::StateRef served = rpctest::make_state(std::move(*w));
    w.reset();
    server::ServerState& state = *served;
    const auto info = rpctest::result_of(rpctest::call(state, "getinfo"));
    EXPECT_EQ(info["deep_reorganisation"],
              (rpctest::Json{{"last_shared", nullptr}, {"rescan_from", nullptr}, {"top", kTop}, {"unanswered", kShared}}))
        << info.dump();
    EXPECT_EQ(info["caught_up"], false) << info.dump();
    for (const char* method : {"balance", "rescan"}) {
      SCOPED_TRACE(method);
      const auto error = rpctest::error_of(rpctest::call(state, method));
      EXPECT_THAT(error.value("message", ""), HasSubstr(text)) << error.dump();
    }
    EXPECT_EQ(file_bytes(path), bytes);
    return;
  }

  // The node answers again: the next round finds block 80 held.
  answer_all();
  auto named = w->sync(kLongBudget);
  ASSERT_FALSE(named);
  EXPECT_THAT(named.error().message(), HasSubstr(watchtest::deep_error(kTop, kShared)));
  EXPECT_EQ(watchtest::standing_fork(w->data()), std::pair(kShared, kTop));
  EXPECT_TRUE(w->data().chain.fork->shared_known());
  watchtest::expect_refusal(*w, watchtest::deep_error(kTop, kShared));

  auto settled = w->rescan(kShared + 1, kLongBudget);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_TRUE(settled->caught_up);
  EXPECT_EQ(watchtest::standing_fork(w->data()), std::nullopt);
  EXPECT_EQ(watchtest::past_forks(w->data()), (std::vector<std::pair<uint32_t, uint32_t>>{{kShared, kTop}}));
  watchtest::expect_refusal(*w, std::nullopt);
  expect_scan_at_node_tip();
  expect_locator_on_node();
}

INSTANTIATE_TEST_SUITE_P(Nodes, UnknownShared, ::testing::ValuesIn(kUnknownRows),
                         [](const auto& info) { return std::string(info.param.id); });

// The previous release knows no unknown L: it reads the fork's `last_shared`
// as L. Here the chains part at 70, below block 80, the block the node would
// not answer. The file the previous release writes holds the fork with L 0,
// never a block above 70: opened again, the wallet names the rescan from
// block 1, and that rescan settles it once the node answers.
class PreviousReleaseReading : public refusedtest::RefusedChain {};

TEST_F(PreviousReleaseReading, AForkWhoseSharedBlockIsUnknownHasLZero) {
  constexpr uint32_t kParting = 70;
  synced_at(kTop);
  ASSERT_TRUE(w->data().chain.locator.contains(kShared));
  refuse([](uint32_t h) { return h < kRefusedBelow; });
  reorganise(kParting, kTop + 1);
  ASSERT_FALSE(w->sync(kLongBudget));
  ASSERT_TRUE(w->data().chain.fork);
  ASSERT_EQ(w->data().chain.fork->unanswered, kShared);

  auto previous = testsupport::as_previous_release(w->data());
  ASSERT_TRUE(previous) << "the previous release cannot read the file";
  ASSERT_TRUE(previous->chain.fork);
  EXPECT_TRUE(previous->chain.fork->shared_known());
  EXPECT_EQ(watchtest::standing_fork(*previous), std::pair(0u, kTop));
  w->data() = std::move(*previous);
  save_and_reopen();
  w->set_auto_sync(false);
  watchtest::expect_refusal(*w, watchtest::deep_error(kTop, 0));

  answer_all();
  auto settled = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_TRUE(settled->caught_up);
  EXPECT_EQ(watchtest::standing_fork(w->data()), std::nullopt);
  EXPECT_EQ(watchtest::past_forks(w->data()), (std::vector<std::pair<uint32_t, uint32_t>>{{0, kTop}}));
  watchtest::expect_refusal(*w, std::nullopt);
  expect_scan_at_node_tip();
}

}  // namespace
