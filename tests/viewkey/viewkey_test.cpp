// Viewing-key import (every refusal, in its order) and export.
#include <gtest/gtest.h>
#include <shielded/keys.h>

#include <array>
#include <numeric>
#include <string>
#include <vector>

#include "address/bech32.hpp"
#include "address/f4jumble.hpp"
#include "address/unified.hpp"
#include "chainspec/network.hpp"
#include "keys/wallet_keys.hpp"
#include "support/wallet_support.hpp"
#include "viewkey/viewkey.hpp"
#include "wallet/wallet.hpp"

namespace {

using chainspec::Network;
using util::WalletError;
namespace uni = address::unified;

// iota on uint8_t wraps after 255; for the 64-byte seeds used here the bytes run from start to
// start+63.
std::vector<uint8_t> range_seed(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> s(n);
  std::iota(s.begin(), s.end(), start);
  return s;
}

// Function-local statics derive the keys once per process from the same 64-byte seed. The result
// of from_seed is dereferenced without a check. Every network other than Mainnet gets the Testnet
// keys.
const keys::SeedKeys& seed_keys(Network net) {
  static const keys::SeedKeys testnet = *keys::WalletKeys::from_seed(range_seed(64), Network::Testnet);
  static const keys::SeedKeys mainnet = *keys::WalletKeys::from_seed(range_seed(64), Network::Mainnet);
  return net == Network::Mainnet ? mainnet : testnet;
}

// Copies the bytes into the item, so the caller's buffer may go away afterwards.
uni::Item item(uint32_t typecode, std::span<const uint8_t> v) { return uni::Item{typecode, {v.begin(), v.end()}}; }

// Uses the encoder's own container rules. If it refuses, the failure is recorded without stopping
// the test and an empty string is returned for the caller to feed onward.
std::string container(std::string_view hrp, uni::Kind kind, std::vector<uni::Item> items) {
  auto t = uni::encode(hrp, kind, std::move(items));
  EXPECT_TRUE(t) << t.error();
  return t ? *t : std::string();
}

// Text forms of the Testnet seed keys.
std::string ufvk(Network net) { return *seed_keys(Network::Testnet).keys.encode_ufvk(net); }
// The helpers above and below always take key material from the Testnet keys and re-encode it
// under the given network's prefix. Wrong-network cases therefore differ only in prefix, not in
// key bytes.
std::string uivk(Network net) { return *seed_keys(Network::Testnet).keys.encode_uivk(net); }
// The 169 bytes of the extended Sapling full viewing key derived from the Testnet spending key;
// the value is dereferenced without a check.
std::array<uint8_t, 169> extfvk_bytes() {
  return *keys::sapling_extfvk_of(seed_keys(Network::Testnet).sapling_extsk);
}
std::string extfvk(Network net) { return viewkey::encode_sapling_extfvk(net, extfvk_bytes()); }

// Plain Bech32, not Bech32m, which is the variant the bare and extended Sapling texts are expected
// in.
std::string bech32(std::string_view hrp, std::span<const uint8_t> bytes) {
  return address::bech32::encode_bytes(hrp, bytes, address::bech32::Variant::Bech32);
}

const std::string kSpending =
    "this is a spending key, not a viewing key; a watch-only wallet never holds a spending key";
const std::string kNotTovalin = "not a Tovalin viewing key (expected quview\u2026, quivk\u2026 or qxview\u2026)";
const std::string kNoItem = "the key has no Sapling or Orchard item; transparent viewing keys are not supported";
std::string zcash(std::string_view kind) {
  return "this is a Zcash " + std::string(kind) +
         "; Tovalin viewing keys start with quview, quivk or qxview (see `viewing-key`)";
}
std::string orchard_only(std::string_view net) {
  return "Tovalin " + std::string(net) +
         " is Orchard only and this key has no Orchard item; import the unified viewing key (`viewing-key`) of a " +
         std::string(net) + " wallet";
}
// Builds the expected refusal for a bare Sapling key. The wording differs for incoming and full
// keys, and the `--incoming` flag appears only for the incoming one.
std::string bare(bool incoming, std::string_view hrp) {
  return "a bare Sapling " + std::string(incoming ? "incoming viewing" : "full viewing") + " key (" +
         std::string(hrp) +
         "\u2026) has no diversifier key, so a watch-only wallet could neither make deposit addresses nor "
         "attribute deposits to them; import the unified " +
         std::string(incoming ? "incoming" : "full") + " viewing key (`viewing-key" +
         (incoming ? " --incoming" : "") + "` on the wallet that holds the seed) instead";
}

// One refusal case. The name is printed on failure, net is the wallet's network, text is what the
// user typed, and expected is the exact error required.
struct Refusal {
  const char* name;
  Network net;
  std::string text;
  WalletError expected;
};

// The numbered groups follow the order in which parse_import checks its input. Many texts would
// also fail a later check, so getting the earlier group's error shows that that check runs first.
// For example, "qsecret-Key-Test1qqqq" is not valid Bech32, yet it must be refused as a spending
// key rather than as an unknown text.
std::vector<Refusal> refusals() {
  const auto& k = seed_keys(Network::Testnet).keys;
  const auto dfvk = *k.sapling_dfvk();
  const auto fvk = *k.orchard_fvk();
  const auto sivk = *k.sapling_external_ivk();
  const auto oivk = *k.orchard_external_ivk();
  // Byte patterns that the item checks refuse, as the expected errors below require.
  std::array<uint8_t, 128> bad_dfvk{};
  bad_dfvk.fill(0xff);
  std::array<uint8_t, 96> bad_fvk{};
  bad_fvk.fill(0xff);
  std::array<uint8_t, 64> bad_ivk{};
  // Only the last byte of this incoming-key pattern is set; the rest stays zero.
  bad_ivk[63] = 0xff;
  // A 65-byte item used under typecode 0, the transparent item.
  std::array<uint8_t, 65> tkey{};
  tkey[0] = 0x02;
  // Unknown items carry 40 bytes so that the raw encoding is long enough for F4Jumble to accept.
  const std::vector<uint8_t> unknown(40, 0x11);  // long enough for F4Jumble

  auto extfvk_soft = extfvk_bytes();
  extfvk_soft[8] = 0;  // child index 0 at depth 3: not hardened
  auto extfvk_master_index = extfvk_bytes();
  extfvk_master_index[0] = 0;  // depth 0 with a child index
  auto extfvk_bad_ak = extfvk_bytes();
  // Overwrites the 32 bytes from offset 41, which the case names ak, with 0xff.
  std::fill(extfvk_bad_ak.begin() + 41, extfvk_bad_ak.begin() + 73, 0xff);
  const auto full_extfvk = extfvk_bytes();
  // A view of the first 168 bytes, one short of the full length.
  const std::span<const uint8_t> short_extfvk(full_extfvk.data(), 168);

  std::string damaged = ufvk(Network::Testnet);
  // Swapping between 'q' and 'p' always changes the character, whatever it was. It lies inside the
  // six-character Bech32 checksum, so decoding fails on the checksum.
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'q' ? 'p' : 'q';

  // Keeps the last 32 of sivk's 64 bytes, encoded under the bare incoming-key prefix.
  const std::string ivk_only = bech32("qivktestsapling", std::span<const uint8_t>(sivk).subspan(32));

  // Encoded without the container rules of the encoder.
  auto jumbled_container = [](std::string_view hrp, std::vector<uni::Item> items) {
    // Builds the Bech32m text by hand: raw item encoding, then F4Jumble, then 5-bit conversion.
    // This skips uni::encode's checks, so only the parser's container rules can refuse it.
    auto raw = uni::raw_encoding(hrp, items);
    auto jumbled = address::f4jumble(*raw);
    return address::bech32::encode(hrp, address::bech32::bytes_to_5bit(*jumbled), address::bech32::Variant::Bech32m);
  };

  return {
      // 1: spending keys (named in the prefix), before any decoding
      {"secret", Network::Testnet, "qsecret-Key-Test1qqqq", WalletError::invalid_key(kSpending)},
      {"SECRET", Network::Testnet, "  SECRET-EXTENDED-KEY-MAIN1QQQ\n", WalletError::invalid_key(kSpending)},
      {"zcash secret", Network::Testnet, "secret-extended-key-main1abc", WalletError::invalid_key(kSpending)},
      {"secret without a separator", Network::Testnet, "my-secret-key", WalletError::invalid_key(kSpending)},
      // 2: keys of the outside Zcash network
      {"zcash ufvk", Network::Testnet, "  UVIEW1abcdef", WalletError::invalid_key(zcash("unified full viewing key"))},
      {"zcash uivk", Network::Testnet, "uivk1qqq", WalletError::invalid_key(zcash("unified incoming viewing key"))},
      {"zcash sapling", Network::Testnet, "zxviews1qqq", WalletError::invalid_key(zcash("Sapling viewing key"))},
      // 3: unified full viewing key of another network
      {"ufvk testnet on mainnet", Network::Mainnet, ufvk(Network::Testnet),
       WalletError::wrong_network("Testnet", Network::Mainnet)},
      {"ufvk regtest on testnet", Network::Testnet, ufvk(Network::Regtest),
       WalletError::wrong_network("Regtest", Network::Testnet)},
      // 4: its items, Sapling first
      {"ufvk bad sapling and orchard", Network::Testnet,
       container("quviewtest", uni::Kind::FullViewingKey, {item(2, bad_dfvk), item(3, bad_fvk)}),
       viewkey::invalid_sapling_item()},
      {"ufvk bad orchard", Network::Testnet,
       container("quviewtest", uni::Kind::FullViewingKey, {item(2, dfvk), item(3, bad_fvk)}),
       viewkey::invalid_orchard_item()},
      // 5: unified incoming viewing key of another network
      {"uivk mainnet on testnet", Network::Testnet, uivk(Network::Mainnet),
       WalletError::wrong_network("Mainnet", Network::Testnet)},
      // 6: its items, Sapling first
      {"uivk bad sapling", Network::Testnet,
       container("quivktest", uni::Kind::IncomingViewingKey, {item(2, bad_ivk), item(3, bad_ivk)}),
       viewkey::invalid_sapling_item()},
      {"uivk bad orchard", Network::Testnet,
       container("quivktest", uni::Kind::IncomingViewingKey, {item(2, sivk), item(3, std::array<uint8_t, 64>{})}),
       viewkey::invalid_orchard_item()},
      // 7: bare Sapling keys, on any network
      {"bare ivk", Network::Mainnet, ivk_only, WalletError::invalid_key(bare(true, "qivktestsapling"))},
      {"bare fvk", Network::Testnet, bech32("qviews", std::span<const uint8_t>(dfvk).first(96)),
       WalletError::invalid_key(bare(false, "qviews"))},
      // 8: extended full viewing key of another network
      {"extfvk mainnet on testnet", Network::Testnet, extfvk(Network::Mainnet),
       WalletError::wrong_network("Mainnet", Network::Testnet)},
      // 9: its bytes do not read
      {"extfvk short", Network::Testnet, bech32("qxviewtestsapling", short_extfvk), viewkey::invalid_sapling_extfvk()},
      {"extfvk soft index", Network::Testnet, bech32("qxviewtestsapling", extfvk_soft), viewkey::invalid_sapling_extfvk()},
      {"extfvk master index", Network::Testnet, bech32("qxviewtestsapling", extfvk_master_index),
       viewkey::invalid_sapling_extfvk()},
      {"extfvk bad ak", Network::Testnet, bech32("qxviewtestsapling", extfvk_bad_ak), viewkey::invalid_sapling_extfvk()},
      // 10: nothing matched
      {"garbage", Network::Testnet, "hello", WalletError::invalid_key(kNotTovalin)},
      {"empty", Network::Testnet, " \n", WalletError::invalid_key(kNotTovalin)},
      {"damaged checksum", Network::Testnet, damaged, WalletError::invalid_key(kNotTovalin)},
      {"upper-case ufvk", Network::Testnet, [] {
         // The whole text is upper-cased, prefix included, and must be refused as not a Tovalin
         // key rather than decoded.
         std::string s = ufvk(Network::Testnet);
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }(), WalletError::invalid_key(kNotTovalin)},
      {"transparent only", Network::Testnet, [&] {
         // The container rules fail, so this is no unified key at all.
         auto raw = uni::raw_encoding("quviewtest", std::vector<uni::Item>{item(0, tkey)});
         // A container holding only a transparent item, built by hand because the encoder's rules
         // would refuse it.
         auto jumbled = address::f4jumble(*raw);
         return address::bech32::encode("quviewtest", address::bech32::bytes_to_5bit(*jumbled),
                                        address::bech32::Variant::Bech32m);
       }(), WalletError::invalid_key(kNotTovalin)},
      {"bech32m sapling prefix", Network::Testnet,
       address::bech32::encode_bytes("qxviewtestsapling", extfvk_bytes(), address::bech32::Variant::Bech32m),
       WalletError::invalid_key(kNotTovalin)},
      {"sapling address", Network::Testnet, bech32("qtestsapling", std::array<uint8_t, 43>{}),
       WalletError::invalid_key(kNotTovalin)},
      // "secret" in the data part is no spending-key marker.
      {"secret after the separator", Network::Testnet, "quviewtest1Secret", WalletError::invalid_key(kNotTovalin)},
      {"SECRET after a real key", Network::Testnet, ufvk(Network::Testnet) + "SECRET",
       WalletError::invalid_key(kNotTovalin)},
      // A viewing key never holds a P2SH item: the container is refused.
      {"ufvk with a P2SH item", Network::Testnet,
       jumbled_container("quviewtest", {item(1, std::array<uint8_t, 20>{}), item(2, dfvk), item(3, fvk)}),
       WalletError::invalid_key(kNotTovalin)},
      {"uivk with a P2SH item", Network::Testnet,
       jumbled_container("quivktest", {item(1, std::array<uint8_t, 20>{}), item(2, sivk), item(3, oivk)}),
       WalletError::invalid_key(kNotTovalin)},
      // 11: Orchard-only networks need an Orchard item
      {"mainnet sapling-only uivk", Network::Mainnet,
       container("quivk", uni::Kind::IncomingViewingKey, {item(2, sivk)}),
       WalletError::invalid_key(orchard_only("Mainnet"))},
      {"mainnet extfvk", Network::Mainnet, extfvk(Network::Mainnet), WalletError::invalid_key(orchard_only("Mainnet"))},
      {"mainnet unknown only", Network::Mainnet,
       container("quview", uni::Kind::FullViewingKey, {item(0xfffd, unknown)}),
       WalletError::invalid_key(orchard_only("Mainnet"))},
      // 12: no usable item elsewhere
      {"testnet unknown only", Network::Testnet,
       container("quviewtest", uni::Kind::FullViewingKey, {item(0xfffd, unknown)}), WalletError::invalid_key(kNoItem)},
      {"testnet uivk transparent and unknown", Network::Testnet,
       container("quivktest", uni::Kind::IncomingViewingKey, {item(0, tkey), item(0xfff0, unknown)}),
       WalletError::invalid_key(kNoItem)},
  };
}

// Each case must fail with exactly its expected error. The case name and the actual message are
// printed so that an out-of-order refusal is easy to spot.
TEST(ParseImport, RefusalsInOrder) {
  for (const auto& r : refusals()) {
    auto got = viewkey::parse_import(r.net, r.text);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error(), r.expected) << r.name << ": " << got.error().message();
  }
}

