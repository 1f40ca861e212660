// The payment planner: which candidates a shielded payment spends, its
// ZIP-317 fee and the pool of its change.
#include <algorithm>
#include <utility>

#include "chainspec/network.hpp"
#include "wallet/spendable.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

namespace {

using util::WalletError;

// No list contributes more candidates than this.
constexpr size_t kMaxCandidates = 150;

// Keeps only each note's nullifier and value, in the input order.
template <class Note>
std::vector<tx::PlannedSpend> planned_spends(std::span<const Note> notes) {
  std::vector<tx::PlannedSpend> out;
  out.reserve(notes.size());
  for (const auto& n : notes) out.push_back({n.nullifier, n.value});
  return out;
}

// Checked sum of spend values; an empty list gives 0.
util::Result<uint64_t> sum_of(const std::vector<tx::PlannedSpend>& spends) {
  uint64_t sum = 0;
  for (const auto& s : spends) sum = VE_TRYV(tx::add_amounts(sum, s.value));
  return sum;
}

// The notes of one pool in planning order, cut to the first 150.
struct NoteQueue {
  std::vector<tx::PlannedSpend> notes;
  // Index of the next unused entry in notes. The planner takes entries strictly in order.
  size_t next = 0;
  bool done() const { return next >= notes.size(); }
};

template <class Note>
NoteQueue note_queue(std::span<const Note> notes, void (*sort)(std::vector<Note>&)) {
  std::vector<Note> sorted(notes.begin(), notes.end());
  sort(sorted);
  if (sorted.size() > kMaxCandidates) sorted.resize(kMaxCandidates);
  return NoteQueue{planned_spends<Note>(sorted), 0};
}

bool has_kind(const std::vector<Recipient>& recipients, RecipientKind kind) {
  return std::any_of(recipients.begin(), recipients.end(), [&](const Recipient& r) { return r.kind == kind; });
}

}  // namespace

// Change goes to Orchard when the wallet is Orchard-only, when the target is at or after NU2, or
// after NU1 on any network except a Regtest with no scheduled NU2. Otherwise change is Orchard
// only if the plan already spends Orchard notes, or spends no Sapling notes while paying an
// Orchard recipient. Example: a Regtest with NU1 active and no NU2 that pays a Sapling recipient
// from Sapling notes keeps Sapling change.
bool Wallet::change_pool_orchard(uint32_t target, const tx::Plan& plan) const {
  const chainspec::Network net = network();
  if (orchard_only_) return true;
  if (!chainspec::before_nu2_at(net, target)) return true;
  if (chainspec::nu1_active_at(net, target)) {
    // A Regtest node that schedules no NU2 keeps Sapling change after NU1.
    if (net != chainspec::Network::Regtest || chainspec::scheduled_nu2_height(net)) return true;
  }
  if (!plan.orchard_spends.empty()) return true;
  const auto outputs = tx::plan_outputs(plan);
  return plan.sapling_spends.empty() && has_kind(outputs, RecipientKind::Orchard);
}

