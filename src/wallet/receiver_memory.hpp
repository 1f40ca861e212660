// What attributing deposits to the wallet's receivers has learned, kept for
// the life of the open wallet so that a listing does not derive addresses
// again on every call. Nothing of it is stored, and none of it changes an
// answer: every entry is what the derivation gave (or, for a receiver of the
// deposit address book, what the book says the wallet handed out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "keys/wallet_keys.hpp"

namespace wallet {

// Receivers are keyed by the hex text stored in their notes; its first 16
// digits (8 bytes of the diversifier, which looks random) spread them well.
struct ReceiverHexHash {
  size_t operator()(const std::string& hex) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(hex).substr(0, 16));
  }
};

// One receiver (43 raw bytes).
struct ReceiverFacts {
  // The external diversifier index; none when the receiver is no external
  // address of this wallet (change, another wallet's, not an address).
  std::optional<keys::u128> index;
  // The address text made for it while listing, made when first needed: the
  // Sapling address, or for Orchard the unified text while Sapling is
  // payable (`text`) and while it is not (`text_orchard_only`).
  std::optional<std::string> text;
  std::optional<std::string> text_orchard_only;
  // The position of the book entry at the index, as of `book_stamp` of the
  // memory (looked up again when the book changed).
  std::optional<size_t> entry;
  uint64_t entry_stamp = UINT64_MAX;
};

struct ReceiverMemory {
  // Taken by whoever reads or fills the maps below.
  std::mutex mu;

  std::unordered_map<std::string, ReceiverFacts, ReceiverHexHash> sapling;
  std::unordered_map<std::string, ReceiverFacts, ReceiverHexHash> orchard;

  // The deposit address book as far as it has been read: the receivers
  // each entry's text holds (hex -> the entry's index; a receiver that
  // entries at different indices hold is left out), and the entry that
  // wins each index (the later one), by position in the book.
  std::unordered_map<std::string, uint64_t, ReceiverHexHash> book_sapling;
  std::unordered_map<std::string, uint64_t, ReceiverHexHash> book_orchard;
  std::unordered_set<std::string> book_conflicts;
  std::unordered_map<uint64_t, size_t> book_positions;
  // How many entries were read, and the text of the last of them (to notice
  // a book that was replaced rather than appended to).
  size_t book_read = 0;
  std::string book_last_text;
  // Changes whenever the entries read change.
  uint64_t book_stamp = 0;

  void forget_book() {
    book_sapling.clear();
    book_orchard.clear();
    book_conflicts.clear();
    book_positions.clear();
    book_read = 0;
    book_last_text.clear();
    ++book_stamp;
  }
};

}  // namespace wallet