// Eight Bech32 characters carry 40 bits, exactly five bytes. Character 16 starts at bit 80, which
// is byte 10. Each character's charset index is shifted in five bits at a time, and the bytes are
// stored big-endian into offsets 10 to 14. The data part then reads "secret", and the key must
// still import, since only a marker before the separator counts.
TEST(ParseImport, SecretSpelledByTheDataOfAGenuineKey) {
  // The chain code is free: bytes 10 to 14 of the key are characters 16 to
  // 23 of its data part, here "secret" and two more.
  const std::string charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  uint64_t bits = 0;
  for (char c : std::string("secretqq")) bits = (bits << 5) | charset.find(c);
  auto bytes = extfvk_bytes();
  for (int i = 0; i < 5; ++i) bytes[10 + i] = static_cast<uint8_t>(bits >> (8 * (4 - i)));
  const std::string text = bech32("qxviewtestsapling", bytes);
  ASSERT_NE(text.find("secret"), std::string::npos) << text;
  auto got = viewkey::parse_import(Network::Testnet, text);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->encoding, "sapling-extfvk");
}

TEST(ParseImport, AcceptsUnifiedFullViewingKeyWithWhiteSpace) {
  const auto& k = seed_keys(Network::Testnet).keys;
  // Leading tab and space and trailing CR, LF and U+00A0 are all trimmed before decoding.
  auto got = viewkey::parse_import(Network::Testnet, " \t" + ufvk(Network::Testnet) + "\r\n\u00a0");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->encoding, "ufvk");
  EXPECT_EQ(got->keys, k);
}

