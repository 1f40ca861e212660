// Previews: a plan stored under a fresh random id until it is confirmed,
// with the expiry height its pools allow and the wallet's change receivers.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "address/address.hpp"
#include "chainspec/network.hpp"
#include "transparent/keys.hpp"
#include "tx/transparent_plan.hpp"
#include "util/hex.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

namespace {

using util::WalletError;

std::string fresh_preview_id() {
  // 16 random bytes from libsodium, hex-encoded into a 32-character id.
  std::array<uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return util::to_hex(bytes);
}

util::Result<uint64_t> add_spends(uint64_t sum, const std::vector<tx::PlannedSpend>& spends) {
  for (const auto& s : spends) sum = VE_TRYV(tx::add_amounts(sum, s.value));
  return sum;
}

}  // namespace

std::string Wallet::own_receiver_text(bool orchard) const {
  const chainspec::Network net = network();
  if (orchard) {
    // An internal Orchard receiver is encoded as a unified address, or as hex if encoding fails. A
    // missing receiver gives an empty string, and so does a missing Sapling receiver below.
    const auto receiver = keys_.orchard_internal_address();
    if (!receiver) return {};
    auto text = address::encode_unified(net, *receiver, std::nullopt);
    return text ? std::move(*text) : util::to_hex(*receiver);
  }
  const auto receiver = keys_.sapling_internal_address();
  return receiver ? address::encode_sapling(net, *receiver) : std::string();
}

util::Result<uint32_t> Wallet::check_preview_pools(uint32_t target, const tx::Plan& plan) const {
  const chainspec::Network net = network();
  const auto outputs = tx::plan_outputs(plan);
  const bool transparent = std::any_of(outputs.begin(), outputs.end(),
                                       [](const Recipient& r) { return r.kind == RecipientKind::Transparent; });
  // Any transparent output, whether recipient or change, is refused for a shielded-only wallet. So
  // is a target height for which chainspec gives no maximum expiry.
  if (transparent && shielded_only_) return util::fail(transparent_recipient_error("this payment"));
  const auto max_expiry = chainspec::max_expiry_height(net, target, transparent);
  if (!max_expiry) return util::fail(transparent_recipient_error("this payment"));
  uint32_t expiry = *max_expiry;

  const tx::PlanCounts counts = tx::plan_counts(net, plan);
  // Plans touching no Sapling note keep the full expiry. So do all plans when no NU2 is scheduled.
  if (counts.sapling_spends == 0 && counts.sapling_outputs == 0) return expiry;
  const auto nu2 = chainspec::scheduled_nu2_height(net);
  if (!nu2) return expiry;
  if (target >= *nu2)
    return util::fail(WalletError::orchard_only("this payment spends or creates a Sapling note, and Tovalin " +
                                                std::string(chainspec::network_name(net)) + " is Orchard only" +
                                                nu2_suffix() + "; preview it again"));
  // A Sapling transaction must expire before Sapling ends.
  return std::min(expiry, *nu2 - 1);
}

