// Payment plans: which inputs a payment spends, what it pays, the fee and
// the change; the counts the ZIP-317 fee is computed from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chainspec/network.hpp"
#include "tx/inputs.hpp"
#include "util/error.hpp"
#include "wallet/recipient.hpp"

namespace tx {

// A note a plan spends: its nullifier text as stored, and its value.
struct PlannedSpend {
  std::string nullifier;
  uint64_t value = 0;
  bool operator==(const PlannedSpend&) const = default;
};

// One shielded payment (also a shield, a move, a sweep into a shielded
// address). Change is always shielded: `change_orchard` names its pool.
struct Plan {
  // The first recipient (its amount is `amount`); absent in shield and move
  // plans, which pay the wallet itself.
  std::optional<wallet::Recipient> recipient;
  std::vector<SpendableUtxo> inputs;
  std::vector<PlannedSpend> sapling_spends;
  std::vector<PlannedSpend> orchard_spends;
  // The second and later recipients, each with its amount.
  std::vector<wallet::Recipient> other_recipients;
  // The first recipient's amount; without one, what the wallet pays itself.
  uint64_t amount = 0;
  uint64_t change = 0;  // 0: no change output
  uint64_t fee = 0;
  bool change_orchard = false;
  bool operator==(const Plan&) const = default;
};

// What the ZIP-317 fee is computed from.
struct PlanCounts {
  uint64_t transparent_inputs = 0;
  uint64_t transparent_outputs = 0;
  uint64_t sapling_spends = 0;
  uint64_t sapling_outputs = 0;
  uint64_t orchard_spends = 0;
  uint64_t orchard_outputs = 0;
  // The serialized size of the transparent outputs (34 bytes for P2PKH, 32
  // for P2SH); ZIP-317 counts outputs by size.
  uint64_t transparent_output_bytes = 0;
  bool operator==(const PlanCounts&) const = default;
};

// A transparent-only payment: inputs, the payment, the fee and the change
// to the wallet's next internal address.
struct TransparentPlan {
  std::vector<SpendableUtxo> inputs;
  uint64_t payment = 0;
  uint64_t fee = 0;
  uint64_t change = 0;
  uint64_t dust = 0;
  bool operator==(const TransparentPlan&) const = default;
};

// ZIP-317 with its standard constants.
inline constexpr uint64_t kMarginalFee = 5'000;
inline constexpr uint64_t kGraceActions = 2;
inline constexpr uint64_t kP2pkhOutputBytes = 34;
inline constexpr uint64_t kP2shOutputBytes = 32;
// No payment plan may pay a larger fee.
inline constexpr uint64_t kFeeCap = 1'000'000;
// Smaller amounts are refused as recipients' amounts.
inline constexpr uint64_t kDustThreshold = 54;

// 5,000 zats for each logical action, at least for the two grace actions
// (Internal "fee: {}" when it does not fit in 64 bits).
util::Result<uint64_t> fee_for_actions(uint64_t logical_actions);

// The ZIP-317 conventional fee of a transaction with these parts, built for
// `target` (Internal "fee: {}" for height 0 or an overflow). Transparent
// outputs count by size: `transparent_output_bytes`, or 34 bytes each when
// it is 0.
util::Result<uint64_t> zip317_fee(chainspec::Network network, uint32_t target, const PlanCounts& counts);

// The first recipient with `amount` (when present), then the others.
std::vector<wallet::Recipient> plan_outputs(const Plan& plan);
// The counts of a plan: its recipients by kind (transparent ones with their
// output sizes) and the wallet's own output in its change pool.
PlanCounts plan_counts(chainspec::Network network, const Plan& plan);
// The serialized size of an output paying a transparent address text (P2SH
// 32 bytes, anything else 34).
uint64_t transparent_output_bytes(chainspec::Network network, std::string_view address);

// Refused: the inputs run out with a remainder that pays the fee without a
// change output but not the fee with one.
util::WalletError change_not_payable_error(uint64_t more, uint64_t less);

// Amounts from outside are refused above MAX_MONEY (InvalidAmount naming
// the amount); no transaction can carry more.
util::Status check_money(uint64_t amount);
// a + b, or Internal "overflow" when the sum does not fit in 64 bits.
util::Result<uint64_t> add_amounts(uint64_t a, uint64_t b);

}  // namespace tx