// Typecode 0 and the unknown 0xfffd item are skipped. The key set must equal the seed's keys,
// built from the Sapling and Orchard items alone.
TEST(ParseImport, SkipsTransparentAndUnknownItems) {
  const auto& k = seed_keys(Network::Testnet).keys;
  std::array<uint8_t, 65> tkey{};
  tkey[0] = 0x03;
  auto text = container("quviewtest", uni::Kind::FullViewingKey,
                        {item(0, tkey), item(2, *k.sapling_dfvk()), item(3, *k.orchard_fvk()),
                         item(0xfffd, std::vector<uint8_t>(5, 7))});
  auto got = viewkey::parse_import(Network::Testnet, text);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->keys, k);
}

// An incoming key gives the incoming variants of both parts, so no full viewing key can be
// encoded. The same addresses are still derived, shown here at index 9.
TEST(ParseImport, IncomingViewingKeyGivesIncomingParts) {
  const auto& k = seed_keys(Network::Testnet).keys;
  auto got = viewkey::parse_import(Network::Testnet, uivk(Network::Testnet));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->encoding, "uivk");
  EXPECT_TRUE(std::holds_alternative<keys::SaplingIncoming>(got->keys.sapling()));
  EXPECT_TRUE(std::holds_alternative<keys::OrchardIncoming>(got->keys.orchard()));
  EXPECT_FALSE(got->keys.encode_ufvk(Network::Testnet));
  EXPECT_EQ(got->keys.orchard_address_at(9), k.orchard_address_at(9));
  EXPECT_EQ(got->keys.sapling_address_at(9).value(), k.sapling_address_at(9).value());
}

