// Which transparent outputs and shielded notes a payment may spend: the
// outputs and notes named by the wallet's pending transactions, the maturity
// of mined outputs, the filter steps over the stored outputs, and the order
// in which the planners consider notes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "records/node_records.hpp"
#include "records/shielded.hpp"
#include "records/transparent.hpp"
#include "tx/inputs.hpp"

namespace wallet {

// A mined output may be spent from its 100th confirmation on.
inline constexpr uint32_t kCoinbaseMaturity = 100;

// Confirmations of an output mined at `output_height` as seen by a block at
// `next_height`: the difference, 0 when negative.
uint32_t confirmations_at(uint32_t output_height, uint64_t next_height);
bool mature_at(uint32_t output_height, uint64_t next_height);

// Every txid some pending transaction spends from: the txids of its
// transparent inputs and of the transactions whose notes it spends.
std::unordered_set<std::string> pending_spent_txid_set(std::span<const records::PendingTx> pending);

// Filter steps over the stored unspent outputs. Each returns the next
// qualifying output at or after `cursor` and leaves `cursor` just past it;
// none (with `cursor` at the end) when no further output qualifies.
//
// For sends: not named by a pending transaction, and either not mined, or
// mined, mature at `next_height` and `allow_unshielded_coinbase` on.
std::optional<tx::SpendableUtxo> next_spendable_utxo(std::span<const records::StoredUtxo> utxos, size_t& cursor,
                                                     const std::unordered_set<std::string>& pending_outpoints,
                                                     uint64_t next_height, bool allow_unshielded_coinbase);
// For shielding: not named by a pending transaction, not mined or mature at
// `next_height`, and paying `address` exactly when one is given.
std::optional<tx::SpendableUtxo> next_shieldable_utxo(std::span<const records::StoredUtxo> utxos, size_t& cursor,
                                                      const std::unordered_set<std::string>& pending_outpoints,
                                                      uint64_t next_height,
                                                      std::optional<std::string_view> address = std::nullopt);

// Candidate order of notes: larger value first; equal values by nullifier
// text compared byte by byte, ascending. The sorts are stable.
bool sapling_note_order(const records::NoteRec& a, const records::NoteRec& b);
bool orchard_note_order(const records::OrchardNoteRec& a, const records::OrchardNoteRec& b);
void sort_sapling_candidates(std::vector<records::NoteRec>& notes);
void sort_orchard_candidates(std::vector<records::OrchardNoteRec>& notes);

}  // namespace wallet
