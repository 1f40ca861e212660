// The ZIP-317 fee of a plan's counts, and the counts of a plan.
#include <gtest/gtest.h>

#include <limits>

#include "payments/fixture.hpp"
#include "tx/plan.hpp"

namespace {

using namespace paytest;

// Each row's expected fee is 5,000 zats per logical action, with a floor of two actions.
// Transparent traffic counts as the larger of inputs and outputs, and each shielded pool as the
// larger of its spends and outputs. For example, three inputs and two Sapling outputs give max(3,
// 0) + max(0, 2) = 5 actions, or 25,000 zats. The Sapling-note-to-Orchard row expects 20,000,
// which fits only with Sapling outputs padded to two: 2 + 2 Orchard = 4 actions.
TEST(Zip317Fee, LogicalActionsOfEveryPool) {
  struct Row {
    const char* label;
    tx::PlanCounts counts;
    uint64_t fee;
  };
  const Row rows[] = {
      {"nothing: the two grace actions", {}, 10'000},
      {"sapling note to sapling with sapling change", {.sapling_spends = 1, .sapling_outputs = 2}, 10'000},
      {"three inputs to sapling with change", {.transparent_inputs = 3, .sapling_outputs = 2}, 25'000},
      {"orchard note paying orchard exactly", {.orchard_spends = 1, .orchard_outputs = 1}, 10'000},
      {"sapling note to orchard with orchard change: sapling outputs padded", {.sapling_spends = 1,
                                                                              .orchard_outputs = 2}, 20'000},
      {"orchard spends above outputs", {.orchard_spends = 5, .orchard_outputs = 1}, 25'000},
      {"sapling outputs above spends", {.sapling_spends = 1, .sapling_outputs = 7}, 35'000},
      {"198 inputs into one shielded output: 200 actions", {.transparent_inputs = 198, .sapling_outputs = 1},
       1'000'000},
      {"199 inputs: above the cap", {.transparent_inputs = 199, .sapling_outputs = 1}, 1'005'000},
      {"transparent outputs above inputs", {.transparent_inputs = 1, .transparent_outputs = 5}, 25'000},
      // 17 P2SH outputs are 544 bytes: 16 standard outputs, not 17.
      {"outputs count by size", {.transparent_inputs = 1, .transparent_outputs = 17,
                                 .transparent_output_bytes = 17 * 32}, 80'000},
      {"one byte over a standard output rounds up", {.transparent_outputs = 3, .transparent_output_bytes = 35 * 3},
       20'000},
  };
  // Every row uses Testnet at height 100. The 199-input row gives 199 + 2 padded outputs = 201
  // actions, 1,005,000 zats, so zip317_fee itself applies no cap. Output bytes count in 34-byte
  // units rounded up: 544 bytes is exactly 16 outputs, and 105 bytes becomes 4.
  for (const auto& r : rows) {
    auto fee = tx::zip317_fee(Network::Testnet, 100, r.counts);
    // ASSERT ends the test on a failed row so that *fee is never read from an error.
    ASSERT_TRUE(fee) << r.label << ": " << fee.error().message();
    EXPECT_EQ(*fee, r.fee) << r.label;
  }
}

TEST(Zip317Fee, HeightZeroAndOverflowAreInternalErrors) {
  // On Regtest, height 0 finds no Orchard bundle version for its branch and comes back as an
  // internal error, while height 1 succeeds.
  EXPECT_EQ(outcome(tx::zip317_fee(Network::Regtest, 0, {.sapling_spends = 1})),
            "Internal: internal error: fee: no Orchard bundle version for this branch");
  EXPECT_TRUE(tx::zip317_fee(Network::Regtest, 1, {.sapling_spends = 1}));
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  // Each count is chosen so that scaling it by the per-action fee or per-output size, or adding it
  // to another count, passes 2^64. The result must be an Internal error with a "fee: " text rather
  // than a wrapped figure.
  for (const tx::PlanCounts& c : {tx::PlanCounts{.transparent_inputs = huge / 5'000 + 1},
                                  tx::PlanCounts{.transparent_outputs = huge / 30},
                                  tx::PlanCounts{.transparent_inputs = huge, .orchard_spends = huge}}) {
    auto fee = tx::zip317_fee(Network::Testnet, 100, c);
    ASSERT_FALSE(fee);
    EXPECT_EQ(fee.error().kind, util::ErrorKind::Internal);
    EXPECT_TRUE(fee.error().text.starts_with("fee: ")) << fee.error().text;
  }
}

// Counts come from the plan's recipients by kind, from its candidate inputs and Sapling spends,
// and from the change in the pool that change_orchard selects.
TEST(PlanCounts, RecipientsByKindWithTransparentSizesAndTheOwnOutputInItsPool) {
  const auto net = Network::Testnet;
  const std::string p2pkh = transparent::p2pkh_address(net, hash_of(1));
  const std::string p2sh = transparent::p2sh_address(net, hash_of(2));
  tx::Plan plan;
  plan.recipient = to(RecipientKind::Transparent, p2sh, 0);
  plan.amount = 1'000;
  plan.other_recipients = {to(RecipientKind::Transparent, p2pkh, 500), to(RecipientKind::Sapling, "s", 600),
                           to(RecipientKind::Orchard, "o", 700)};
  plan.inputs = candidates(3, 10'000);
  plan.sapling_spends = {{"n1", 5}};
  plan.change = 9;
  plan.change_orchard = true;
  // The P2SH recipient is 32 bytes and the P2PKH one 34, so 66 bytes over 2 outputs. The Sapling
  // recipient makes 1 Sapling output, and the Orchard recipient plus Orchard change make 2 Orchard
  // outputs.
  EXPECT_EQ(tx::plan_counts(net, plan), (tx::PlanCounts{.transparent_inputs = 3, .transparent_outputs = 2,
                                                        .sapling_spends = 1, .sapling_outputs = 1,
                                                        .orchard_spends = 0, .orchard_outputs = 2,
                                                        .transparent_output_bytes = 32 + 34}));

  // Without a recipient the own payment is the output; with nothing to pay
  // there is none.
  tx::Plan shield;
  shield.inputs = candidates(3, 10'000);
  shield.amount = 5'000;
  // Without a recipient and with change_orchard unset, the plan's own payment is counted as a
  // Sapling output.
  EXPECT_EQ(tx::plan_counts(net, shield).sapling_outputs, 1u);
  shield.amount = 0;
  EXPECT_EQ(tx::plan_counts(net, shield).sapling_outputs, 0u);

  // The outputs list the main recipient first, then other_recipients in order, and no change: 1 +
  // 3 = 4 entries.
  const auto outputs = tx::plan_outputs(plan);
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_EQ(outputs[0].address, p2sh);
  EXPECT_EQ(outputs[0].amount, 1'000u);
  EXPECT_EQ(outputs[3].amount, 700u);
}

}  // namespace