// On Mainnet the Sapling item of a unified key is dropped rather than refused, and the Orchard
// part is kept.
TEST(ParseImport, MainnetDropsTheSaplingPart) {
  auto got = viewkey::parse_import(Network::Mainnet, uivk(Network::Mainnet));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->keys.has_sapling());
  EXPECT_TRUE(std::holds_alternative<keys::OrchardIncoming>(got->keys.orchard()));
}

TEST(ParseImport, ExtendedFullViewingKeyAndTrailingBytes) {
  const auto& k = seed_keys(Network::Testnet).keys;
  auto got = viewkey::parse_import(Network::Testnet, extfvk(Network::Testnet));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->encoding, "sapling-extfvk");
  EXPECT_EQ(got->keys.sapling_dfvk(), k.sapling_dfvk());
  EXPECT_FALSE(got->keys.has_orchard());

  // Bytes after the 169th are not examined.
  const auto base = extfvk_bytes();
  // Three extra bytes after the 169 must give the same keys as the exact-length text.
  std::vector<uint8_t> longer(base.begin(), base.end());
  longer.insert(longer.end(), {1, 2, 3});
  auto got_long = viewkey::parse_import(Network::Testnet, bech32("qxviewtestsapling", longer));
  ASSERT_TRUE(got_long) << got_long.error().message();
  EXPECT_EQ(got_long->keys, got->keys);
}

