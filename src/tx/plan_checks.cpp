/*
 * Checks, before a confirmed plan is built, that its transparent inputs and shielded spends still
 * match what the wallet holds. Every check is an exact text lookup in a hash set.
 */
#include "tx/plan_checks.hpp"

#include <algorithm>
#include <unordered_set>

namespace tx {

namespace {

template <class Note>
bool spends_among(std::span<const PlannedSpend> spends, std::span<const Note> notes) {
  // The set holds views into the notes' nullifier strings, so it is valid only while notes lives.
  // An empty spends list passes.
  std::unordered_set<std::string_view> held;
  for (const auto& n : notes) held.insert(n.nullifier);
  return std::all_of(spends.begin(), spends.end(),
                     [&](const PlannedSpend& s) { return held.contains(s.nullifier); });
}

}  // namespace

bool plan_inputs_unspent(const Plan& plan, const OutpointSet& stored, const OutpointSet& pending) {
  return std::all_of(plan.inputs.begin(), plan.inputs.end(), [&](const SpendableUtxo& u) {
    const std::string text = outpoint_text(u);
    // An input passes only if it is stored and is not already claimed by a pending transaction.
    return stored.contains(text) && !pending.contains(text);
  });
}

bool transparent_inputs_unspent(const TransparentPlan& plan, const OutpointSet& spendable) {
  return std::all_of(plan.inputs.begin(), plan.inputs.end(),
                     [&](const SpendableUtxo& u) { return spendable.contains(outpoint_text(u)); });
}

bool sapling_spends_spendable(std::span<const PlannedSpend> spends, std::span<const records::NoteRec> notes) {
  return spends_among(spends, notes);
}

bool orchard_spends_spendable(std::span<const PlannedSpend> spends, std::span<const records::OrchardNoteRec> notes) {
  return spends_among(spends, notes);
}

std::vector<std::string> outpoint_texts(std::span<const SpendableUtxo> utxos) {
  std::vector<std::string> out;
  out.reserve(utxos.size());
  for (const auto& u : utxos) out.push_back(outpoint_text(u));
  return out;
}

}  // namespace tx
