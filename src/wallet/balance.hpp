// The balance by pool and kind, one history row, and the memo texts the
// history shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/shielded.hpp"

namespace wallet {

// Amounts in zats.
struct BalanceSummary {
  // Unspent transparent outputs not spent by a pending transaction: every
  // non-mined one, and the mature mined ones when unshielded coinbase may be
  // spent.
  uint64_t transparent = 0;
  // Mined outputs with fewer than 100 confirmations.
  uint64_t immature = 0;
  // Mature mined outputs that must be shielded before they are spent.
  uint64_t coinbase_to_shield = 0;
  // Change of the pending transactions that no other pending transaction
  // spends: transparent here, Sapling and Orchard in the *_pending members.
  uint64_t pending_change = 0;
  // Spendable Sapling notes while Sapling may be spent at the next block.
  uint64_t sapling = 0;
  uint64_t sapling_pending = 0;
  uint64_t orchard = 0;
  uint64_t orchard_pending = 0;
  // Spendable Sapling notes once Sapling may no longer be spent; not in the
  // total.
  uint64_t sapling_frozen = 0;
  uint64_t total = 0;
  // The stored transparent scan height.
  uint32_t height = 0;
  bool operator==(const BalanceSummary&) const = default;
};

// One transaction's effect on the wallet.
struct HistoryEntry {
  std::string txid;
  std::optional<uint32_t> height;  // none while not mined
  std::optional<int64_t> time;     // block time, or creation time while pending
  uint32_t confirmations = 0;
  int64_t amount = 0;              // net change: positive received, negative sent (fee included)
  std::optional<uint64_t> fee;     // only when every input is the wallet's own
  std::vector<std::string> addresses;  // counterparts of a transaction the wallet sent
  std::vector<std::string> memos;      // text memos of the notes received from others
  bool coinbase = false;
  bool shielded = false;
  bool orchard = false;
  bool operator==(const HistoryEntry&) const = default;
};

// The display text of a stored memo field (hex): the text of a text memo with
// control characters made harmless; none for the empty, future and arbitrary
// memos and for anything that does not decode.
std::optional<std::string> memo_text(std::string_view memo_hex);

// The memo texts of the notes of one transaction received from outside the
// wallet (not change): the Sapling notes, then the Orchard notes, in stored
// order. Each call returns the next non-empty text at or after `cursor`
// (counted over the Sapling notes, then the Orchard notes) and moves `cursor`
// past its note; none at the end.
std::optional<std::string> received_note_memo(std::span<const records::NoteRec> sapling,
                                              std::span<const records::OrchardNoteRec> orchard,
                                              std::string_view txid, size_t& cursor);

}  // namespace wallet
