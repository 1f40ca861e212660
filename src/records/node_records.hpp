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
  // The lowest block a scan must cover to see this transaction on any chain
  // the node may still move to (see Wallet's rescan bounds). 0 in records
  // written before it was kept: the wallet works it out from its scan state
  // when it opens the file.
  uint32_t scan_floor = 0;
  // The floor was worked out from a scan state that held neither the notes
  // this transaction spends nor its block: it is no higher than that scan's
  // start, and is worked out again once the scan holds the transaction.
  bool scan_floor_provisional = false;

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
