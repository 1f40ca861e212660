// Viewing-key texts: the import of a watch-only wallet's key and the export
// of every viewing-key text of a wallet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chainspec/network.hpp"
#include "keys/wallet_keys.hpp"
#include "util/error.hpp"

namespace viewkey {

// The encoding names stored beside an imported key.
inline constexpr std::string_view kUfvk = "ufvk";
inline constexpr std::string_view kUivk = "uivk";
inline constexpr std::string_view kSaplingExtfvk = "sapling-extfvk";

struct Imported {
  keys::WalletKeys keys;
  std::string encoding;  // "ufvk", "uivk" or "sapling-extfvk"
};

// Parses a pasted viewing key of the wallet's network: a unified full or
// incoming viewing key, or a Sapling extended full viewing key. Refuses
// spending keys, outside Zcash keys, bare Sapling keys, keys of another
// network and keys that leave no usable shielded key, in that order.
// Reads the Regtest NU2 height; performs no input or output.
util::Result<Imported> parse_import(chainspec::Network net, std::string_view text);

// The last step of every accepted import: drops the Sapling part on
// Orchard-only networks and refuses a key set without a usable part.
util::Result<Imported> finish_import(chainspec::Network net, keys::WalletKeys keys,
                                     std::string encoding);

util::WalletError invalid_orchard_item();
util::WalletError invalid_sapling_item();
util::WalletError invalid_sapling_extfvk();

// The 169-byte ZIP-32 extended full viewing key in Bech32 under the network's
// prefix.
std::string encode_sapling_extfvk(chainspec::Network net, std::span<const uint8_t, 169> key);

// Every viewing-key text of a wallet.
struct ViewingKeyExport {
  chainspec::Network network = chainspec::Network::Testnet;
  std::optional<std::string> ufvk;
  std::string uivk;
  std::optional<std::string> sapling_extfvk;
  std::optional<std::string> sapling_uivk;
  std::optional<std::string> sapling_ivk;
  bool operator==(const ViewingKeyExport&) const = default;
};

// What the export reads of an open wallet.
struct ExportSource {
  chainspec::Network network = chainspec::Network::Testnet;
  // The passphrase the wallet was opened or created with.
  std::span<const uint8_t> kept_passphrase;
  const keys::WalletKeys* keys = nullptr;
  // The seeded wallet's Sapling extended spending key (169 bytes); null for
  // a watch-only wallet.
  const keys::SaplingExtSk* sapling_extsk = nullptr;
  // A watch-only wallet's stored key text and its encoding.
  std::optional<std::string_view> watch_only_key;
  std::optional<std::string_view> watch_only_encoding;
};

// Checks the passphrase typed again (WrongPassphrase when it differs in
// length or any byte; compared without stopping early) and returns the
// texts. Named `export_keys` because `export` is reserved in C++.
util::Result<ViewingKeyExport> export_keys(const ExportSource& src,
                                           std::span<const uint8_t> passphrase);

// Constant-time equality of two byte strings of possibly different length.
bool passphrase_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace viewkey