util::Result<Preview> Wallet::make_preview(std::string_view destination, std::string_view kind, tx::Plan plan,
                                           bool sweep) {
  if (watch_only()) return util::fail(watch_only_refusal("sending needs a spending key"));
  const uint32_t target = next_height();

  Preview p;
  p.id = fresh_preview_id();
  p.to = std::string(destination);
  p.kind = std::string(kind);
  p.pool = plan.change_orchard ? "orchard" : "sapling";
  // A memo is shown only for a shielded primary recipient.
  if (plan.recipient && plan.recipient->kind != RecipientKind::Transparent && plan.recipient->memo)
    p.memo = memo_text(*plan.recipient->memo);
  if (plan.change != 0) p.change_to = own_receiver_text(plan.change_orchard);

  // The preview amount is the first recipient's plan.amount plus every other recipient's amount.
  // Inputs total transparent values plus both note pools.
  uint64_t amount = plan.amount;
  for (const auto& r : plan.other_recipients) amount = VE_TRYV(tx::add_amounts(amount, r.amount));
  uint64_t inputs = 0;
  for (const auto& u : plan.inputs) inputs = VE_TRYV(tx::add_amounts(inputs, u.value));
  inputs = VE_TRYV(add_spends(inputs, plan.sapling_spends));
  inputs = VE_TRYV(add_spends(inputs, plan.orchard_spends));
  p.amount = amount;
  p.fee = plan.fee;
  p.change = plan.change;
  p.input_total = inputs;
  p.dust = 0;
  p.transparent_inputs = static_cast<uint32_t>(plan.inputs.size());
  p.shielded_spends = static_cast<uint32_t>(plan.sapling_spends.size() + plan.orchard_spends.size());
  p.orchard_spends = static_cast<uint32_t>(plan.orchard_spends.size());
  p.sweep = sweep;
  // The pool check runs last. If it fails, nothing is stored and the preview is refused.
  p.expiry_height = VE_TRYV(check_preview_pools(target, plan));

  // The entry is stored with the plan, the preview, the current time and the target height.
  insert_preview(PreviewEntry{std::move(plan), p, util::unix_now(), target});
  return p;
}

util::Result<Preview> Wallet::preview_transparent_plan(std::string_view destination,
                                                       const address::TransparentAddr& to, tx::TransparentPlan plan,
                                                       bool sweep) {
  if (watch_only()) return util::fail(watch_only_refusal("sending needs a spending key"));
  VE_TRY(tx::check_transparent_plan(plan));
  const chainspec::Network net = network();
  const uint32_t target = next_height();
  // Transparent plans are allowed only before NU1 and for a wallet that is not shielded-only.
  if (shielded_only_ || chainspec::nu1_active_at(net, target))
    return util::fail(transparent_recipient_error(destination));
  const auto expiry = chainspec::max_expiry_height(net, target, true);
  if (!expiry) return util::fail(transparent_recipient_error("this payment"));

  TransparentPreviewPlan entry_plan;
  entry_plan.to = to;
  entry_plan.has_change = plan.change != 0;
  Preview p;
  if (entry_plan.has_change) {
    // The address next_internal will give; confirming derives it again and
    // advances the counter.
    entry_plan.change_index = data_.next_internal;
    const keys::Seed seed = VE_TRYV(this->seed());
    const transparent::SecretKey secret =
        VE_TRYV(transparent::derive_secret(net, seed, transparent::kInternalChain, entry_plan.change_index));
    p.change_to = transparent::address_of_secret(net, secret);
  }

  uint64_t inputs = 0;
  for (const auto& u : plan.inputs) inputs = VE_TRYV(tx::add_amounts(inputs, u.value));
  p.id = fresh_preview_id();
  p.to = std::string(destination);
  p.kind = "transparent";
  p.amount = plan.payment;
  p.fee = plan.fee;
  p.change = plan.change;
  p.dust = plan.dust;
  p.input_total = inputs;
  p.transparent_inputs = static_cast<uint32_t>(plan.inputs.size());
  p.expiry_height = *expiry;
  p.sweep = sweep;

  entry_plan.plan = std::move(plan);
  insert_preview(PreviewEntry{std::move(entry_plan), p, util::unix_now(), target});
  return p;
}

std::optional<PreviewEntry> Wallet::take_preview(std::string_view id) {
  // Found entries are removed, so each preview can be taken at most once.
  auto it = previews_.find(std::string(id));
  if (it == previews_.end()) return std::nullopt;
  PreviewEntry entry = std::move(it->second);
  previews_.erase(it);
  return entry;
}

void Wallet::insert_preview(PreviewEntry entry) {
  std::string id = entry.preview.id;
  // An entry whose id is already present is replaced.
  previews_.insert_or_assign(std::move(id), std::move(entry));
}

}  // namespace wallet
