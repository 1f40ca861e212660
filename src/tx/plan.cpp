/*
 * Computes ZIP-317 fees from counts of a plan's parts, plus amount helpers the planners share.
 * plan_counts turns a Plan into PlanCounts and adds the wallet's own output in its change pool.
 * zip317_fee turns those counts into logical actions, and fee_for_actions prices them. An overflow
 * at any step fails as Internal instead of wrapping.
 */
#include "tx/plan.hpp"

#include <algorithm>

#include "address/address.hpp"
#include "chainspec/amount.hpp"

namespace tx {

util::Result<uint64_t> fee_for_actions(uint64_t logical_actions) {
  uint64_t fee = 0;
  // The fee is 5,000 per action with a floor of two actions: 1 action costs 10,000 and 3 cost
  // 15,000.
  if (__builtin_mul_overflow(kMarginalFee, std::max(kGraceActions, logical_actions), &fee))
    return util::fail(util::WalletError::internal("fee: the fee does not fit in 64 bits"));
  return fee;
}

util::Result<uint64_t> zip317_fee(chainspec::Network, uint32_t target, const PlanCounts& c) {
  // Height 0 is the Sprout branch, which has no Orchard bundle version.
  if (target == 0) return util::fail(util::WalletError::internal("fee: no Orchard bundle version for this branch"));
  // A pool in use is padded. Sapling outputs count as at least two. Orchard actions count as the
  // larger of spends and outputs, and at least two.
  const uint64_t sapling_outputs =
      (c.sapling_spends > 0 || c.sapling_outputs > 0) ? std::max<uint64_t>(c.sapling_outputs, 2) : 0;
  const uint64_t orchard_actions = (c.orchard_spends > 0 || c.orchard_outputs > 0)
                                       ? std::max({c.orchard_spends, c.orchard_outputs, uint64_t{2}})
                                       : 0;
  uint64_t out_bytes = c.transparent_output_bytes;
  // A nonzero byte total is used as given; only when it is 0 are the outputs counted at 34 bytes
  // each.
  bool overflow = out_bytes == 0 && __builtin_mul_overflow(c.transparent_outputs, kP2pkhOutputBytes, &out_bytes);
  // Every input counts as a standard 150-byte input; outputs by their size,
  // in standard 34-byte units rounded up.
  const uint64_t out_units = out_bytes / kP2pkhOutputBytes + (out_bytes % kP2pkhOutputBytes != 0 ? 1 : 0);
  const uint64_t transparent = std::max(c.transparent_inputs, out_units);
  uint64_t logical = 0;
  // Trace: one transparent input, a Sapling recipient and Sapling change give 2 Sapling outputs, 0
  // Orchard actions and transparent max(1, 0) = 1. That makes 3 logical actions and a fee of
  // 15,000 zats.
  overflow = overflow || __builtin_add_overflow(orchard_actions, std::max(c.sapling_spends, sapling_outputs), &logical);
  overflow = overflow || __builtin_add_overflow(logical, transparent, &logical);
  if (overflow) return util::fail(util::WalletError::internal("fee: the fee does not fit in 64 bits"));
  return fee_for_actions(logical);
}

std::vector<wallet::Recipient> plan_outputs(const Plan& plan) {
  std::vector<wallet::Recipient> out;
  out.reserve(plan.other_recipients.size() + 1);
  if (plan.recipient) {
    out.push_back(*plan.recipient);
    // The first recipient is paid plan.amount, whatever amount the stored recipient holds.
    out.back().amount = plan.amount;
  }
  out.insert(out.end(), plan.other_recipients.begin(), plan.other_recipients.end());
  return out;
}

uint64_t transparent_output_bytes(chainspec::Network network, std::string_view address) {
  auto t = address::decode_transparent(network, address);
  // An address that does not decode counts as 34 bytes, the same as P2PKH.
  return t && t->kind == address::TransparentAddr::Kind::P2sh ? kP2shOutputBytes : kP2pkhOutputBytes;
}

PlanCounts plan_counts(chainspec::Network network, const Plan& plan) {
  PlanCounts c;
  c.transparent_inputs = plan.inputs.size();
  c.sapling_spends = plan.sapling_spends.size();
  c.orchard_spends = plan.orchard_spends.size();
  auto count = [&](const wallet::Recipient& r) {
    switch (r.kind) {
      case wallet::RecipientKind::Transparent:
        ++c.transparent_outputs;
        c.transparent_output_bytes += transparent_output_bytes(network, r.address);
        break;
      case wallet::RecipientKind::Sapling: ++c.sapling_outputs; break;
      case wallet::RecipientKind::Orchard: ++c.orchard_outputs; break;
    }
  };
  if (plan.recipient) count(*plan.recipient);
  for (const auto& r : plan.other_recipients) count(r);
  // The wallet's own output is counted when there is change, or when a plan with no recipient pays
  // itself a nonzero amount.
  const bool own_output = plan.change != 0 || (!plan.recipient && plan.amount != 0);
  if (own_output) ++(plan.change_orchard ? c.orchard_outputs : c.sapling_outputs);
  return c;
}

util::WalletError change_not_payable_error(uint64_t more, uint64_t less) {
  // Both figures are inserted as given, so the message offers both ways out: pay more with no
  // change, or pay less.
  return util::WalletError::refused(
      "the remainder does not pay the fee of a change output and no other input can be added; pay " +
      std::to_string(more) + " zats more (no change) or at least " + std::to_string(less) + " zats less");
}

util::Status check_money(uint64_t amount) {
  if (amount > chainspec::MAX_MONEY)
    return util::fail(util::WalletError::invalid_amount(std::to_string(amount) + " zats is more than the " +
                                                        std::to_string(chainspec::MAX_MONEY) +
                                                        " zats that can exist"));
  return {};
}

util::Result<uint64_t> add_amounts(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  // Only 64-bit wrapping is checked here; the sum is not compared with MAX_MONEY.
  if (__builtin_add_overflow(a, b, &sum)) return util::fail(util::WalletError::internal("overflow"));
  return sum;
}

}  // namespace tx
