// The whole stored wallet state, the decrypted content of the wallet file.
//
// Usage:
//   util::SecretText plain;                      // wiped when released
//   if (auto w = data.write_json(plain); !w)     // compact JSON of the record
//     return util::fail(util::WalletError::internal(w.error()));
//
//   auto data = records::WalletData::from_json_text(util::view(plain));
//   if (!data) return util::fail(util::WalletError::corrupt(data.error()));
//
// from_json_text reads the record from a whole text (only white space may
// follow it); its error is the reader's text with " at line {} column {}".
// The seed phrase, imported secret keys and the viewing key are held in
// wiping buffers, so their memory is zeroed when the record is released.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chainspec/network.hpp"
#include "records/exchange.hpp"
#include "records/json.hpp"
#include "records/node_records.hpp"
#include "records/rpc_config.hpp"
#include "records/shielded.hpp"
#include "records/transparent.hpp"
#include "records/tx_info.hpp"
#include "util/secret.hpp"

namespace records {

// Network names in stored data: "Testnet", "Regtest", "Mainnet".
JResult<chainspec::Network> read_network(JsonReader& r);
void write_network(JsonWriter& w, chainspec::Network net);
std::string_view network_text(chainspec::Network net);

struct WalletData {
  util::SecretText seed_phrase;  // empty for a watch-only wallet
  chainspec::Network network = chainspec::Network::Testnet;
  RpcConfig rpc;
  uint32_t next_external = 0;
  uint32_t next_internal = 0;
  std::vector<ImportedKey> imported;
  std::map<std::string, std::string> labels;
  std::vector<PendingTx> pending;
  std::map<std::string, bool> coinbase_cache;
  std::optional<SaplingState> sapling;
  TransparentState transparent;
  std::optional<WatchOnlyData> watch_only;
  ExchangeData exchange;
  ChainWatch chain;

  bool operator==(const WalletData&) const = default;

  // Appends the record as compact JSON. Fails for a cookie path that is not
  // valid UTF-8 ("path contains invalid UTF-8 characters") and for any other
  // text the reader would refuse (kInvalidUtf8Text); what was appended stays
  // in the buffer for the caller to discard.
  std::expected<void, std::string> write_json(util::SecretText& out) const;
  std::expected<void, std::string> write_json(JsonWriter& w) const;
  // Reads one record at the reader's position (object or array form).
  static JResult<WalletData> from_json(JsonReader& r);
  // Reads a whole text holding the record; the error is the reader's text.
  static std::expected<WalletData, std::string> from_json_text(std::string_view text);
  static constexpr std::string_view expecting() { return "struct WalletData"; }
};

}  // namespace records
