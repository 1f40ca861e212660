/*
 * Serialises the stored wallet record to JSON and reads it back. Reading goes through kWalletData,
 * a table of fourteen field descriptors, each with a key, a presence rule and a reader, passed to
 * read_record_value. Writing emits the same keys by hand and leaves out seed_phrase, exchange and
 * chain when they are empty and watch_only when it is absent. A network is stored as its name, and
 * its position in kNetworkNames is the enum's numeric value in both directions.
 */
#include "records/wallet_data.hpp"

#include <array>

namespace records {

namespace {

constexpr std::array<std::string_view, 3> kNetworkNames{"Testnet", "Regtest", "Mainnet"};

// The network gets its own reader because it is stored as a name and not as a number; d is changed
// only when the name is recognised.
JStatus read_net(JsonReader& r, WalletData& d) {
  auto n = read_network(r);
  if (!n) return std::unexpected(std::move(n).error());
  d.network = *n;
  return {};
}

const RecordDesc<WalletData, 14> kWalletData{
    "WalletData",
    {{
        VE_RECORD_FIELD(WalletData, seed_phrase, Defaulted),
        {"network", Presence::Required, read_net},
        VE_RECORD_FIELD(WalletData, rpc, Required),
        VE_RECORD_FIELD(WalletData, next_external, Required),
        VE_RECORD_FIELD(WalletData, next_internal, Required),
        VE_RECORD_FIELD(WalletData, imported, Defaulted),
        VE_RECORD_FIELD(WalletData, labels, Defaulted),
        VE_RECORD_FIELD(WalletData, pending, Defaulted),
        VE_RECORD_FIELD(WalletData, coinbase_cache, Defaulted),
        VE_RECORD_FIELD(WalletData, sapling, OptionalDefaulted),
        VE_RECORD_FIELD(WalletData, transparent, Defaulted),
        VE_RECORD_FIELD(WalletData, watch_only, OptionalDefaulted),
        VE_RECORD_FIELD(WalletData, exchange, Defaulted),
        VE_RECORD_FIELD(WalletData, chain, Defaulted),
    }}};

}  // namespace

std::string_view network_text(chainspec::Network net) {
  return kNetworkNames[static_cast<size_t>(net)];
}

JResult<chainspec::Network> read_network(JsonReader& r) {
  // read_enum gives the index of the matched name: "Regtest" gives 1, which becomes the Network
  // whose value is 1.
  auto idx = r.read_enum(kNetworkNames);
  if (!idx) return std::unexpected(std::move(idx).error());
  return static_cast<chainspec::Network>(*idx);
}

void write_network(JsonWriter& w, chainspec::Network net) { w.string(network_text(net)); }

std::expected<void, std::string> WalletData::write_json(JsonWriter& w) const {
  w.begin_object();
  // A watch-only wallet has an empty seed phrase, so the key is left out; its Defaulted rule lets
  // the reader accept it missing.
  if (!seed_phrase.empty()) w.member("seed_phrase", seed_phrase);
  w.key("network");
  write_network(w, network);
  w.key("rpc");
  // An rpc failure returns at once and leaves the partly written object in the writer.
  if (auto st = rpc.write_json(w); !st) return st;
  w.member("next_external", next_external);
  w.member("next_internal", next_internal);
  w.member("imported", imported);
  w.member("labels", labels);
  w.member("pending", pending);
  w.member("coinbase_cache", coinbase_cache);
  w.member("sapling", sapling);
  w.member("transparent", transparent);
  if (watch_only) w.member("watch_only", *watch_only);
  if (!exchange.empty()) w.member("exchange", exchange);
  if (!chain.empty()) w.member("chain", chain);
  w.end_object();
  // What the reader would refuse is never handed on to be stored.
  if (!w.ok()) return std::unexpected(std::string(kInvalidUtf8Text));
  return {};
}

std::expected<void, std::string> WalletData::write_json(util::SecretText& out) const {
  JsonWriter w(out);
  return write_json(w);
}

JResult<WalletData> WalletData::from_json(JsonReader& r) { return read_record_value(r, kWalletData); }

std::expected<WalletData, std::string> WalletData::from_json_text(std::string_view text) {
  return parse_text<WalletData>(text);
}

}  // namespace records
