// Imported keys, pending transactions and the watch-only viewing key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "util/secret.hpp"

namespace records {

// An imported transparent key. The secret text lives in a wiping buffer.
struct ImportedKey {
  util::SecretText secret_hex;  // 64 lowercase hex digits
  std::string address;          // its P2PKH address
  std::optional<std::string> label;

  bool operator==(const ImportedKey&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<ImportedKey> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct ImportedKey"; }
};

// A signed transaction of the wallet not yet seen mined.
struct PendingTx {
  std::string txid;
  std::vector<std::string> inputs;  // "{txid}:{index}"
  std::string to;
  uint64_t amount = 0;
  uint64_t fee = 0;
  uint64_t change = 0;
  std::optional<std::string> change_address;
  uint32_t expiry_height = 0;
  uint64_t created = 0;
  std::vector<std::string> nullifiers;
  uint64_t shielded_change = 0;
  uint64_t orchard_change = 0;
  std::string raw_hex;
  // The transactions whose Sapling or Orchard notes this one spends, each
  // once. Empty in records written before it was kept.
  std::vector<std::string> spent_note_txids;
  // Kept as earlier versions wrote them (their bound worked out from the
  // notes spent); read by nothing any more, written back unchanged.
  uint32_t scan_floor = 0;
  bool scan_floor_provisional = false;
  // The lowest block a chain the node may still move to can mine this
  // transaction in: the block it was built for, less the reorganisation
  // window. Set by versions whose scan knows the wallet's payments by id;
  // 0 in records signed before.
  uint32_t window_from = 0;
  // The block of the lowest note it spends (0: it spends none), shown when
  // it is given up after a rescan started above that note.
  uint32_t lowest_note = 0;

  bool operator==(const PendingTx&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<PendingTx> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct PendingTx"; }
};

// The imported viewing key of a watch-only wallet.
struct WatchOnlyData {
  util::SecretText viewing_key;
  std::string encoding;  // "ufvk", "uivk" or "sapling-extfvk"
  uint64_t imported = 0;

  bool operator==(const WatchOnlyData&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<WatchOnlyData> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct WatchOnlyData"; }
};

}  // namespace records
