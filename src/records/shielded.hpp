// The shielded scan state: scan points with their Sapling and Orchard notes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "records/tx_info.hpp"

namespace records {

// A received Sapling note. Note fields are lowercase hex texts.
struct NoteRec {
  std::string txid;
  uint32_t output_index = 0;
  uint32_t height = 0;
  uint64_t value = 0;
  bool internal = false;
  std::string recipient;  // 43-byte raw address
  std::string rseed;      // kind byte + 32 bytes
  std::string nullifier;  // empty when found with an incoming viewing key only
  std::string memo;       // 512 bytes
  std::string witness;
  std::optional<std::string> spent_in;
  std::optional<uint32_t> spent_height;

  bool operator==(const NoteRec&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<NoteRec> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct NoteRec"; }
};

// A received Orchard note.
struct OrchardNoteRec {
  std::string txid;
  uint32_t action_index = 0;
  uint32_t height = 0;
  uint64_t value = 0;
  bool internal = false;
  std::string recipient;  // 43-byte raw address
  std::string rho;        // 32 bytes
  std::string rseed;      // 32 bytes
  std::string nullifier;  // empty when found with an incoming viewing key only
  std::string memo;       // 512 bytes
  std::string witness;
  std::optional<std::string> spent_in;
  std::optional<uint32_t> spent_height;

  bool operator==(const OrchardNoteRec&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<OrchardNoteRec> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct OrchardNoteRec"; }
};

// The note was spent at or below `height`. A scan state that followed a
// reorganisation back past blocks it shares with the node's chain keeps the
// spends those blocks hold on the notes of the earlier tip it went back to:
// such a note is marked spent above that tip's height and still carries its
// witness, so that the scan finds its spend again like any other.
template <class Rec>
bool spent_by(const Rec& note, uint32_t height) {
  return note.spent_in && (!note.spent_height || *note.spent_height <= height);
}

// One scanned block with the tree states and every note as of that block.
struct ScanPoint {
  uint32_t height = 0;
  std::string block_hash;  // display order (reversed bytes)
  std::string tree;        // Sapling tree hex
  std::vector<NoteRec> notes;
  std::string orchard_tree;  // empty in records made before Orchard
  std::vector<OrchardNoteRec> orchard_notes;

  bool operator==(const ScanPoint&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<ScanPoint> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct ScanPoint"; }
};

// The shielded scan state (Sapling and Orchard).
struct SaplingState {
  // The first block the user gave (the wallet's birthday, or a rescan's).
  uint32_t birthday = 1;
  u128 next_diversifier = 0;
  std::optional<u128> current_diversifier;
  std::optional<ScanPoint> tip;
  std::deque<ScanPoint> history;  // oldest first
  TxMap txs;
  std::map<uint32_t, std::string> note_blocks;  // height -> block hash text
  // The block the scan really starts at: the reorganisation window below
  // the block it was given, so that a reorganisation reaching below that
  // block is undone from the stored history like any other. 0 in files
  // written before it was kept: the birthday.
  uint32_t start = 0;
  // The block from which the scan has known the wallet's payments by their
  // ids. 0 in files written before it did so (set when such a file is
  // first opened).
  uint32_t lookup_from = 0;
  // The highest tip the scan has stored since its start: the reorganisations
  // the wallet follows reach at most the window below it, also after a
  // lagging node's round lowered the tip.
  uint32_t high_tip = 0;
  // Hashes of scanned blocks, by height: every one from the highest tip
  // less the reorganisation depth up to the top of the scan, where the block
  // the node's chain shares with the wallet's is found whichever blocks the
  // stored tips happen to be; below that ever fewer, the gaps at most half
  // the distance to the highest tip; and the block below the scan's start.
  // Empty in files written before it was kept: the stored tips stand in.
  std::map<uint32_t, std::string> recent_hashes;

  // The block the scan starts at (never below 1).
  uint32_t first_block() const { return std::max<uint32_t>(start != 0 ? start : birthday, 1); }
  // The highest block of the scan's own run since its last reset: the
  // reorganisations the scan follows reach at most the depth below it.
  uint32_t high() const { return std::max(high_tip, tip ? tip->height : 0u); }

  bool operator==(const SaplingState&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<SaplingState> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct SaplingState"; }
};

}  // namespace records
