// Transparent keys: BIP-32 against published vectors, addresses, scripts and
// the WIF refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "address/base58.hpp"
#include "support/vectors.hpp"
#include "transparent/keys.hpp"
#include "util/hex.hpp"

using chainspec::Network;
using transparent::kHardened;

namespace {

std::string hex(std::span<const uint8_t> b) { return util::to_hex(b); }

// The key and chain code of an xprv text (Base58Check of 78 bytes).
std::pair<std::string, std::string> xprv_parts(const std::string& xprv) {
  // The 78 bytes are 4 version, 1 depth, 4 fingerprint and 4 child number, so the chain code
  // starts at 13; the key data starts at 45 with a zero pad byte, so the key proper starts at 46.
  auto raw = address::base58check_decode(xprv);
  EXPECT_TRUE(raw && raw->size() == 78) << xprv;
  // After a bad decode the failure is already reported; empty strings make the comparisons fail
  // instead of reading past the buffer.
  if (!raw || raw->size() != 78) return {};
  return {hex(std::span(raw->data() + 46, 32)), hex(std::span(raw->data() + 13, 32))};
}

// Each English row holds the seed in column 2 and the master xprv in column 3; an empty path asks
// `bip32_derive` for the master key itself.
TEST(Bip32, MasterKeysOfTheBip39Vectors) {
  auto doc = nlohmann::json::parse(testsupport::read_file(testsupport::vectors_dir() / "bip39" / "vectors.json"));
  for (const auto& row : doc["english"]) {
    auto seed = testsupport::unhex(row[2]);
    auto k = transparent::bip32_derive(seed, {});
    ASSERT_TRUE(k);
    auto [key, chain] = xprv_parts(row[3]);
    EXPECT_EQ(hex(k->key), key);
    EXPECT_EQ(hex(k->chain_code), chain);
  }
}

TEST(Bip32, PublishedChainOfVectorOne) {
  const auto seed = testsupport::unhex("000102030405060708090a0b0c0d0e0f");
  struct Case {
    std::vector<uint32_t> path;
    const char* key;
  };
  // Each path extends the previous one; `| kHardened` marks a hardened step, so the second case is
  // m/0'.
  const Case cases[] = {
      {{}, "e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35"},
      {{0 | kHardened}, "edb2e14f9ee77d26dd93b4ecede8d16ed408ce149b6cd80b0715a2d911a0afea"},
      {{0 | kHardened, 1}, "3c6cb8d0f6a264c91ea8b5030fadaa8e538b020f0a387421a12de9319dc93368"},
      {{0 | kHardened, 1, 2 | kHardened}, "cbce0d719ecf7431d88e6a89fa1483e02e35092af60c042b1df2ff59fa424dca"},
      {{0 | kHardened, 1, 2 | kHardened, 2}, "0f479245fb19a38a1954c5c7c0ebab2f9bdfd96a17563ef28a6a4b1a2a764ef4"},
      {{0 | kHardened, 1, 2 | kHardened, 2, 1000000000},
       "471b76e389e528d6de6d816857e012c5455051cad6660850e58372a6c3e6e7c8"},
  };
  for (const auto& c : cases) {
    auto k = transparent::bip32_derive(seed, c.path);
    ASSERT_TRUE(k);
    EXPECT_EQ(hex(k->key), c.key) << c.path.size();
  }
}

TEST(Bip32, ZcashAccountKeys) {
  // Account keys m/44'/133'/account' of the seed 00..1f.
  std::vector<uint8_t> seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  auto rows = testsupport::zcash_rows("bip_0032.json");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const uint32_t account = row["account"];
    // Every step is hardened; the row's `c`, `pk` and `address` are the chain code, the compressed
    // public key and its HASH160, in hex.
    const std::vector<uint32_t> path = {44 | kHardened, 133 | kHardened, account | kHardened};
    auto k = transparent::bip32_derive(seed, path);
    ASSERT_TRUE(k);
    EXPECT_EQ(hex(k->chain_code), row["c"].get<std::string>());
    auto pk = transparent::public_key_of(k->key);
    EXPECT_EQ(hex(pk), row["pk"].get<std::string>());
    EXPECT_EQ(hex(transparent::hash160_of_pubkey(pk)), row["address"].get<std::string>());
  }
}

