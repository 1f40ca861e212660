// Transparent-only plans: the payment planner, the sweep of everything, and
// the rules every transparent plan must meet.
#include <gtest/gtest.h>

#include "payments/fixture.hpp"
#include "tx/transparent_plan.hpp"

namespace {

using namespace paytest;
using UtxoList = std::vector<tx::SpendableUtxo>;

// "inputs/payment/fee/change" of a plan, or the failure.
std::string shape(const util::Result<tx::TransparentPlan>& r) {
  // Gives a successful plan as four numbers separated by slashes. A failure is given as the "Kind:
  // message" text from outcome, so each table row can be matched as one string.
  if (!r) return outcome(r);
  return std::to_string(r->inputs.size()) + "/" + std::to_string(r->payment) + "/" + std::to_string(r->fee) + "/" +
         std::to_string(r->change);
}

// The dust threshold is 54 zats. Largest first, a payment of 54 takes only the 30,000 input:
// 30,000 − 54 − 10,000 leaves a change of 19,946.
TEST(PlanTransparentPayment, ChangeIsEitherNoneOrAtLeastTheDustThreshold) {
  const UtxoList two = {candidate(tid('a'), 0, 20'000), candidate(tid('b'), 0, 30'000)};
  const UtxoList one = {candidate(tid('b'), 0, 30'000)};
  struct Row {
    const char* label;
    UtxoList utxos;
    uint64_t amount;
    std::string want;
  };
  const Row rows[] = {
      {"amount 53", two, 53, "AmountBelowDust: amount 53 zats is below the dust threshold of 54 zats"},
      {"amount 54", two, 54, "1/54/10000/19946"},
      {"largest first, change 10,054", two, 9'946, "1/9946/10000/10054"},
      {"exact cover without change", two, 20'000, "1/20000/10000/0"},
      {"one zat short of exact takes the second", two, 20'001, "2/20001/10000/19999"},
      {"a change of 40 cannot be made",
       one, 19'960,
       "Refused: refused: the change would be below the dust limit of 54 zats and no other input can be added; pay "
       "40 zats more (no change) or at least 14 zats less"},
      {"40 more: no change", one, 20'000, "1/20000/10000/0"},
      {"14 less: change of exactly 54", one, 19'946, "1/19946/10000/54"},
      {"not enough", two, 40'001, "InsufficientFunds: insufficient funds: need 50001 zats, spendable 50000 zats"},
      {"nothing", {}, 1'000, "InsufficientFunds: insufficient funds: need 11000 zats, spendable 0 zats"},
      {"above all money",
       two, 2'100'000'000'000'001ULL,
       "InvalidAmount: invalid amount: 2100000000000001 zats is more than the 2100000000000000 zats that can exist"},
  };
  // The fee stays 10,000 when a second input is taken. 20,001 + 10,000 exceeds 30,000, so the
  // 20,000 input is added: 50,000 − 20,001 − 10,000 = 19,999.
  for (const auto& r : rows) EXPECT_EQ(shape(tx::plan_transparent_payment(r.utxos, r.amount)), r.want) << r.label;
}

// The fee grows by 5,000 per input: 150 inputs cost 750,000. With more than 150 candidates the
// failure is TooManyInputs instead of insufficient funds, even though 151,000 zats would not cover
// the amount either.
TEST(PlanTransparentPayment, AtMost150InputsAreTaken) {
  // 150 of 1,000 zats: 150,000 against 200,000 + 750,000.
  EXPECT_EQ(shape(tx::plan_transparent_payment(candidates(150, 1'000), 200'000)),
            "InsufficientFunds: insufficient funds: need 950000 zats, spendable 150000 zats");
  // One more candidate could not help within 150 inputs.
  EXPECT_EQ(shape(tx::plan_transparent_payment(candidates(151, 1'000), 200'000)),
            "TooManyInputs: too many inputs; at most 150 per transaction (sweep again for the rest)");
  // 150 inputs of 10,000: 1,500,000 pays 750,000 with a fee of 750,000.
  EXPECT_EQ(shape(tx::plan_transparent_payment(candidates(151, 10'000), 750'000)), "150/750000/750000/0");
}

// The two outputs have the same value, and index 10 is taken because the outpoint ending in ":10"
// sorts before the one ending in ":9" as text.
TEST(PlanTransparentPayment, EqualValuesAreTakenInOutpointTextOrder) {
  const UtxoList utxos = {candidate(tid('c'), 9, 50'000), candidate(tid('c'), 10, 50'000)};
  auto got = tx::plan_transparent_payment(utxos, 30'000);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->inputs.size(), 1u);
  EXPECT_EQ(got->inputs[0].output_index, 10u);
}

TEST(PlanTransparentPayment, SumsThatOverflowAreAnError) {
  // UINT64_MAX − 5 plus 100 does not fit in 64 bits, so both planners must report an overflow
  // instead of a wrapped total.
  const UtxoList utxos = {candidate(tid('a'), 0, UINT64_MAX - 5), candidate(tid('b'), 0, 100)};
  EXPECT_EQ(shape(tx::plan_transparent_payment(utxos, 1'000)), "Internal: internal error: overflow");
  EXPECT_EQ(shape(tx::plan_sweep_all(utxos)), "Internal: internal error: overflow");
}

TEST(PlanSweepAll, SpendsThe150LargestWholeWithoutChange) {
  // A sweep needs the fee of 10,000 plus a payment of at least the 54-zat dust threshold, so
  // 10,054 is the least that one input can sweep.
  EXPECT_EQ(shape(tx::plan_sweep_all({})), "InsufficientFunds: insufficient funds: need 10054 zats, spendable 0 zats");
  EXPECT_EQ(shape(tx::plan_sweep_all(UtxoList{candidate(tid('a'), 0, 10'054)})), "1/54/10000/0");
  EXPECT_EQ(shape(tx::plan_sweep_all(UtxoList{candidate(tid('a'), 0, 10'053)})),
            "InsufficientFunds: insufficient funds: need 10054 zats, spendable 10053 zats");
  // Three small outputs do not pay their own fee.
  EXPECT_EQ(shape(tx::plan_sweep_all(candidates(3, 5'000))),
            "InsufficientFunds: insufficient funds: need 15054 zats, spendable 15000 zats");

  UtxoList many = candidates(151, 10'000);
  many[7].value = 1;  // the smallest is left for the next sweep
  auto got = tx::plan_sweep_all(many);
  ASSERT_EQ(shape(got), "150/750000/750000/0");
  for (const auto& u : got->inputs) EXPECT_NE(u.value, 1u);
}

TEST(CheckTransparentPlan, TheFirstBrokenRuleIsReported) {
  // The base plan balances: 30,000 in equals a payment of 10,000, a fee of 10,000 and change of
  // 10,000.
  auto base = [] {
    tx::TransparentPlan p;
    p.inputs = {candidate(tid('a'), 0, 30'000)};
    p.payment = 10'000;
    p.fee = 10'000;
    p.change = 10'000;
    return p;
  };
  struct Row {
    const char* label;
    void (*edit)(tx::TransparentPlan&);
    std::string want;
  };
  const Row rows[] = {
      {"valid", [](tx::TransparentPlan&) {}, "ok"},
      {"no inputs", [](tx::TransparentPlan& p) { p.inputs.clear(); }, "Internal: internal error: bad input count"},
      {"151 inputs", [](tx::TransparentPlan& p) { p.inputs = candidates(151, 1); },
       "Internal: internal error: bad input count"},
      {"does not balance", [](tx::TransparentPlan& p) { p.change = 10'001; },
       "Internal: internal error: plan does not balance"},
      {"fee of 5,000 for one input",
       [](tx::TransparentPlan& p) {
         // The change grows by the 5,000 taken off the fee, so balance holds and only the fee rule
         // fails.
         p.fee = 5'000;
         p.change = 15'000;
       },
       "Internal: internal error: fee is not the ZIP-317 fee"},
      {"payment 53",
       [](tx::TransparentPlan& p) {
         // The change is raised to 19,947 so that the plan still balances and only the dust rule
         // fails.
         p.payment = 53;
         p.change = 19'947;
       },
       "AmountBelowDust: amount 53 zats is below the dust threshold of 54 zats"},
      {"change 53",
       [](tx::TransparentPlan& p) {
         p.payment = 19'947;
         p.change = 53;
       },
       "AmountBelowDust: amount 53 zats is below the dust threshold of 54 zats"},
      {"an input twice",
       [](tx::TransparentPlan& p) {
         // The same outpoint appears twice, and the two halves still sum to 30,000, so only the
         // duplicate rule fails.
         p.inputs = {candidate(tid('a'), 0, 15'000), candidate(tid('a'), 0, 15'000)};
       },
       "Internal: internal error: duplicate input"},
      // Added in 64 bits without a check this would balance: 2^64 - 1 +
      // 20,001 + 10,000 wraps to 30,000.
      {"values that wrap around",
       [](tx::TransparentPlan& p) {
         p.inputs = {candidate(tid('a'), 0, 29'999), candidate(tid('b'), 0, 1)};
         p.payment = UINT64_MAX;
         p.change = 20'001;
       },
       "Internal: internal error: plan does not balance"},
  };
  for (const auto& r : rows) {
    tx::TransparentPlan p = base();
    r.edit(p);
    auto checked = tx::checked_transparent_plan(p);
    EXPECT_EQ(outcome(checked), r.want) << r.label;
    if (checked) {
      // A plan that passes comes back unchanged.
      EXPECT_EQ(*checked, p);
    }
  }
}

}  // namespace
