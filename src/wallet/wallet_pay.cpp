// The spending operations: send, withdrawal, sweep, shield and move. Each
// checks what it can before talking to the node, syncs while the auto-sync
// switch is on, refuses stale chain data, plans, and stores a preview.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "address/address.hpp"
#include "address/refusals.hpp"
#include "chainspec/network.hpp"
#include "tx/transparent_plan.hpp"
#include "util/text.hpp"
#include "wallet/spendable.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

namespace {

using util::WalletError;

// Sweeps, shields and moves spend at most this many candidates.
constexpr size_t kMaxSweepInputs = 150;
// A withdrawal pays at most this many recipients.
constexpr size_t kMaxWithdrawalPayments = 50;

// Adds the values one at a time with tx::add_amounts, starting from 0, so an empty list totals 0.
util::Result<uint64_t> utxo_total(const std::vector<tx::SpendableUtxo>& utxos) {
  uint64_t sum = 0;
  for (const auto& u : utxos) sum = VE_TRYV(tx::add_amounts(sum, u.value));
  return sum;
}

// The fee of a plan that spends everything it takes into one output, and
// whether the total pays it and leaves at least the dust threshold.
util::Result<uint64_t> whole_spend_fee(chainspec::Network net, uint32_t target, const tx::PlanCounts& counts,
                                       uint64_t total) {
  // The fee is computed for the given counts at the target height. The total must then cover the
  // fee plus tx::kDustThreshold, so the single output left after the fee is never below dust. The
  // shortfall check comes before the fee-cap check, so a low balance is reported as insufficient
  // funds even when the fee also exceeds tx::kFeeCap.
  const uint64_t fee = VE_TRYV(tx::zip317_fee(net, target, counts));
  const uint64_t need = VE_TRYV(tx::add_amounts(fee, tx::kDustThreshold));
  if (total < need) return util::fail(WalletError::insufficient_funds(need, total));
  if (fee > tx::kFeeCap) return util::fail(WalletError::fee_cap_exceeded(fee, tx::kFeeCap));
  return fee;
}

// A Sapling address, or a unified address with a shielded receiver.
bool shielded_destination(chainspec::Network net, std::string_view text) {
  // Sapling decoding is tried first. A unified address counts only if decoding succeeds at both
  // levels and it carries an Orchard or Sapling receiver. Anything else, including a transparent
  // address, returns false and is handled by the transparent paths.
  if (address::decode_sapling(net, text)) return true;
  auto unified = address::decode_unified(net, text);
  return unified && *unified && ((*unified)->orchard || (*unified)->sapling);
}

}  // namespace

// A fork refusal, when there is one, replaces the sync error itself. Otherwise the sync error is
// reported as a payment failure.
util::WalletError Wallet::payment_sync_error(util::WalletError e) const {
  // A deeper reorganisation refuses the payment with what settles it.
  if (auto refused = fork_refusal()) return std::move(*refused);
  return util::as_payment_failure(std::move(e));
}

util::Status Wallet::sync_if_auto() {
  // With auto-sync off, the chain data is used as it stands, and check_fresh alone decides whether
  // it is recent enough.
  if (!auto_sync_) return {};
  if (auto synced = sync_unreported(); !synced) return util::fail(payment_sync_error(std::move(synced).error()));
  return {};
}

// The recipient and memo are checked before any sync. An invalid payee is therefore refused
// without contacting the node. Resolution waits until after the sync and freshness checks.
util::Result<Preview> Wallet::send(std::string_view payee, uint64_t amount, std::optional<std::string_view> memo) {
  if (watch_only()) return util::fail(watch_only_refusal("sending needs a spending key"));
  Recipient checked = VE_TRYV(check_recipient(payee, memo));
  VE_TRY(sync_if_auto());
  VE_TRY(check_fresh());
  Recipient recipient = VE_TRYV(resolve_recipient(std::move(checked)));
  // Only transparent candidates are funded here. Shielded notes are spent by send_from_shielded
  // instead.
  const std::vector<tx::SpendableUtxo> utxos = spendable_utxos();

  // A shielded recipient goes through the general planner with empty note lists, so the payment is
  // funded from transparent outputs only.
  if (recipient.kind != RecipientKind::Transparent) {
    tx::Plan plan = VE_TRYV(plan_send(utxos, {}, {}, std::move(recipient), amount));
    return make_preview(payee, "transparent", std::move(plan), false);
  }
  // The address is decoded again because the transparent planner and preview need a
  // TransparentAddr, not a Recipient.
  const address::TransparentAddr to = VE_TRYV(address::decode_transparent(network(), recipient.address));
  tx::TransparentPlan plan = VE_TRYV(tx::plan_transparent_payment(utxos, amount));
  return preview_transparent_plan(payee, to, std::move(plan), false);
}

