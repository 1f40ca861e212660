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

// A final withdrawal whose alarm stands, withdrawn by a deeper
// reorganisation and given up: told once as given up again. w-1 (built at
// 103, expiring at 144) is mined at 104 and final with the wallet at 130;
// an older release's given-up mark beside its final block raises the alarm
// when the file is opened, and the next sync tells it. The node then
// replaces every block above 103 by a branch that never mines w-1: the
// rescan that settles the fork unsettles w-1's verdict. Once the chain
// passes 164, w-1 is given up: the round that does it (the command line's
// sync, or a round of the server) names it once as given up again, the
// payments not made name it once, and the rounds after say nothing more.
struct GiverRow {
  const char* id;
  bool server;
};

void PrintTo(const GiverRow& r, std::ostream* os) { *os << r.id; }

const GiverRow kGiverRows[] = {{"Sync", false}, {"ServerRound", true}};

constexpr std::string_view kGivenUpAgain = "a withdrawal or shield found mined after it read \"expired\" is given up again";

class GivenUpAgainAfterWithdrawal : public ForkTest, public ::testing::WithParamInterface<GiverRow> {};

TEST_P(GivenUpAgainAfterWithdrawal, AWithdrawnFinalVerdictWhoseAlarmStandsIsToldOnceAsGivenUpAgain) {
  const GiverRow row = GetParam();
  const Made w1 = final_at_104(130);
  ASSERT_FALSE(HasFailure());
  w->data().exchange.sends.at("w-1").expired = true;
  reopen();
  ASSERT_FALSE(HasFatalFailure());
  mine_to(131);
  EXPECT_THAT(sync_ok().mined_after_expired.value_or("none"), HasSubstr(w1.txid));
  ASSERT_EQ(answer(w1), "mined at 104, final");

  reorganise(103, 135);
  ASSERT_FALSE(HasFatalFailure());
  auto found = w->sync(kLongBudget);
  ASSERT_FALSE(found) << "no deeper reorganisation found";
  ASSERT_TRUE(fork());
  auto settled = w->rescan(std::nullopt, kLongBudget);
  expect_unsettled(settled, w1, 104);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(settled->given_up_again, std::nullopt);
  mine_to(w1.expiry + kDepth - 1);
  EXPECT_EQ(sync_ok().given_up_again, std::nullopt);
  EXPECT_EQ(answer(w1), "pending");
  ASSERT_TRUE(w->take_unmade_payments().empty());

  mine_to(w1.expiry + kDepth);
  std::optional<std::string> said;
  std::vector<wallet::UnmadePayment> unmade;
  std::optional<std::string> said_after;
  if (row.server) {
    Served served = serve_wallet();
    said = served.round();
    EXPECT_EQ(served.call("getinfo").value("mined_after_expired", server::Json()), server::Json::array({w1.txid}));
    EXPECT_EQ(served.call("tx_status", {{"txid", w1.txid}}).value("status", ""), "expired");
    unmade = served.state->wallet.take_unmade_payments();
    mine_to(w1.expiry + kDepth + 1);
    said_after = served.round();
    w.emplace(std::move(served.state->wallet));
  } else {
    said = sync_ok().given_up_again;
    unmade = w->take_unmade_payments();
    mine_to(w1.expiry + kDepth + 1);
    said_after = sync_ok().given_up_again;
  }
  ASSERT_TRUE(said) << "the round that gave it up told nothing";
  EXPECT_THAT(*said, HasSubstr(kGivenUpAgain));
  EXPECT_EQ(occurrences(*said, w1.txid), 1) << *said;
  EXPECT_EQ(std::count_if(unmade.begin(), unmade.end(), [&](const auto& u) { return u.txid == w1.txid; }), 1);
  EXPECT_EQ(said_after, std::nullopt) << "told again";
  EXPECT_TRUE(w->take_unmade_payments().empty());
  EXPECT_EQ(answer(w1), "expired");
  EXPECT_EQ(spendable(w1), w1.notes.size());
  EXPECT_TRUE(w->data().exchange.sends.at("w-1").mined_after_expired);
}

INSTANTIATE_TEST_SUITE_P(Givers, GivenUpAgainAfterWithdrawal, ::testing::ValuesIn(kGiverRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
