// One wallet transaction and the maps of them keyed by txid text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/json.hpp"

namespace records {

struct TxInfo {
  std::string txid;
  std::optional<uint32_t> height;
  std::optional<int64_t> time;
  bool coinbase = false;
  // (spent txid text, output index)
  std::vector<std::pair<std::string, uint32_t>> inputs;
  // (value in zats, address text or nothing for other scripts)
  std::vector<std::pair<uint64_t, std::optional<std::string>>> outputs;
  uint32_t sapling_spends = 0;
  int64_t sapling_value_balance = 0;
  // (recipient address text, value in zats)
  std::vector<std::pair<std::string, uint64_t>> sent_to;
  uint32_t orchard_actions = 0;
  int64_t orchard_value_balance = 0;
  // A transparent record only: read in a round whose scan, on the chain
  // that round confirmed, had passed its block by the reorganisation depth.
  // No reorganisation the wallet follows can move it any more, so it is not
  // read again and its height may make a payment final.
  bool deep = false;

  bool operator==(const TxInfo&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<TxInfo> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct TxInfo"; }
};

// Transactions keyed by txid text, written in ascending key order.
using TxMap = std::map<std::string, TxInfo>;

}  // namespace records
