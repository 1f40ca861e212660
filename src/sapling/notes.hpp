// Sapling notes: trial decryption of a block's outputs, recovery of sent
// outputs, nullifiers, and the notes and witnesses kept in `NoteRec`.
#pragma once

#include <shielded/notes.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "keys/wallet_keys.hpp"
#include "records/shielded.hpp"
#include "sapling/merkle.hpp"
#include "tx/transaction.hpp"
#include "util/error.hpp"

namespace sapling {

using RawAddress = std::array<uint8_t, 43>;
using MemoBytes = std::array<uint8_t, 512>;

// Which Sapling note plaintexts decryption accepts: ZIP-212 ones only (lead
// byte 0x02; what the scan uses at every height), or also the older ones
// with rcm (lead byte 0x01).
enum class Zip212 : uint8_t { Enforced = SHD_ZIP212_ENFORCED, Grace = SHD_ZIP212_GRACE };

inline constexpr uint8_t kRseedRcm = 0x01;
inline constexpr uint8_t kRseedZip212 = 0x02;

struct SaplingNote {
  RawAddress recipient{};
  uint64_t value = 0;
  uint8_t rseed_kind = kRseedZip212;  // kRseedRcm: rseed holds rcm
  Node rseed{};
  bool operator==(const SaplingNote&) const = default;
};

// The note commitment cmu; none when the parts do not form a valid note.
std::optional<Node> note_cmu(const SaplingNote& note);
// The nullifier at `position` with the nullifier deriving key nk; none when
// the key or the note is invalid.
std::optional<Node> note_nullifier(const SaplingNote& note, const keys::Key32& nk, uint64_t position);

// Prepared incoming viewing keys with their scopes, in list order.
class SaplingKeyList {
 public:
  SaplingKeyList() = default;
  // InvalidKey "sapling incoming viewing key" when a key is not a scalar.
  static util::Result<SaplingKeyList> make(std::span<const keys::SaplingIvk> ivks);
  size_t size() const { return scopes_.size(); }
  bool empty() const { return scopes_.empty(); }
  keys::Scope scope(size_t i) const { return scopes_.at(i); }
  const ShdSaplingIvks* raw() const { return h_.get(); }

 private:
  struct Free {
    void operator()(ShdSaplingIvks* k) const { shd_sapling_ivks_free(k); }
  };
  std::unique_ptr<ShdSaplingIvks, Free> h_;
  std::vector<keys::Scope> scopes_;
};

struct DecryptedNote {
  uint32_t key = 0;  // index into the key list
  SaplingNote note;
  MemoBytes memo{};
};

// The outputs of many transactions gathered for one decryption call.
class OutputBatch {
 public:
  void reserve(size_t n);
  void add(const tx::SaplingOutput& out);
  size_t size() const { return cmu_.size() / 32; }
  void clear();
  const uint8_t* cmus() const { return cmu_.data(); }
  const uint8_t* epks() const { return epk_.data(); }
  const uint8_t* encs() const { return enc_.data(); }

 private:
  std::vector<uint8_t> cmu_, epk_, enc_;
};

// Trial-decrypts every output of the batch with all keys in one call; for
// each output the first key in list order that decrypts it wins.
util::Result<std::vector<std::optional<DecryptedNote>>> trial_decrypt(const SaplingKeyList& keys,
                                                                      const OutputBatch& outputs, Zip212 mode);

// One entry per Sapling output of the transaction, in order: the note and
// memo when the outgoing viewing key recovers it (ZIP-212 enforced). Empty
// without a Sapling part.
std::vector<std::optional<DecryptedNote>> recover_sent_outputs(const tx::Transaction& tx, const keys::Key32& ovk,
                                                               Zip212 mode = Zip212::Enforced);

// Whether one of the incoming viewing keys gives this address.
bool owns_address(std::span<const keys::SaplingIvk> ivks, const RawAddress& addr);

// ---- Stored notes -------------------------------------------------------------

// The witness of a record; CorruptWalletFile "sapling note witness".
util::Result<SaplingWitness> witness_from_hex(const records::NoteRec& rec);
// The note of a record for spending; CorruptWalletFile "sapling note {field}"
// naming "recipient" or "rseed".
util::Result<SaplingNote> note_from_record(const records::NoteRec& rec);

// Failures of the scan that cannot happen after an append.
util::WalletError err_witness();
util::WalletError err_orchard_witness();

}  // namespace sapling
