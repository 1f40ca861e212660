// Scanning one block: the two note commitment trees and the witnesses of the
// wallet's unspent notes kept in step with the chain, spends of the wallet's
// notes marked, notes sent to the wallet found by trial decryption, and
// summaries of the transactions that touch the wallet. Checkpoints turn the
// working state into a new tip of the scan state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chainspec/network.hpp"
#include "keys/wallet_keys.hpp"
#include "orchard_pool/orchard.hpp"
#include "records/shielded.hpp"
#include "records/tx_info.hpp"
#include "sapling/block_parser.hpp"
#include "sapling/merkle.hpp"
#include "sapling/notes.hpp"
#include "tx/transaction.hpp"
#include "util/error.hpp"

namespace sapling {

// Hashes all 32 bytes: the keys come from a wallet file, which may be a
// stranger's, so no part of them is trusted to spread the keys alone.
struct Bytes32Hash {
  size_t operator()(const tx::Bytes32& b) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

// The ids (in stored byte order) of the transactions the wallet answers
// for: a block transaction with one of them is the wallet's, whatever notes
// it spends or pays.
using OwnTxids = std::unordered_set<tx::Bytes32, Bytes32Hash>;

// The result of one shielded scan call.
struct ShieldedScan {
  std::optional<uint32_t> reorg_from;
  uint32_t scanned_height = 0;
  uint32_t notes_found = 0;
  bool caught_up = false;
  bool operator==(const ShieldedScan&) const = default;
};

// The notes of one pool that a scan run holds, with their unspent ones
// found by nullifier: a spend costs one lookup, however many notes the
// wallet holds. The records change only through here, so that the lookup
// always answers for the records as they stand.
template <class Rec>
class RunNotes {
 public:
  RunNotes() = default;
  // Takes over `records` (as saved: some spent, some without a nullifier)
  // and builds the lookup of the unspent ones: those not spent by `height`,
  // the block the run starts after (a spend kept above it is found again).
  explicit RunNotes(std::vector<Rec> records, uint32_t height = UINT32_MAX);

  const std::vector<Rec>& records() const { return records_; }
  size_t size() const { return records_.size(); }
  const Rec& operator[](size_t i) const { return records_[i]; }
  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }

  // Appends a note found by the scan; an unspent one with a nullifier can
  // be marked from then on.
  void add(Rec rec);

  // Marks every unspent record whose nullifier is `nf` as spent in `txid`
  // at `height`: its position in the list. None for a nullifier of no
  // unspent note, also one already marked. A record without a nullifier
  // (found with an incoming viewing key) is never marked.
  std::vector<size_t> mark_spent(const tx::Bytes32& nf, const std::string& txid, uint32_t height);

  // The witness text a checkpoint writes into a record.
  void set_witness(size_t i, std::string witness) { records_[i].witness = std::move(witness); }

 private:
  void index(size_t i, uint32_t height);

  std::vector<Rec> records_;
  // The unspent records with a nullifier, by nullifier (two records may
  // share one).
  std::unordered_multimap<tx::Bytes32, size_t, Bytes32Hash> unspent_;
};

// The working state of one scan call. Each pool's tree holds the witnesses
// of that pool's unspent notes; the witness lists run parallel to the note
// lists: a slot names the note's witness in its tree and is present for an
// unspent note.
struct ScanRun {
  SaplingWitnessedTree sapling_tree;
  RunNotes<records::NoteRec> sapling_notes;
  std::vector<std::optional<WitnessId>> sapling_witnesses;
  orchard_pool::OrchardWitnessedTree orchard_tree;
  RunNotes<records::OrchardNoteRec> orchard_notes;
  std::vector<std::optional<WitnessId>> orchard_witnesses;
  // The wallet's own transactions, known by id; none: no lookup.
  const OwnTxids* own_txids = nullptr;
  std::vector<records::TxInfo> new_txs;
  std::vector<std::pair<uint32_t, std::string>> new_note_blocks;
  // The hash of every block scanned since the last checkpoint.
  std::vector<std::pair<uint32_t, std::string>> new_hashes;
  uint32_t height = 0;
  std::string last_hash;
  uint32_t checkpoint_height = 0;
  // Set while a block is scanned and left set when scanning it failed: the
  // trees and lists then hold part of that block, and no checkpoint may be
  // made from the run any more.
  bool partial = false;
};

// The Sapling nullifier deriving keys of the external and the internal scope
// (present for a full viewing key only).
using SaplingNullifierKeys = std::array<std::optional<keys::Key32>, 2>;

// The Sapling nullifier deriving keys of a key set.
SaplingNullifierKeys sapling_nullifier_keys(const keys::WalletKeys& keys);

// The trial decryption of one block: for every Sapling output and every
// Orchard action of the block, in block order, the note found with the key
// lists. A pool whose key list is empty has an empty list here.
struct DecryptedBlock {
  std::vector<std::optional<DecryptedNote>> sapling;
  std::vector<std::optional<orchard_pool::DecryptedNote>> orchard;
};

// Trial-decrypts every output and action of `block`, one batched call per
// pool. Depends only on the block and the keys, never on the trees: it only
// reads the key lists and may run on another thread than the scan, as long
// as nothing changes the key lists meanwhile.
util::Result<DecryptedBlock> decrypt_block(const SaplingKeyList& sapling_keys,
                                           const orchard_pool::OrchardKeyList& orchard_keys,
                                           const ParsedBlock& block);

// Scans one block at `height` whose trial decryption `decrypted` was made by
// `decrypt_block` with the same key lists. Orchard before Sapling and spends
// before outputs within each transaction; every commitment is appended to its
// tree and to every live witness of the pool, in block order. Fails with
// Internal "tree full", "witness full", "orchard tree full" or "orchard
// witness full"; the run then holds part of the block and stays `partial`.
util::Status scan_decrypted_block(ScanRun& run, chainspec::Network network, const keys::WalletKeys& keys,
                                  const SaplingKeyList& sapling_keys, const SaplingNullifierKeys& sapling_nks,
                                  uint32_t height, const ParsedBlock& block, const DecryptedBlock& decrypted,
                                  ShieldedScan& result);

// Both steps on the calling thread: `decrypt_block`, then
// `scan_decrypted_block`. A decryption failure leaves the run unchanged.
util::Status scan_block(ScanRun& run, chainspec::Network network, const keys::WalletKeys& keys,
                        const SaplingKeyList& sapling_keys, const SaplingNullifierKeys& sapling_nks,
                        const orchard_pool::OrchardKeyList& orchard_keys, uint32_t height, const ParsedBlock& block,
                        ShieldedScan& result);

// Writes the run's witnesses into its records and makes a new tip of
// `state` from the run (which must not be `partial`); the old tip goes to
// the end of the history, which keeps its 21 newest entries. Moves the new
// transactions, note blocks and block hashes.
void checkpoint(ScanRun& run, records::SaplingState& state);

// The summary of one transaction as the wallet keeps it.
records::TxInfo tx_info(chainspec::Network network, const tx::Transaction& tx, std::optional<uint32_t> height,
                        std::optional<int64_t> time, const keys::WalletKeys& keys);

// How many earlier tips the scan state keeps.
inline constexpr size_t kHistoryLimit = 21;

}  // namespace sapling
