// What the wallet reports while a final verdict is unsettled or a deeper
// reorganisation stands. w-1's change counts as pending change while the
// rescan has unsettled w-1 and its coins stay locked. A served wallet
// recovering from a fork, its scan at the node's tip below the replaced
// chain's top, is not caught up, in getinfo nor in its sync status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exchange/verdict.hpp"
#include "fork_state/fork_fixture.hpp"
#include "server_e2e/server_fixture.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;
using J = nlohmann::json;

// w-1 (15,000 zats) is final at 104 with the wallet at 124; a deeper
// reorganisation replaces every block above 103 by a branch up to 125 that
// never mines it, and the rescan unsettles it: its notes stay locked and
// the change it paid back is pending, until a scan shows it mined again.
TEST_F(ForkTest, AnUnsettledPaymentsChangeIsPendingChange) {
  const Made w1 = pay("w-1");
  uint64_t change = 0;
  for (const auto& p : w->data().pending)
    if (p.txid == w1.txid) change = p.shielded_change + p.orchard_change;
  ASSERT_GT(change, 0u);
  chain->mine(plain());
  ASSERT_EQ(block_of(w1.txid), 104u);
  mine_to(124);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(answer(w1), "mined at 104, final");
  EXPECT_EQ(exchange::balance(*w, 1).pending_change, 0u);

  reorganise(103, 125);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(w->sync(kLongBudget));
  expect_unsettled(w->rescan(std::nullopt, kLongBudget), w1, 104);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(exchange::balance(*w, 1).pending_change, change);
}

// The wallet at 124 meets a reorganisation that keeps the blocks up to
// 103, on a chain that ends at 120. The served wallet's rescan reaches the
// node's tip, and its rounds no longer fail; the fork stands until the
// chain passes 124.
TEST_F(ForkTest, AServedWalletIsNotCaughtUpWhileAForkStands) {
  mine_to(124);
  ASSERT_TRUE(sync_ok().caught_up);
  reorganise(103, 120);
  ASSERT_FALSE(HasFatalFailure());
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  ASSERT_THAT(r.error().message(), HasSubstr(fork_text(124, 103, 104)));

  servertest::ServerRunner server;
  server.start(std::move(*w));
  w.reset();
  const auto& c = server.client;
  const J reset = c.call("rescan");
  ASSERT_TRUE(reset.is_object()) << c.last.body;
  EXPECT_LE(reset["start"], 104) << c.last.body;
  const J info = servertest::wait_recovering(c, 120);
  EXPECT_EQ(info["deep_reorganisation"]["last_shared"], 103) << info;
  EXPECT_EQ(info["caught_up"], false) << info;
  EXPECT_EQ(info["sync"]["caught_up"], false) << info;
}

}  // namespace
