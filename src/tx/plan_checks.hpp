// Whether a confirmed plan may still be built: its inputs and notes checked
// against what the wallet holds now. Every comparison is of texts, byte for
// byte.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "records/shielded.hpp"
#include "tx/inputs.hpp"
#include "tx/plan.hpp"

namespace tx {

// Every transparent input of the plan is among `stored` (the outpoints of the
// stored unspent outputs) and not in `pending` (the outpoints named by
// pending transactions).
bool plan_inputs_unspent(const Plan& plan, const OutpointSet& stored, const OutpointSet& pending);

// Every input of a transparent plan is in `spendable`.
bool transparent_inputs_unspent(const TransparentPlan& plan, const OutpointSet& spendable);

// Every planned spend's nullifier is the nullifier of one of `notes`.
bool sapling_spends_spendable(std::span<const PlannedSpend> spends, std::span<const records::NoteRec> notes);
bool orchard_spends_spendable(std::span<const PlannedSpend> spends, std::span<const records::OrchardNoteRec> notes);

// The outpoint texts of the outputs, in order.
std::vector<std::string> outpoint_texts(std::span<const SpendableUtxo> utxos);

}  // namespace tx
