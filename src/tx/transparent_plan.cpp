/*
 * Plans transparent payments and sweeps from spendable outputs, and checks a plan before it is
 * built. Both planners sort the candidates, keep at most kMaxTransparentInputs of them and return
 * through checked_transparent_plan. Every plan they return has therefore passed
 * check_transparent_plan: it balances, pays the fee for its counts, keeps payment and any change
 * at or above kDustThreshold, and spends no outpoint twice.
 */
#include "tx/transparent_plan.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tx {

namespace {

using util::WalletError;

// The candidates in planning order, at most `limit` of them.
std::vector<SpendableUtxo> sorted_candidates(std::span<const SpendableUtxo> candidates, size_t limit) {
  std::vector<SpendableUtxo> sorted = clone_utxo_list(candidates);
  sort_utxo_candidates(sorted);
  // Candidates past the limit are dropped after sorting, so the planners never see them;
  // plan_transparent_payment tells this case apart by comparing the unsorted count with the limit.
  if (sorted.size() > limit) sorted.resize(limit);
  return sorted;
}

util::Result<uint64_t> sum_values(std::span<const SpendableUtxo> utxos) {
  uint64_t sum = 0;
  for (const auto& u : utxos) sum = VE_TRYV(add_amounts(sum, u.value));
  return sum;
}

}  // namespace

// The fee depends only on the larger of the two counts; fee_for_actions can still fail, and every
// caller passes that failure on.
util::Result<uint64_t> transparent_fee(uint64_t inputs, uint64_t outputs) {
  return fee_for_actions(std::max(inputs, outputs));
}

util::Result<TransparentPlan> plan_transparent_payment(std::span<const SpendableUtxo> candidates, uint64_t amount) {
  if (amount < kDustThreshold) return util::fail(WalletError::amount_below_dust(amount, kDustThreshold));
  VE_TRY(check_money(amount));

  const std::vector<SpendableUtxo> sorted = sorted_candidates(candidates, kMaxTransparentInputs);
  const uint64_t available = VE_TRYV(sum_values(sorted));

  uint64_t taken = 0;
  // Inputs are taken as a growing prefix of the sorted list, so the first k that fits gives the
  // plan with the fewest inputs in that order.
  for (size_t k = 1; k <= sorted.size(); ++k) {
    taken = VE_TRYV(add_amounts(taken, sorted[k - 1].value));
    // The fee is the same with or without a change output: two outputs never
    // count more than the two grace actions.
    const uint64_t fee = VE_TRYV(transparent_fee(k, 1));
    const uint64_t exact = VE_TRYV(add_amounts(amount, fee));
    const uint64_t with_change = VE_TRYV(add_amounts(exact, kDustThreshold));
    // Accepts a surplus of zero (no change) or of at least kDustThreshold (change). A surplus in
    // between, for example 10 zats under a larger threshold, would leave dust change, so one more
    // input is tried.
    if (taken >= with_change || taken == exact) {
      TransparentPlan plan;
      plan.inputs.assign(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k));
      plan.payment = amount;
      plan.fee = fee;
      plan.change = taken - exact;
      return checked_transparent_plan(std::move(plan));
    }
  }

  const uint64_t fee = VE_TRYV(transparent_fee(sorted.size(), 1));
  const uint64_t need = VE_TRYV(add_amounts(amount, fee));
  // Reaching here with available above need means the full list left a surplus greater than zero
  // but below the dust threshold.
  if (available > need) {
    // Below need + 54, or the loop would have planned with change.
    return util::fail(WalletError::refused(
        "the change would be below the dust limit of " + std::to_string(kDustThreshold) +
        " zats and no other input can be added; pay " + std::to_string(available - need) +
        " zats more (no change) or at least " + std::to_string(need - available + kDustThreshold) + " zats less"));
  }
  // When every candidate fit under the limit, the shortfall is one of funds; otherwise dropped
  // candidates might have covered it, so the input limit is reported.
  if (candidates.size() <= kMaxTransparentInputs) return util::fail(WalletError::insufficient_funds(need, available));
  return util::fail(WalletError::too_many_inputs(kMaxTransparentInputs));
}

util::Result<TransparentPlan> plan_sweep_all(std::span<const SpendableUtxo> candidates) {
  if (candidates.empty()) {
    const uint64_t fee = VE_TRYV(transparent_fee(1, 1));
    // With no candidates, the error names what a single input would need: the one-input fee plus a
    // payment at the dust threshold.
    return util::fail(WalletError::insufficient_funds(fee + kDustThreshold, 0));
  }
  TransparentPlan plan;
  plan.inputs = sorted_candidates(candidates, kMaxTransparentInputs);
  const uint64_t sum = VE_TRYV(sum_values(plan.inputs));
  plan.fee = VE_TRYV(transparent_fee(plan.inputs.size(), 1));
  // A sweep has no change, so everything but the fee goes to the payment, which must itself reach
  // kDustThreshold.
  const uint64_t need = VE_TRYV(add_amounts(plan.fee, kDustThreshold));
  if (sum < need) return util::fail(WalletError::insufficient_funds(need, sum));
  plan.payment = sum - plan.fee;
  return checked_transparent_plan(std::move(plan));
}

util::Status check_transparent_plan(const TransparentPlan& plan) {
  if (plan.inputs.empty() || plan.inputs.size() > kMaxTransparentInputs)
    return util::fail(WalletError::internal("bad input count"));

  auto inputs = sum_values(plan.inputs);
  auto outputs = add_amounts(plan.payment, plan.change);
  auto spent = outputs ? add_amounts(*outputs, plan.fee) : outputs;
  // A sum that add_amounts refuses counts as not balancing, as does any difference between the
  // inputs and payment plus change plus fee.
  if (!inputs || !spent || *inputs != *spent) return util::fail(WalletError::internal("plan does not balance"));

  // Change adds a second output to the fee count.
  auto fee = transparent_fee(plan.inputs.size(), plan.change != 0 ? 2 : 1);
  if (!fee || *fee != plan.fee) return util::fail(WalletError::internal("fee is not the ZIP-317 fee"));

  if (plan.payment < kDustThreshold) return util::fail(WalletError::amount_below_dust(plan.payment, kDustThreshold));
  if (plan.change != 0 && plan.change < kDustThreshold)
    return util::fail(WalletError::amount_below_dust(plan.change, kDustThreshold));

  // The txid text is lower-cased so that one output written in two cases of
  // hex still counts as one.
  OutpointSet seen;
  for (const auto& u : plan.inputs) {
    if (!seen.insert(util::ascii_lower(outpoint_text(u))).second) return util::fail(WalletError::internal("duplicate input"));
  }
  return {};
}

util::Result<TransparentPlan> checked_transparent_plan(TransparentPlan plan) {
  VE_TRY(check_transparent_plan(plan));
  return plan;
}

}  // namespace tx
