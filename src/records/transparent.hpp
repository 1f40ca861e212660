// The transparent scan state and its unspent outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.hpp"
#include "records/tx_info.hpp"

namespace records {

// One unspent transparent output as the node reports it (the node's keys).
struct NodeUtxo {
  std::string address;
  std::string txid;
  uint32_t outputIndex = 0;
  std::string script;  // hex
  uint64_t satoshis = 0;
  uint32_t height = 0;

  bool operator==(const NodeUtxo&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<NodeUtxo> from_json(JsonReader& r);
  // Reads the record from held-back (key, value) pairs in text order.
  static JResult<NodeUtxo> from_values(const std::vector<JsonEntry>& entries);
  // The member number of a key (0..5), or nothing for keys that are ignored.
  static std::optional<size_t> field_from_str(std::string_view key);
  static constexpr std::string_view expecting() { return "struct NodeUtxo"; }

 protected:
  void write_members(JsonWriter& w) const;
};

// A stored unspent output: the node's six members inline, then `coinbase`.
struct StoredUtxo : NodeUtxo {
  bool coinbase = false;

  bool operator==(const StoredUtxo&) const = default;
  void write_json(JsonWriter& w) const;
  // Object form only.
  static JResult<StoredUtxo> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct StoredUtxo"; }
};

struct TransparentState {
  uint32_t height = 0;
  std::vector<StoredUtxo> utxos;
  TxMap txs;

  bool operator==(const TransparentState&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<TransparentState> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct TransparentState"; }
};

}  // namespace records