TEST(Bip32, ZcashUnifiedAddressTransparentReceivers) {
  // The P2PKH receivers are HASH160 of m/44'/133'/account'/0/index.
  int checked = 0;
  for (const auto& row : testsupport::zcash_rows("unified_address.json")) {
    // Rows without a transparent receiver are skipped; the final check that more than 3 rows ran
    // keeps skipping from emptying the test.
    if (row["p2pkh_bytes"].is_null()) continue;
    const uint32_t account = row["account"];
    const uint32_t index = row["diversifier_index"];
    auto seed = testsupport::unhex(row["root_seed"]);
    // Chain 0 and the diversifier index are non-hardened steps.
    const std::vector<uint32_t> path = {44 | kHardened, 133 | kHardened, account | kHardened, 0, index};
    auto k = transparent::bip32_derive(seed, path);
    ASSERT_TRUE(k);
    EXPECT_EQ(hex(transparent::hash160_of_pubkey(transparent::public_key_of(k->key))),
              row["p2pkh_bytes"].get<std::string>());
    ++checked;
  }
  EXPECT_GT(checked, 3);
}

// Bytes 1, 4, 7, ... up to 3*63+1 = 190, so none wraps.
std::vector<uint8_t> seed64() {
  std::vector<uint8_t> s(64);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(3 * i + 1);
  return s;
}

TEST(DeriveSecret, FollowsTheNetworksCoinType) {
  const auto seed = seed64();
  // Mainnet must use coin type 8733 while Testnet and Regtest share 1, so Regtest keys equal
  // Testnet keys for the same seed.
  for (auto [net, coin] : {std::pair{Network::Mainnet, 8733u}, {Network::Testnet, 1u}, {Network::Regtest, 1u}}) {
    for (uint8_t chain : {0, 1}) {
      auto got = transparent::derive_secret(net, seed, chain, 7);
      ASSERT_TRUE(got);
      // A bare `kHardened` is account 0'; chain and index stay non-hardened.
      const std::vector<uint32_t> path = {44 | kHardened, coin | kHardened, kHardened, chain, 7};
      EXPECT_EQ(hex(*got), hex(transparent::bip32_derive(seed, path)->key));
    }
  }
  // Fails if both networks derived along the same path.
  EXPECT_NE(hex(*transparent::derive_secret(Network::Mainnet, seed, 0, 0)),
            hex(*transparent::derive_secret(Network::Testnet, seed, 0, 0)));
}

