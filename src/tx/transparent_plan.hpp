// Transparent-only payments: planned over the wallet's spendable transparent
// outputs (largest first, at most 150 inputs), and the rules every such plan
// must meet before it is previewed or built.
#pragma once

#include <cstdint>
#include <span>

#include "tx/inputs.hpp"
#include "tx/plan.hpp"
#include "util/error.hpp"

namespace tx {

// A transparent transaction never spends more inputs than this.
inline constexpr uint64_t kMaxTransparentInputs = 150;

// The fee of a transparent-only transaction: 5,000 zats for each of
// max(2, inputs, outputs).
util::Result<uint64_t> transparent_fee(uint64_t inputs, uint64_t outputs);

// Pays `amount` from the fewest largest outputs, with change back to the
// wallet of at least 54 zats or none at all. Refusals: AmountBelowDust,
// InvalidAmount (above MAX_MONEY), Refused (a change below the dust limit
// could not be avoided), InsufficientFunds, TooManyInputs (150).
util::Result<TransparentPlan> plan_transparent_payment(std::span<const SpendableUtxo> candidates, uint64_t amount);

// Spends the 150 largest outputs whole to one payment, without change.
util::Result<TransparentPlan> plan_sweep_all(std::span<const SpendableUtxo> candidates);

// The first rule the plan breaks: input count 1 to 150, inputs = payment +
// change + fee, the ZIP-317 fee, no dust payment or change, no input twice.
util::Status check_transparent_plan(const TransparentPlan& plan);
// The plan itself when it passes check_transparent_plan.
util::Result<TransparentPlan> checked_transparent_plan(TransparentPlan plan);

}  // namespace tx
