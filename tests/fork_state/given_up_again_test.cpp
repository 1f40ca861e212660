// A withdrawal found mined after it read "expired", whose block is then
// replaced and that is never mined again, is given up once more, and both
// the exchange and the operator hear it once. w-1 (built at 103, expiring
// at 144) is mined at 104; with the wallet at 110 a damaged file marks it
// given up. The next round finds it mined (the alarm of a payment mined
// after "expired"); the node then replaces every block above 103 by a
// branch that never mines it. Once the chain passes 164, w-1 is given up
// again: the round says so, the exchange is told it was not made, and the
// rounds after say nothing more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fork_state/fork_fixture.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;

TEST_F(ForkTest, AFoundMinedPaymentWhoseBlockIsReplacedIsGivenUpAgainAndToldOnce) {
  ASSERT_EQ(chain->height(), 103u);
  const Made w1 = pay("w-1");
  chain->mine(plain());
  ASSERT_EQ(block_of(w1.txid), 104u);
  mine_to(110);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(answer(w1), "mined at 104");
  ASSERT_TRUE(w->take_unmade_payments().empty());

  // The damage: given up, and no longer pending.
  w->data().exchange.sends.at("w-1").expired = true;
  std::erase_if(w->data().pending, [&](const auto& p) { return p.txid == w1.txid; });
  reopen();
  ASSERT_FALSE(HasFatalFailure());
  mine_to(111);
  const auto found = sync_ok();
  ASSERT_TRUE(found.caught_up);
  EXPECT_THAT(found.mined_after_expired.value_or("none"), HasSubstr(w1.txid));
  EXPECT_EQ(answer(w1), "mined at 104");
  EXPECT_TRUE(w->data().exchange.sends.at("w-1").mined_after_expired);
  EXPECT_FALSE(w->data().exchange.sends.at("w-1").expired);

  reorganise(103, 120);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(sync_ok().caught_up);
  EXPECT_EQ(fork(), std::nullopt);
  EXPECT_EQ(answer(w1), "pending");
  EXPECT_EQ(sync_ok().given_up_again, std::nullopt);

  mine_to(w1.expiry + 20);
  const auto again = sync_ok();
  ASSERT_TRUE(again.caught_up);
  EXPECT_EQ(answer(w1), "expired");
  EXPECT_THAT(again.given_up_again.value_or("none"), HasSubstr(w1.txid));
  const auto unmade = w->take_unmade_payments();
  EXPECT_EQ(std::count_if(unmade.begin(), unmade.end(), [&](const auto& u) { return u.txid == w1.txid; }), 1);

  mine_to(w1.expiry + 21);
  const auto after = sync_ok();
  EXPECT_EQ(after.given_up_again, std::nullopt) << "told again";
  EXPECT_TRUE(w->take_unmade_payments().empty());
  EXPECT_EQ(answer(w1), "expired");
}

}  // namespace