TEST(DeriveSecret, Refusals) {
  const auto seed = seed64();
  // 0x7fffffff is the largest index accepted; one more sets the hardened bit and must be refused.
  EXPECT_TRUE(transparent::derive_secret(Network::Testnet, seed, 0, 0x7fffffff));
  struct Case {
    size_t seed_len;
    uint32_t index;
    const char* message;
  };
  const Case cases[] = {
      {64, 0x80000000u, "internal error: address index out of range"},
      {64, 0xffffffffu, "internal error: address index out of range"},
      {20, 0, "internal error: bip32: seed length invalid"},
      {0, 0, "internal error: bip32: seed length invalid"},
      {65, 0, "internal error: bip32: seed length invalid"},
  };
  for (const auto& c : cases) {
    // Builds a seed of `seed_len` bytes: up to 64 from `seed`, padded with 7, so the 65-byte case
    // is `seed` plus one byte 7.
    std::vector<uint8_t> s(seed.begin(), seed.begin() + std::min<size_t>(c.seed_len, 64));
    s.resize(c.seed_len, 7);
    auto r = transparent::derive_secret(Network::Testnet, s, 0, c.index);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // 16 and 32 bytes must be accepted, like the 64-byte seeds above.
  for (size_t len : {16, 32})
    EXPECT_TRUE(transparent::derive_secret(Network::Testnet, std::vector<uint8_t>(len, 9), 1, 0));
}

TEST(Addresses, PrefixesLengthAndScript) {
  const auto seed = seed64();
  for (uint32_t i = 0; i < 20; ++i) {
    auto k = transparent::derive_secret(Network::Mainnet, seed, 0, i);
    auto main = transparent::address_of_secret(Network::Mainnet, *k);
    EXPECT_EQ(main.size(), 35u);
    EXPECT_TRUE(main.starts_with("Q1")) << main;
    for (auto net : {Network::Testnet, Network::Regtest}) {
      auto t = transparent::address_of_secret(net, *k);
      EXPECT_EQ(t.size(), 35u);
      EXPECT_TRUE(t.starts_with("qm")) << t;
    }
  }
  // The address is Base58Check of the version and HASH160 of the compressed key.
  auto k = transparent::derive_secret(Network::Testnet, seed, 0, 0);
  auto pk = transparent::public_key_of(*k);
  // A compressed key starts with 02 or 03, by the parity of y.
  EXPECT_TRUE(pk[0] == 0x02 || pk[0] == 0x03);
  auto h = transparent::hash160_of_pubkey(pk);
  // Two version bytes and the 20-byte hash make a 22-byte payload.
  std::vector<uint8_t> payload = {0x1B, 0x75};
  payload.insert(payload.end(), h.begin(), h.end());
  EXPECT_EQ(transparent::address_of_secret(Network::Testnet, *k), address::base58check_encode(payload));

  auto script = transparent::p2pkh_script(h);
  // OP_DUP OP_HASH160, a 20-byte push, the hash, then OP_EQUALVERIFY OP_CHECKSIG.
  EXPECT_EQ(hex(script), "76a914" + hex(h) + "88ac");
}

// ---- WIF --------------------------------------------------------------------

const std::string kKeyHex = "0c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72aa1d";

// Payload is one version byte, the 32 key bytes, then `tail`; the default 0x01 marks a compressed
// key, and an empty tail gives the 33-byte uncompressed form.
std::string wif(uint8_t version, const std::string& key_hex, std::vector<uint8_t> tail = {0x01}) {
  std::vector<uint8_t> p = {version};
  auto k = testsupport::unhex(key_hex);
  p.insert(p.end(), k.begin(), k.end());
  p.insert(p.end(), tail.begin(), tail.end());
  return address::base58check_encode(p);
}

TEST(Wif, Accepted) {
  struct Case {
    Network net;
    std::string text;
  };
  // 0xEF must be accepted on Testnet and Regtest alike; the last case requires spaces, tabs,
  // newlines and U+3000 around the text to be trimmed.
  const Case cases[] = {
      {Network::Testnet, wif(0xEF, kKeyHex)},
      {Network::Regtest, wif(0xEF, kKeyHex)},
      {Network::Mainnet, wif(0x80, kKeyHex)},
      {Network::Testnet, " \t" + wif(0xEF, kKeyHex) + "\n\u3000"},
  };
  for (const auto& c : cases) {
    auto k = transparent::parse_wif(c.net, c.text);
    ASSERT_TRUE(k) << c.text << ": " << k.error().message();
    EXPECT_EQ(hex(*k), kKeyHex);
  }
  // The published compressed Mainnet WIF of this key.
  auto k = transparent::parse_wif(Network::Mainnet, "KwdMAjGmerYanjeui5SHS7JkmpZvVipYvB2LJGU1ZxJwYvP98617");
  ASSERT_TRUE(k);
  EXPECT_EQ(hex(*k), kKeyHex);
}

TEST(Wif, RefusalsInOrder) {
  // A secret equal to `order` must be refused as out of range.
  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  std::string changed = wif(0xEF, kKeyHex);
  // Changing one character keeps the text Base58 but breaks its checksum.
  changed[10] = changed[10] == 'a' ? 'b' : 'a';
  struct Case {
    Network net;
    std::string text;
    const char* message;
  };
  // All cases share one key so only version, tail, length and network vary. "0OIl" are outside the
  // Base58 alphabet and must fail like a bad checksum. A {0x02} tail is the right length with the
  // wrong flag, and a lone version byte is too short; both give the length/format message.
  const Case cases[] = {
      {Network::Testnet, changed, "invalid key: not a Base58Check WIF key"},
      {Network::Testnet, "", "invalid key: not a Base58Check WIF key"},
      {Network::Testnet, "0OIl" + wif(0xEF, kKeyHex), "invalid key: not a Base58Check WIF key"},
      {Network::Testnet, wif(0x80, kKeyHex), "address is for Mainnet, but this wallet is on Testnet"},
      {Network::Regtest, wif(0x80, kKeyHex), "address is for Mainnet, but this wallet is on Regtest"},
      {Network::Mainnet, wif(0xEF, kKeyHex), "address is for Testnet, but this wallet is on Mainnet"},
      {Network::Mainnet, wif(0x42, kKeyHex), "address is for an unknown network, but this wallet is on Mainnet"},
      // The network is checked before the key's range.
      {Network::Mainnet, wif(0xEF, std::string(64, '0')), "address is for Testnet, but this wallet is on Mainnet"},
      {Network::Testnet, wif(0xEF, std::string(64, '0')), "invalid key: secret out of range"},
      {Network::Testnet, wif(0xEF, order), "invalid key: secret out of range"},
      {Network::Testnet, wif(0xEF, kKeyHex, {}),
       "invalid key: uncompressed WIF keys are not supported (tovalin-keygen emits compressed keys)"},
      {Network::Testnet, wif(0x80, kKeyHex, {}),
       "invalid key: uncompressed WIF keys are not supported (tovalin-keygen emits compressed keys)"},
      {Network::Testnet, wif(0xEF, kKeyHex, {0x02}), "invalid key: unexpected WIF length/format"},
      // Longer than any WIF key (52 characters): refused before decoding.
      {Network::Testnet, wif(0xEF, kKeyHex, {0x01, 0x01}), "invalid key: not a Base58Check WIF key"},
      {Network::Testnet, address::base58check_encode(std::vector<uint8_t>{0xEF}),
       "invalid key: unexpected WIF length/format"},
  };
  // Each case must fail with exactly this message, so when a text breaks two rules the test pins
  // which check runs first.
  for (const auto& c : cases) {
    auto r = transparent::parse_wif(c.net, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

}  // namespace