// Text length is 17 prefix characters, the separator, ceil(bytes*8/5) data characters and 6
// checksum characters. For 624 bytes that is 4992 bits, or 999 characters, giving 1023 in all. For
// 625 bytes it is 5000 bits, or 1000 characters, giving 1024, which must be refused as not a
// Tovalin key.
TEST(ParseImport, ExtendedKeyTextOfAtMost1023Characters) {
  const auto base = extfvk_bytes();
  struct Case {
    size_t bytes;  // 624 bytes give 1023 characters, 625 give 1024
    size_t length;
    bool accepted;
  };
  for (const Case c : {Case{624, 1023, true}, Case{625, 1024, false}}) {
    std::vector<uint8_t> longer(base.begin(), base.end());
    longer.resize(c.bytes, 0x5a);
    const std::string text = bech32("qxviewtestsapling", longer);
    ASSERT_EQ(text.size(), c.length);
    auto got = viewkey::parse_import(Network::Testnet, text);
    EXPECT_EQ(got.has_value(), c.accepted) << c.length;
    if (!c.accepted && !got) {
      EXPECT_EQ(got.error(), WalletError::invalid_key(kNotTovalin));
    }
  }
}

// store_regtest_nu2 changes shared state, so it is reset to 0 before any ASSERT can leave the test
// early. With a Nu2 height of 1, the extended key is refused as Orchard-only, while the unified
// key imports with its Sapling part dropped.
TEST(ParseImport, RegtestFollowsItsNu2Height) {
  const std::string text = extfvk(Network::Regtest);
  EXPECT_TRUE(viewkey::parse_import(Network::Regtest, text));
  chainspec::store_regtest_nu2(1);
  auto got = viewkey::parse_import(Network::Regtest, text);
  auto full = viewkey::parse_import(Network::Regtest, ufvk(Network::Regtest));
  chainspec::store_regtest_nu2(0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), WalletError::invalid_key(orchard_only("Regtest")));
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->keys.has_sapling());
}

