// Wallet files made by hand for the opening tests: any stored state, any
// envelope network and version, sealed with the cheapest key derivation a
// file may ask for so that each open stays fast.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/wallet_data.hpp"
#include "storage/atomic_write.hpp"
#include "storage/base64.hpp"
#include "storage/crypto.hpp"
#include "storage/wallet_file.hpp"
#include "support/wallet_support.hpp"
#include "transparent/keys.hpp"
#include "util/hex.hpp"
#include "wallet/wallet.hpp"

namespace opentest {

namespace fs = std::filesystem;
using chainspec::Network;

using testsupport::kTestPhrase;
inline constexpr std::string_view kPass = testsupport::kTestPassphrase;

inline keys::Seed seed() { return keys::seed_from_phrase(kTestPhrase); }

// Seals `plain` as a file of `version` whose envelope names `net`.
inline std::string sealed_text(std::string_view plain, Network net, uint32_t version = 2,
                               std::string_view pass = kPass) {
  storage::FileHeader h{std::string(storage::kWalletFormat), version, net,
                        {"argon2id", 8192, 1, 1, storage::base64_encode(std::vector<uint8_t>(16, 7))},
                        storage::base64_encode(std::vector<uint8_t>(24, 9))};
  auto key = storage::derive_key(storage::bytes_of(pass), h.kdf);
  EXPECT_TRUE(key);
  std::vector<uint8_t> buf(plain.begin(), plain.end());
  buf.resize(plain.size() + storage::kAeadTagBytes);
  const auto nonce = *storage::base64_decode(h.nonce);
  const std::string ad = storage::header_json(h);
  EXPECT_TRUE(storage::aead_seal_in_place(buf, storage::bytes_of(ad), std::span<const uint8_t, 24>(nonce.data(), 24),
                                          std::span<const uint8_t, 32>(key->data(), 32)));
  storage::FileRepr f{h, storage::base64_encode(buf)};
  return f.write();
}

inline std::string json_of(const records::WalletData& d) {
  util::SecretText t;
  EXPECT_TRUE(d.write_json(t));
  return std::string(t.begin(), t.end());
}

inline void write_text(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  ASSERT_TRUE(f.good());
}

// Writes the stored state as a file of `version` (envelope network: the
// state's own unless given).
inline void write_data(const fs::path& p, const records::WalletData& d, uint32_t version = 2,
                       std::optional<Network> envelope = std::nullopt) {
  write_text(p, sealed_text(json_of(d), envelope.value_or(d.network), version));
}

// A seeded wallet's stored state.
inline records::WalletData seeded(Network net = Network::Regtest) {
  auto d = testsupport::seeded_data(net);
  d.rpc = records::RpcConfig::own_node(net);
  d.next_external = 1;
  d.sapling = records::SaplingState{};
  return d;
}

inline std::string address_of(const keys::Seed& s, Network net, uint8_t chain, uint32_t index) {
  auto secret = transparent::derive_secret(net, s, chain, index);
  EXPECT_TRUE(secret);
  return transparent::address_of_secret(net, *secret);
}

// An imported key: the secret of index 100 of the external chain of a seed
// of sevens, so that it is none of the wallet's own keys.
inline transparent::SecretKey foreign_secret(uint32_t index = 100) {
  auto s = transparent::derive_secret(Network::Regtest, keys::Seed(64, 7), 0, index);
  EXPECT_TRUE(s);
  return *s;
}

inline records::ImportedKey imported(const transparent::SecretKey& secret, std::string hex, Network net) {
  records::ImportedKey k;
  k.secret_hex = util::secret_text(hex);
  k.address = transparent::address_of_secret(net, secret);
  return k;
}

// The stored state of the file at `p`, read directly.
inline std::optional<records::WalletData> read_data(const fs::path& p, uint32_t* version = nullptr) {
  auto f = testsupport::read_stored_wallet(p, kPass);
  if (!f) return std::nullopt;
  if (version) *version = f->version;
  return std::move(f->data);
}

// Drops an open wallet (and so releases its lock).
inline void drop(util::Result<wallet::Wallet>& w) { w = util::fail(util::WalletError::internal("dropped")); }

// Names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

// A scan point at `height` on the block `hash`, with an empty tree.
inline records::ScanPoint point(uint32_t height, const std::string& hash = std::string(64, 'a')) {
  records::ScanPoint p;
  p.height = height;
  p.block_hash = hash;
  p.tree = "00";
  return p;
}

}  // namespace opentest