util::Result<Preview> Wallet::send_from_shielded(std::string_view payee, uint64_t amount,
                                                 std::optional<std::string_view> memo) {
  if (watch_only()) return util::fail(watch_only_refusal("sending needs a spending key"));
  Recipient checked = VE_TRYV(check_recipient(payee, memo));
  VE_TRY(sync_if_auto());
  VE_TRY(check_fresh());
  Recipient recipient = VE_TRYV(resolve_recipient(std::move(checked)));
  const auto sapling = sapling_notes_if_allowed();
  const auto orchard = orchard_notes_if_active();
  // No transparent outputs are passed, so the plan spends Sapling and Orchard notes only, as far
  // as the two helpers allow.
  tx::Plan plan = VE_TRYV(plan_send({}, sapling, orchard, std::move(recipient), amount));
  return make_preview(payee, "shielded", std::move(plan), false);
}

util::Result<Preview> Wallet::prepare_withdrawal(std::span<const records::Payment> payments) {
  // Every recipient is validated before the node is contacted. Any single bad payment refuses the
  // whole withdrawal.
  if (watch_only()) return util::fail(watch_only_refusal("sending needs a spending key"));
  if (payments.empty()) return util::fail(WalletError::invalid_amount("no payments"));
  if (payments.size() > kMaxWithdrawalPayments)
    return util::fail(
        WalletError::invalid_amount("more than " + std::to_string(kMaxWithdrawalPayments) + " recipients"));

  std::vector<Recipient> recipients;
  recipients.reserve(payments.size());
  // The set holds views into payments, which outlive it. Duplicates are detected by comparing the
  // address text exactly as given.
  std::unordered_set<std::string_view> seen;
  for (const auto& p : payments) {
    if (!seen.insert(p.to).second) return util::fail(WalletError::invalid_address(util::quote_outside(p.to) + " appears twice"));
    const std::optional<std::string_view> memo =
        p.memo ? std::optional<std::string_view>(*p.memo) : std::optional<std::string_view>();
    Recipient r = VE_TRYV(check_recipient(p.to, memo));
    // The amount is attached after check_recipient, which receives only the address and memo.
    r.amount = p.amount;
    recipients.push_back(std::move(r));
  }

  VE_TRY(sync_if_auto());
  VE_TRY(check_fresh());
  // Each recipient is resolved in place after the freshness check. The first failure ends the
  // withdrawal.
  for (auto& r : recipients) r = VE_TRYV(resolve_recipient(std::move(r)));

  const auto sapling = sapling_notes_if_allowed();
  const auto orchard = orchard_notes_if_active();
  tx::Plan plan = VE_TRYV(plan_payment({}, sapling, orchard, std::move(recipients)));
  // The preview is labelled with the first payment's address. The full list is attached
  // afterwards.
  Preview preview = VE_TRYV(make_preview(payments.front().to, "shielded", std::move(plan), false));

  preview.payments.assign(payments.begin(), payments.end());
  // make_preview has already stored its own copy of the preview under preview.id. The stored copy
  // receives the payment list as well, so that copy and the returned one match.
  if (auto it = previews_.find(preview.id); it != previews_.end()) it->second.preview.payments = preview.payments;
  return preview;
}

util::Result<Preview> Wallet::sweep(std::string_view destination) {
  if (watch_only()) return util::fail(watch_only_refusal("sweeping needs a spending key"));
  // A shielded destination is swept by sweep_to_shielded from every transparent candidate.
  if (shielded_destination(network(), destination)) return sweep_to_shielded(std::nullopt, destination);

  const address::TransparentAddr to = VE_TRYV(address::decode_transparent(network(), destination));
  // A transparent destination is refused here, before any sync, whenever the next block allows
  // Orchard.
  if (orchard_allowed_next()) return util::fail(transparent_recipient_error(destination));
  VE_TRY(sync_if_auto());
  VE_TRY(check_fresh());
  tx::TransparentPlan plan = VE_TRYV(tx::plan_sweep_all(spendable_utxos()));
  return preview_transparent_plan(destination, to, std::move(plan), true);
}

