// The transparent outputs and shielded notes a payment may spend.
#include <algorithm>

#include "chainspec/network.hpp"
#include "wallet/spendable.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

// The next block counts toward confirmations. An output at 100 has 1 confirmation with next height
// 101, and 0 when next height is 100 or lower. The count clamps at UINT32_MAX because next_height
// is 64-bit.
uint32_t confirmations_at(uint32_t output_height, uint64_t next_height) {
  if (next_height <= output_height) return 0;
  const uint64_t d = next_height - output_height;
  return d > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(d);
}

bool mature_at(uint32_t output_height, uint64_t next_height) {
  return confirmations_at(output_height, next_height) >= kCoinbaseMaturity;
}

std::unordered_set<std::string> pending_spent_txid_set(std::span<const records::PendingTx> pending) {
  std::unordered_set<std::string> out;
  for (const auto& p : pending) {
    // Inputs are stored as "txid:index" and only the part before the first colon is kept, so the
    // set holds txids, not outpoints. With no colon, the whole string is kept.
    for (const auto& input : p.inputs) out.insert(input.substr(0, input.find(':')));
    out.insert(p.spent_note_txids.begin(), p.spent_note_txids.end());
  }
  return out;
}

// Walks utxos from cursor, advancing it past every output examined, and returns the first one not
// locked by a pending transaction. Coinbase outputs pass only with the unshielded-coinbase switch
// on and once mature. Repeated calls with one cursor visit each output once, and nullopt means the
// list is exhausted.
std::optional<tx::SpendableUtxo> next_spendable_utxo(std::span<const records::StoredUtxo> utxos, size_t& cursor,
                                                     const std::unordered_set<std::string>& pending_outpoints,
                                                     uint64_t next_height, bool allow_unshielded_coinbase) {
  while (cursor < utxos.size()) {
    const auto& u = utxos[cursor++];
    if (pending_outpoints.contains(tx::outpoint_text(u))) continue;
    if (u.coinbase && !(allow_unshielded_coinbase && mature_at(u.height, next_height))) continue;
    return tx::spendable_from_stored(u);
  }
  return std::nullopt;
}

// Like next_spendable_utxo, but for shielding: it can be limited to one address, and a mature
// coinbase output always passes.
std::optional<tx::SpendableUtxo> next_shieldable_utxo(std::span<const records::StoredUtxo> utxos, size_t& cursor,
                                                      const std::unordered_set<std::string>& pending_outpoints,
                                                      uint64_t next_height, std::optional<std::string_view> address) {
  while (cursor < utxos.size()) {
    const auto& u = utxos[cursor++];
    if (address && u.address != *address) continue;
    if (pending_outpoints.contains(tx::outpoint_text(u))) continue;
    if (u.coinbase && !mature_at(u.height, next_height)) continue;
    return tx::spendable_from_stored(u);
  }
  return std::nullopt;
}

namespace {

// Largest value first, with ties broken by nullifier, so stable_sort gives a repeatable order.
template <class Note>
bool note_order(const Note& a, const Note& b) {
  if (a.value != b.value) return a.value > b.value;
  return a.nullifier < b.nullifier;
}

// Unspent notes of the tip, not named by a pending transaction and not above
// the tip.
template <class Note>
std::vector<Note> spendable_notes(const std::vector<Note>& notes, uint32_t tip_height,
                                  const std::unordered_set<std::string>& pending_nullifiers) {
  std::vector<Note> out;
  for (const auto& n : notes) {
    if (n.spent_in || n.height > tip_height || pending_nullifiers.contains(n.nullifier)) continue;
    out.push_back(n);
  }
  return out;
}

}  // namespace

bool sapling_note_order(const records::NoteRec& a, const records::NoteRec& b) { return note_order(a, b); }

bool orchard_note_order(const records::OrchardNoteRec& a, const records::OrchardNoteRec& b) {
  return note_order(a, b);
}

void sort_sapling_candidates(std::vector<records::NoteRec>& notes) {
  std::stable_sort(notes.begin(), notes.end(), sapling_note_order);
}

void sort_orchard_candidates(std::vector<records::OrchardNoteRec>& notes) {
  std::stable_sort(notes.begin(), notes.end(), orchard_note_order);
}

std::vector<tx::SpendableUtxo> Wallet::spendable_utxos() const {
  const auto pending = locked_outpoints(data_);
  // Sends judge maturity by the stored transparent height, not the node tip.
  const uint64_t next = uint64_t{data_.transparent.height} + 1;
  std::vector<tx::SpendableUtxo> out;
  size_t cursor = 0;
  while (auto u = next_spendable_utxo(data_.transparent.utxos, cursor, pending, next, allow_unshielded_coinbase_))
    out.push_back(std::move(*u));
  return out;
}

std::vector<records::NoteRec> Wallet::spendable_sapling_notes() const {
  if (!data_.sapling || !data_.sapling->tip) return {};
  const auto& tip = *data_.sapling->tip;
  return spendable_notes(tip.notes, tip.height, locked_nullifiers(data_));
}

std::vector<records::OrchardNoteRec> Wallet::spendable_orchard_notes() const {
  if (!data_.sapling || !data_.sapling->tip) return {};
  const auto& tip = *data_.sapling->tip;
  return spendable_notes(tip.orchard_notes, tip.height, locked_nullifiers(data_));
}

// Empty once Sapling is closed for the next block, so note selection never picks Sapling after NU2
// or under the orchard-only switch.
std::vector<records::NoteRec> Wallet::sapling_notes_if_allowed() const {
  if (!sapling_allowed_next()) return {};
  return spendable_sapling_notes();
}

std::vector<records::OrchardNoteRec> Wallet::orchard_notes_if_active() const {
  // The real NU1, not the shielded-only switch: Orchard notes cannot be spent
  // on a chain that does not accept Orchard actions yet.
  if (!chainspec::nu1_active_at(network(), next_height())) return {};
  return spendable_orchard_notes();
}

}  // namespace wallet