// Each published key's items are re-wrapped under this network's prefix. The import must succeed
// exactly when a Sapling or Orchard item is present, and each shielded part must match the
// vector's bytes.
TEST(ParseImport, OutsideVectorsReencodedUnderNetworkPrefix) {
  // The published keys' items, carried in this network's container.
  for (const auto& row : testsupport::zcash_rows("unified_full_viewing_keys.json")) {
    auto c = uni::decode(row["unified_fvk"].get<std::string>(), uni::Kind::FullViewingKey);
    ASSERT_TRUE(c) << c.error();
    auto got = viewkey::parse_import(Network::Testnet,
                                     container("quviewtest", uni::Kind::FullViewingKey, c->items));
    const bool any_shielded = !row["sapling_fvk_bytes"].is_null() || !row["orchard_fvk_bytes"].is_null();
    ASSERT_EQ(got.has_value(), any_shielded) << (got ? "" : got.error().message());
    if (!got) continue;
    if (!row["orchard_fvk_bytes"].is_null()) {
      const auto b = testsupport::unhex(row["orchard_fvk_bytes"]);
      const auto fvk = *got->keys.orchard_fvk();
      EXPECT_EQ(std::vector<uint8_t>(fvk.begin(), fvk.end()), b);
    }
    if (!row["sapling_fvk_bytes"].is_null()) {
      const auto b = testsupport::unhex(row["sapling_fvk_bytes"]);
      const auto dfvk = *got->keys.sapling_dfvk();
      EXPECT_EQ(std::vector<uint8_t>(dfvk.begin(), dfvk.end()), b);
    }
  }
}

// ---- Export -------------------------------------------------------------------

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The passphrase is checked before anything is exported. The extended key is then decoded by hand:
// byte 0 is the depth, 3, and bytes 5 to 8 are the child index {0,0,0,0x80}, which is 0 with the
// hardened bit set.
TEST(Export, SeededTestnetWalletGivesEveryText) {
  const auto& sk = seed_keys(Network::Testnet);
  viewkey::ExportSource src{Network::Testnet, bytes("pass phrase"), &sk.keys, &sk.sapling_extsk, {}, {}};
  auto e = viewkey::export_keys(src, bytes("pass phrase"));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->network, Network::Testnet);
  EXPECT_EQ(e->ufvk, ufvk(Network::Testnet));
  EXPECT_EQ(e->uivk, uivk(Network::Testnet));
  ASSERT_TRUE(e->sapling_extfvk && e->sapling_uivk && e->sapling_ivk);

  // The extended key is m/32'/1'/0': depth 3, child index 0'.
  auto d = address::bech32::decode(*e->sapling_extfvk, address::bech32::kSaplingMaxLength);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hrp, "qxviewtestsapling");
  auto raw = address::bech32::five_bit_to_bytes(d->data);
  ASSERT_TRUE(raw && raw->size() == 169);
  EXPECT_EQ((*raw)[0], 3);
  EXPECT_EQ(std::vector<uint8_t>(raw->begin() + 5, raw->begin() + 9), (std::vector<uint8_t>{0, 0, 0, 0x80}));

  // The Sapling ivk text holds 32 bytes; the Sapling-only unified key one item of 64.
  auto ivk = address::bech32::decode(*e->sapling_ivk, address::bech32::kSaplingMaxLength);
  ASSERT_TRUE(ivk);
  // The bare Sapling incoming-key text decodes to 32 bytes.
  EXPECT_EQ(address::bech32::five_bit_to_bytes(ivk->data)->size(), 32u);
  auto su = uni::decode(*e->sapling_uivk, uni::Kind::IncomingViewingKey);
  ASSERT_TRUE(su);
  ASSERT_EQ(su->items.size(), 1u);
  EXPECT_EQ(su->items[0].typecode, uni::kSapling);

  // Every exported key imports back to the same keys.
  EXPECT_EQ(viewkey::parse_import(Network::Testnet, *e->ufvk)->keys, sk.keys);
  EXPECT_EQ(viewkey::parse_import(Network::Testnet, *e->sapling_extfvk)->keys.sapling_dfvk(), sk.keys.sapling_dfvk());
}