util::Result<tx::Plan> Wallet::plan_payment(std::span<const tx::SpendableUtxo> utxos,
                                            std::span<const records::NoteRec> sapling_notes,
                                            std::span<const records::OrchardNoteRec> orchard_notes,
                                            std::vector<Recipient> recipients) const {
  const chainspec::Network net = network();
  const uint32_t target = next_height();

  uint64_t total = 0;
  for (const auto& r : recipients) {
    // Each amount must reach the dust threshold and be a valid money value. The running total is
    // checked again after the loop.
    if (r.amount < tx::kDustThreshold) return util::fail(WalletError::amount_below_dust(r.amount, tx::kDustThreshold));
    VE_TRY(tx::check_money(r.amount));
    total = VE_TRYV(tx::add_amounts(total, r.amount));
  }
  VE_TRY(tx::check_money(total));

  // A transparent recipient is refused when the wallet is shielded-only or NU1 is active at the
  // target height.
  if (has_kind(recipients, RecipientKind::Transparent) &&
      (shielded_only_ || chainspec::nu1_active_at(net, target)))
    return util::fail(transparent_recipient_error("a transparent recipient"));

  // Orchard notes are offered first only when the payment has an Orchard recipient and no Sapling
  // one.
  const bool orchard_first =
      has_kind(recipients, RecipientKind::Orchard) && !has_kind(recipients, RecipientKind::Sapling);

  std::vector<tx::SpendableUtxo> utxo_queue = tx::clone_utxo_list(utxos);
  tx::sort_utxo_candidates(utxo_queue);
  if (utxo_queue.size() > kMaxCandidates) utxo_queue.resize(kMaxCandidates);
  size_t next_utxo = 0;
  NoteQueue sapling_q = note_queue<records::NoteRec>(sapling_notes, sort_sapling_candidates);
  NoteQueue orchard_q = note_queue<records::OrchardNoteRec>(orchard_notes, sort_orchard_candidates);

  // Reported when the candidates do not cover the payment.
  uint64_t spendable = VE_TRYV(sum_of(sapling_q.notes));
  spendable = VE_TRYV(tx::add_amounts(spendable, VE_TRYV(sum_of(orchard_q.notes))));
  for (const auto& u : utxo_queue) spendable = VE_TRYV(tx::add_amounts(spendable, u.value));

  if (recipients.empty()) return util::fail(WalletError::internal("a send needs a recipient"));

  tx::Plan plan;
  // The first recipient's amount is kept in plan.amount and zeroed on the recipient itself. Later
  // recipients keep their own amounts.
  plan.amount = recipients.front().amount;
  plan.recipient = std::move(recipients.front());
  plan.recipient->amount = 0;
  plan.other_recipients.assign(std::make_move_iterator(recipients.begin() + 1),
                               std::make_move_iterator(recipients.end()));

  NoteQueue& first = orchard_first ? orchard_q : sapling_q;
  NoteQueue& second = orchard_first ? sapling_q : orchard_q;
  uint64_t taken = 0;
  for (;;) {
    // The change pool and both fees are recomputed on every pass, because each added candidate
    // changes the counts. fee_plain assumes no change output; fee_change assumes one.
    plan.change_orchard = change_pool_orchard(target, plan);
    plan.change = 0;
    const uint64_t fee_plain = VE_TRYV(tx::zip317_fee(net, target, tx::plan_counts(net, plan)));
    plan.change = 1;
    const uint64_t fee_change = VE_TRYV(tx::zip317_fee(net, target, tx::plan_counts(net, plan)));
    plan.change = 0;
    const uint64_t exact = VE_TRYV(tx::add_amounts(total, fee_plain));
    const uint64_t with_change = VE_TRYV(tx::add_amounts(total, fee_change));

    const bool has_inputs = !plan.inputs.empty() || !plan.sapling_spends.empty() || !plan.orchard_spends.empty();
    // Accepted when the inputs cover the payment exactly or leave at least 1 of change after the
    // larger fee. Example: total 50000, fee_plain 10000, fee_change 15000. Taking 60000 pays with
    // no change; 62000 is neither, so another candidate is taken; 70000 gives change 5000.
    if (has_inputs && (taken == exact || taken > with_change)) {
      plan.fee = taken == exact ? fee_plain : fee_change;
      plan.change = taken == exact ? 0 : taken - with_change;
      if (plan.fee > tx::kFeeCap) return util::fail(WalletError::fee_cap_exceeded(plan.fee, tx::kFeeCap));
      return plan;
    }

    // One more candidate: the notes of the first pool, then of the other,
    // then transparent outputs.
    NoteQueue* q = !first.done() ? &first : !second.done() ? &second : nullptr;
    if (q) {
      const tx::PlannedSpend& n = q->notes[q->next++];
      taken = VE_TRYV(tx::add_amounts(taken, n.value));
      (q == &orchard_q ? plan.orchard_spends : plan.sapling_spends).push_back(n);
    } else if (next_utxo < utxo_queue.size()) {
      const tx::SpendableUtxo& u = utxo_queue[next_utxo++];
      taken = VE_TRYV(tx::add_amounts(taken, u.value));
      plan.inputs.push_back(u);
    } else {
      // All candidates are used up. If taken exceeds the no-change cost, the funds fall between
      // the two cases: with taken 62000 the error reports excess 2000 and needs 3001 more.
      // Otherwise the shortfall is reported against the with-change cost.
      if (taken > exact) return util::fail(tx::change_not_payable_error(taken - exact, with_change - taken + 1));
      return util::fail(WalletError::insufficient_funds(with_change, spendable));
    }
  }
}

util::Result<tx::Plan> Wallet::plan_send(std::span<const tx::SpendableUtxo> utxos,
                                         std::span<const records::NoteRec> sapling_notes,
                                         std::span<const records::OrchardNoteRec> orchard_notes,
                                         std::optional<Recipient> recipient, uint64_t amount) const {
  if (!recipient) return util::fail(WalletError::internal("a send needs a recipient"));
  // The amount is set on the recipient before it becomes the only entry for plan_payment.
  recipient->amount = amount;
  std::vector<Recipient> recipients;
  recipients.push_back(std::move(*recipient));
  return plan_payment(utxos, sapling_notes, orchard_notes, std::move(recipients));
}

}  // namespace wallet