util::Result<Preview> Wallet::sweep_address(std::string_view source_text, std::string_view destination) {
  if (watch_only()) return util::fail(watch_only_refusal("sweeping needs a spending key"));
  // The source is trimmed before lookup and must be one of the wallet's transparent key addresses.
  const std::string source(util::trim_unicode(source_text));
  if (!transparent_keys_.contains(source))
    return util::fail(WalletError::invalid_address(util::quote_outside(source) + " is not an address of this wallet"));
  if (shielded_destination(network(), destination)) return sweep_to_shielded(source, destination);

  const address::TransparentAddr to = VE_TRYV(address::decode_transparent(network(), destination));
  if (orchard_allowed_next()) return util::fail(transparent_recipient_error(destination));
  VE_TRY(sync_if_auto());
  VE_TRY(check_fresh());
  std::vector<tx::SpendableUtxo> utxos = spendable_utxos();
  // Only outputs held at exactly the source address stay in the sweep.
  std::erase_if(utxos, [&](const tx::SpendableUtxo& u) { return u.address != source; });
  tx::TransparentPlan plan = VE_TRYV(tx::plan_sweep_all(utxos));
  return preview_transparent_plan(destination, to, std::move(plan), true);
}

util::Result<Preview> Wallet::sweep_to_shielded(std::optional<std::string_view> source,
                                                std::string_view destination) {
  if (watch_only()) return util::fail(watch_only_refusal("sweeping needs a spending key"));
  // The destination is checked before syncing, as in send. No memo is allowed.
  Recipient checked = VE_TRYV(check_recipient(destination, std::nullopt));
  VE_TRY(sync_if_auto());
  VE_TRY(check_fresh());
  Recipient recipient = VE_TRYV(resolve_recipient(std::move(checked)));

  std::vector<tx::SpendableUtxo> utxos = spendable_utxos();
  if (source) {
    // Trimming again keeps a source arriving here untrimmed consistent with sweep_address.
    const std::string_view wanted = util::trim_unicode(*source);
    std::erase_if(utxos, [&](const tx::SpendableUtxo& u) { return u.address != wanted; });
  }
  // Candidates are sorted before the cap, so the sort order decides which ones survive past
  // kMaxSweepInputs.
  tx::sort_utxo_candidates(utxos);
  if (utxos.size() > kMaxSweepInputs) utxos.resize(kMaxSweepInputs);
  // An empty candidate list is reported as needing 1 with 0 available.
  if (utxos.empty()) return util::fail(WalletError::insufficient_funds(1, 0));

  const chainspec::Network net = network();
  const uint32_t target = next_height();
  const uint64_t total = VE_TRYV(utxo_total(utxos));
  tx::Plan plan;
  // Change pool follows the recipient kind: Orchard for an Orchard recipient, otherwise Sapling.
  plan.change_orchard = recipient.kind == RecipientKind::Orchard;
  plan.recipient = std::move(recipient);
  plan.inputs = std::move(utxos);
  // The counts are taken from the plan before amount and fee are set. They depend on the inputs
  // and recipient already placed.
  const uint64_t fee = VE_TRYV(whole_spend_fee(net, target, tx::plan_counts(net, plan), total));
  // whole_spend_fee guarantees total ≥ fee + dust, so this cannot underflow. For example, a total
  // of 100000 with a fee of 15000 sends 85000.
  plan.amount = total - fee;
  plan.fee = fee;
  return make_preview(destination, "transparent", std::move(plan), true);
}