// A Nu2 height of 0 or 5 keeps the Regtest extended key, and 1 removes it. The height is reset
// right after each export so that a failing assertion cannot leave it changed.
TEST(Export, RegtestExtendedKeyFollowsTheNu2Height) {
  const auto& sk = seed_keys(Network::Testnet);  // Regtest shares the Testnet coin type
  viewkey::ExportSource src{Network::Regtest, bytes("pw"), &sk.keys, &sk.sapling_extsk, {}, {}};
  for (const auto& [nu2, has_extfvk] : {std::pair{0u, true}, std::pair{5u, true}, std::pair{1u, false}}) {
    chainspec::store_regtest_nu2(nu2);
    auto e = viewkey::export_keys(src, bytes("pw"));
    chainspec::store_regtest_nu2(0);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->sapling_extfvk.has_value(), has_extfvk) << nu2;
    if (has_extfvk) {
      EXPECT_TRUE(e->sapling_extfvk->starts_with("qxviewregtestsapling1"));
    }
  }
}

// A Mainnet seed wallet exports no Sapling text, and both unified keys hold exactly one item, the
// Orchard one.
TEST(Export, SeededMainnetWalletHasOrchardOnly) {
  const auto& sk = seed_keys(Network::Mainnet);
  viewkey::ExportSource src{Network::Mainnet, bytes("pw"), &sk.keys, &sk.sapling_extsk, {}, {}};
  auto e = viewkey::export_keys(src, bytes("pw"));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_FALSE(e->sapling_extfvk);
  EXPECT_FALSE(e->sapling_uivk);
  EXPECT_FALSE(e->sapling_ivk);
  ASSERT_TRUE(e->ufvk);
  for (const auto& [text, kind] : {std::pair{*e->ufvk, uni::Kind::FullViewingKey},
                                   std::pair{e->uivk, uni::Kind::IncomingViewingKey}}) {
    auto c = uni::decode(text, kind);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->items.size(), 1u);
    EXPECT_EQ(c->items[0].typecode, uni::kOrchard);
  }
}

// A watch-only wallet returns its stored text unchanged as the extended key only while the stored
// encoding is "sapling-extfvk". Its unified keys are rebuilt from the keys and hold one Sapling
// item.
TEST(Export, WatchOnlyExtendedKeyIsExportedAsStored) {
  const std::string stored = extfvk(Network::Testnet);
  auto imp = viewkey::parse_import(Network::Testnet, stored);
  ASSERT_TRUE(imp);
  viewkey::ExportSource src{Network::Testnet, bytes(""), &imp->keys, nullptr, stored, imp->encoding};
  auto e = viewkey::export_keys(src, bytes(""));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->sapling_extfvk, stored);
  for (const auto& [text, kind] : {std::pair{*e->ufvk, uni::Kind::FullViewingKey},
                                   std::pair{e->uivk, uni::Kind::IncomingViewingKey}}) {
    auto c = uni::decode(text, kind);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->items.size(), 1u);
    EXPECT_EQ(c->items[0].typecode, uni::kSapling);
  }

  // Another encoding's text is never passed off as an extended key.
  src.watch_only_encoding = "ufvk";
  EXPECT_FALSE(viewkey::export_keys(src, bytes(""))->sapling_extfvk);
}

// Sapling full plus Orchard incoming cannot form a full unified key, but the incoming unified key
// holds both items, Sapling first, and the Sapling-only texts are still given.
TEST(Export, MixedPartsGiveNoUnifiedFullViewingKey) {
  const auto& k = seed_keys(Network::Testnet).keys;
  auto mixed = keys::WalletKeys::make(keys::SaplingFull{*k.sapling_dfvk()},
                                      keys::OrchardIncoming{*k.orchard_external_ivk()});
  ASSERT_TRUE(mixed);
  viewkey::ExportSource src{Network::Testnet, bytes("x"), &*mixed, nullptr, {}, {}};
  auto e = viewkey::export_keys(src, bytes("x"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->ufvk);
  auto c = uni::decode(e->uivk, uni::Kind::IncomingViewingKey);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->items.size(), 2u);
  EXPECT_EQ(c->items[0].typecode, uni::kSapling);
  EXPECT_TRUE(e->sapling_uivk);
  EXPECT_TRUE(e->sapling_ivk);
}

