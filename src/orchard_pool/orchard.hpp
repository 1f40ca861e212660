// Orchard notes: the commitment tree and witnesses in their stored hex form,
// trial decryption of a block's actions, recovery of sent actions,
// nullifiers, and the records the scan keeps (`OrchardNoteRec`).
#pragma once

#include <shielded/notes.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keys/wallet_keys.hpp"
#include "records/shielded.hpp"
#include "sapling/merkle.hpp"
#include "tx/transaction.hpp"
#include "util/error.hpp"

namespace orchard_pool {

using sapling::Node;
using RawAddress = std::array<uint8_t, 43>;
using MemoBytes = std::array<uint8_t, 512>;
using OrchardTree = sapling::CommitmentTree<sapling::Pool::Orchard>;
using OrchardWitnessedTree = sapling::WitnessedTree<sapling::Pool::Orchard>;
using OrchardWitness = sapling::IncrementalWitness<sapling::Pool::Orchard>;

struct OrchardNote {
  RawAddress recipient{};
  uint64_t value = 0;
  Node rho{};
  Node rseed{};
  bool operator==(const OrchardNote&) const = default;
};

// The note commitment cmx; none when the parts do not form a valid note.
std::optional<Node> note_cmx(const OrchardNote& note);
// The nullifier with the full viewing key; none when either is invalid.
std::optional<Node> note_nullifier(const OrchardNote& note, const keys::OrchardFvk& fvk);

// Prepared incoming viewing keys with their scopes, in list order.
class OrchardKeyList {
 public:
  OrchardKeyList() = default;
  // InvalidKey "orchard incoming viewing key" when a key does not decode.
  static util::Result<OrchardKeyList> make(std::span<const keys::OrchardIvk> ivks);
  size_t size() const { return scopes_.size(); }
  bool empty() const { return scopes_.empty(); }
  keys::Scope scope(size_t i) const { return scopes_.at(i); }
  const ShdOrchardIvks* raw() const { return h_.get(); }

 private:
  struct Free {
    void operator()(ShdOrchardIvks* k) const { shd_orchard_ivks_free(k); }
  };
  std::unique_ptr<ShdOrchardIvks, Free> h_;
  std::vector<keys::Scope> scopes_;
};

struct DecryptedNote {
  uint32_t key = 0;  // index into the key list
  OrchardNote note;
  MemoBytes memo{};
};

// The actions of many transactions gathered for one decryption call.
class ActionBatch {
 public:
  void reserve(size_t n);
  void add(const tx::OrchardAction& a);
  size_t size() const { return cmx_.size() / 32; }
  void clear();
  const uint8_t* nullifiers() const { return nf_.data(); }
  const uint8_t* cmxs() const { return cmx_.data(); }
  const uint8_t* epks() const { return epk_.data(); }
  const uint8_t* encs() const { return enc_.data(); }

 private:
  std::vector<uint8_t> nf_, cmx_, epk_, enc_;
};

// Trial-decrypts every action of the batch with all keys in one call; the
// first key in list order that decrypts an action wins. The commitment of a
// decrypted note equals its action's cmx.
util::Result<std::vector<std::optional<DecryptedNote>>> trial_decrypt(const OrchardKeyList& keys,
                                                                      const ActionBatch& actions);

// One entry per action of the transaction: the note recovered with the first
// of `ovks` that succeeds. Empty without an Orchard part.
std::vector<std::optional<DecryptedNote>> recover_sent_actions(const tx::Transaction& tx,
                                                               std::span<const keys::Key32> ovks);

// ---- Stored form ------------------------------------------------------------------

std::string tree_to_hex(const OrchardTree& tree);
std::string tree_to_hex(const OrchardWitnessedTree& tree);
// CorruptWalletFile "orchard note tree" when the text is refused.
util::Result<OrchardTree> tree_from_hex(std::string_view text);
std::string witness_to_hex(const OrchardWitness& witness);
// CorruptWalletFile "orchard note witness".
util::Result<OrchardWitness> witness_from_hex(const records::OrchardNoteRec& rec);
// One slot per record: none for a record spent by `height` (its witness is
// not read), else its witness; the first failure ends the routine.
util::Result<std::vector<std::optional<OrchardWitness>>> unspent_witnesses(
    std::span<const records::OrchardNoteRec> recs, uint32_t height = UINT32_MAX);

// The record of a newly found note: hex fields in lower case, empty witness,
// unspent.
records::OrchardNoteRec record_from_note(const std::string& txid, uint32_t action_index, uint32_t height,
                                         const OrchardNote& note, bool internal, const Node& nullifier,
                                         const MemoBytes& memo);
// The note of a record for spending; CorruptWalletFile "orchard note {field}"
// naming "recipient", "rho", "rseed" or "parts".
util::Result<OrchardNote> note_from_record(const records::OrchardNoteRec& rec);
// Exactly 32 bytes of hex, else CorruptWalletFile "orchard note {field}".
util::Result<Node> hex_field(std::string_view text, std::string_view field);

}  // namespace orchard_pool