util::Result<Preview> Wallet::shield(std::optional<std::string_view> source, bool orchard, uint32_t max_inputs) {
  if (watch_only()) return util::fail(watch_only_refusal("shielding needs a spending key"));
  // Refuses a Sapling shield early, without syncing. The pool is checked again below, after the
  // sync may have moved the next height.
  if (!orchard && !sapling_allowed_next()) return util::fail(shield_pool_error());
  VE_TRY(sync_if_auto());
  VE_TRY(check_fresh());

  const chainspec::Network net = network();
  const uint32_t target = next_height();
  bool to_orchard = false;
  // Orchard is used only when requested and NU1 is active at the target. An Orchard request before
  // NU1 falls back to Sapling if Sapling is allowed, and otherwise gets orchard_not_yet_error. A
  // Sapling request needs Sapling to be allowed.
  if (orchard && chainspec::nu1_active_at(net, target)) {
    to_orchard = true;
  } else if (!orchard && !sapling_allowed_next()) {
    return util::fail(shield_pool_error());
  } else if (!sapling_allowed_next()) {
    return util::fail(address::orchard_not_yet_error(net, "shielding"));
  }

  // Outpoints already used by pending transactions are passed to next_shieldable_utxo along with
  // the source filter. The helper advances cursor through data_.transparent.utxos until it returns
  // nothing.
  const auto pending = locked_outpoints(data_);
  std::vector<tx::SpendableUtxo> utxos;
  size_t cursor = 0;
  while (auto u = next_shieldable_utxo(data_.transparent.utxos, cursor, pending, target, source))
    utxos.push_back(std::move(*u));
  tx::sort_utxo_candidates(utxos);
  // A limit of 0 becomes 1, and anything above kMaxSweepInputs becomes kMaxSweepInputs.
  const size_t limit = std::clamp<size_t>(max_inputs, 1, kMaxSweepInputs);
  if (utxos.size() > limit) utxos.resize(limit);
  if (utxos.empty()) return util::fail(WalletError::insufficient_funds(1, 0));

  // The fee counts the inputs actually kept, not the limit.
  tx::PlanCounts counts;
  counts.transparent_inputs = utxos.size();
  (to_orchard ? counts.orchard_outputs : counts.sapling_outputs) = 1;
  const uint64_t total = VE_TRYV(utxo_total(utxos));
  const uint64_t fee = VE_TRYV(whole_spend_fee(net, target, counts, total));

  tx::Plan plan;
  plan.inputs = std::move(utxos);
  plan.amount = total - fee;
  plan.fee = fee;
  plan.change_orchard = to_orchard;
  // The preview destination is the wallet's own internal receiver for the chosen pool.
  return make_preview(own_receiver_text(to_orchard), "shield", std::move(plan), true);
}

util::Result<Preview> Wallet::shield_all(bool orchard) { return shield(std::nullopt, orchard, kMaxSweepInputs); }

util::Result<Preview> Wallet::shield_address(std::string_view source, bool orchard) {
  // The source is looked up exactly as given, without trimming.
  if (!transparent_keys_.contains(std::string(source)))
    return util::fail(WalletError::invalid_address(util::quote_outside(source) + " is not an address of this wallet"));
  return shield(source, orchard, kMaxSweepInputs);
}

util::Result<Preview> Wallet::move_to_orchard() {
  if (watch_only()) return util::fail(watch_only_refusal("moving notes needs a spending key"));
  // The sync runs before the notes are read, so the note list reflects the synced state.
  VE_TRY(sync_if_auto());
  VE_TRY(check_fresh());
  std::vector<records::NoteRec> notes = spendable_sapling_notes();

  const chainspec::Network net = network();
  const uint32_t target = next_height();
  // Refused when the wallet is Orchard-only or the target height is no longer before NU2. Sapling
  // notes cannot be spent after that point.
  if (orchard_only_ || !chainspec::before_nu2_at(net, target))
    return util::fail(WalletError::orchard_only("Tovalin " + std::string(chainspec::network_name(net)) +
                                                " is Orchard only" + nu2_suffix() +
                                                ": Sapling notes can no longer be spent, so they cannot be moved"));
  if (!chainspec::nu1_active_at(net, target))
    return util::fail(address::orchard_not_yet_error(net, "moving to Orchard"));

  // Notes are sorted and capped at kMaxSweepInputs before summing, so at most that many notes are
  // moved in one transaction.
  sort_sapling_candidates(notes);
  if (notes.size() > kMaxSweepInputs) notes.resize(kMaxSweepInputs);
  if (notes.empty()) return util::fail(WalletError::insufficient_funds(1, 0));

  tx::Plan plan;
  uint64_t total = 0;
  for (const auto& n : notes) {
    total = VE_TRYV(tx::add_amounts(total, n.value));
    plan.sapling_spends.push_back({n.nullifier, n.value});
  }
  // The fee counts one spend per note and a single Orchard output. There is no change, and the
  // whole remainder goes to Orchard.
  tx::PlanCounts counts;
  counts.sapling_spends = plan.sapling_spends.size();
  counts.orchard_outputs = 1;
  const uint64_t fee = VE_TRYV(whole_spend_fee(net, target, counts, total));
  plan.amount = total - fee;
  plan.fee = fee;
  plan.change_orchard = true;
  return make_preview(own_receiver_text(true), "move", std::move(plan), true);
}

}  // namespace wallet