// The comparison is exact over the bytes. A dropped or changed last character, a trailing space,
// an empty text and a case change are all refused.
TEST(Export, PassphraseMustMatchExactly) {
  const auto& sk = seed_keys(Network::Testnet);
  viewkey::ExportSource src{Network::Testnet, bytes("correct horse"), &sk.keys, &sk.sapling_extsk, {}, {}};
  for (std::string_view typed : {"correct hors", "correct horsf", "correct horse ", "", "Correct horse"}) {
    auto e = viewkey::export_keys(src, bytes(typed));
    ASSERT_FALSE(e) << typed;
    EXPECT_EQ(e.error(), WalletError::wrong_passphrase());
  }
  EXPECT_TRUE(viewkey::passphrase_equal(bytes(""), bytes("")));
}

// With no parts, the error comes from building the unified incoming key and is passed on as an
// internal error with that text.
TEST(Export, EmptyKeySetFails) {
  const keys::WalletKeys none;
  viewkey::ExportSource src{Network::Testnet, bytes("p"), &none, nullptr, {}, {}};
  auto e = viewkey::export_keys(src, bytes("p"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), WalletError::internal("unified IVK: UA only contains transparent items"));
}

// ---- The wallet's own key set and export --------------------------------------

// A watch-only wallet of a stored key text; a refused key keeps its reason in
// `built`.
std::unique_ptr<testsupport::TempWallet> watch_only(Network net, std::string_view stored, std::string encoding) {
  // The stored text is held as secret text together with the encoding name it was imported under.
  records::WalletData d;
  d.network = net;
  d.watch_only = records::WatchOnlyData{util::secret_text(stored), std::move(encoding), 0};
  return testsupport::build_temp_wallet(std::move(d));
}

// Opening a wallet judges the stored key again under the wallet's network and the current Nu2
// height. A refusal surfaces as corrupt, with "watch-only key: " before the inner message. The
// height is restored right after building and before any check.
TEST(WalletViewingKeys, StoredKeyIsJudgedAgainWhenOpened) {
  struct Case {
    const char* name;
    Network net;
    uint32_t nu2;
    std::string stored;
    std::string encoding;
    std::optional<WalletError> inner;  // none: the key loads
  };
  const Case cases[] = {
      {"testnet extfvk", Network::Testnet, 0, extfvk(Network::Testnet), "sapling-extfvk", std::nullopt},
      {"regtest extfvk", Network::Regtest, 0, extfvk(Network::Regtest), "sapling-extfvk", std::nullopt},
      {"regtest extfvk after NU2 at 1", Network::Regtest, 1, extfvk(Network::Regtest), "sapling-extfvk",
       WalletError::invalid_key(orchard_only("Regtest"))},
      {"testnet ufvk on mainnet", Network::Mainnet, 0, ufvk(Network::Testnet), "ufvk",
       WalletError::wrong_network("Testnet", Network::Mainnet)},
      {"garbage", Network::Testnet, 0, "hello", "ufvk", WalletError::invalid_key(kNotTovalin)},
  };
  for (const auto& c : cases) {
    chainspec::store_regtest_nu2(c.nu2);
    auto o = watch_only(c.net, c.stored, c.encoding);
    const auto& st = o->built;
    chainspec::store_regtest_nu2(0);
    if (!c.inner) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), WalletError::corrupt("watch-only key: " + c.inner->message())) << c.name;
  }
}

// Only the exact passphrase "pw" exports; an extra character, a missing character, a trailing
// space and an empty text are all refused. The export then returns the stored extended key text
// together with the unified and Sapling incoming texts.
TEST(WalletViewingKeys, ExportChecksThePassphraseAndKeepsTheStoredText) {
  const std::string stored = extfvk(Network::Testnet);
  auto o = watch_only(Network::Testnet, stored, "sapling-extfvk");
  ASSERT_TRUE(o->w) << o->built.error().message();
  for (std::string_view typed : {"pX", "p", "pw ", ""}) {
    auto e = o->w->export_viewing_keys(bytes(typed));
    ASSERT_FALSE(e) << typed;
    EXPECT_EQ(e.error(), WalletError::wrong_passphrase());
  }
  auto e = o->w->export_viewing_keys(bytes("pw"));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->sapling_extfvk, stored);
  EXPECT_TRUE(e->ufvk);
  EXPECT_TRUE(e->sapling_ivk);
}

}  // namespace
