// Bech32/Bech32m, F4Jumble, unified containers and Base58Check against the
// published vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address/base58.hpp"
#include "address/bech32.hpp"
#include "address/f4jumble.hpp"
#include "address/unified.hpp"
#include "support/vectors.hpp"
#include "util/hash.hpp"
#include "util/hex.hpp"

namespace b32 = address::bech32;
namespace uni = address::unified;

namespace {

// Each text must decode under the 90-character limit to the listed checksum variant. Encoding the
// decoded prefix and groups again must give the text lower-cased, so upper-case input is accepted
// but not kept.
TEST(Bech32, ValidStrings) {
  struct Case {
    std::string text;
    b32::Variant variant;
  };
  const Case cases[] = {
      {"A12UEL5L", b32::Variant::Bech32},
      {"a12uel5l", b32::Variant::Bech32},
      {"an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
       b32::Variant::Bech32},
      {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", b32::Variant::Bech32},
      {"11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
       b32::Variant::Bech32},
      {"split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", b32::Variant::Bech32},
      {"?1ezyfcl", b32::Variant::Bech32},
      {"A1LQFN3A", b32::Variant::Bech32m},
      {"a1lqfn3a", b32::Variant::Bech32m},
      {"an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
       b32::Variant::Bech32m},
      {"abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx", b32::Variant::Bech32m},
      {"11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8",
       b32::Variant::Bech32m},
      {"split1checkupstagehandshakeupstreamerranterredcaperredlc445v", b32::Variant::Bech32m},
      {"?1v759aa", b32::Variant::Bech32m},
  };
  for (const auto& c : cases) {
    // kBip173MaxLength caps the whole text at 90 characters.
    auto d = b32::decode(c.text, b32::kBip173MaxLength);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->variant, c.variant) << c.text;
    // Re-encoding gives the text in lower case.
    std::string lower = c.text;
    // Lower-cases through unsigned char, as std::tolower requires.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(b32::encode(d->hrp, d->data, d->variant), lower);
  }
}

// Every text must be refused under the 90-character limit. The cases cover prefix characters out
// of range, over-long prefixes, missing separators, bad data or checksum characters, short or
// wrong checksums and mixed case.
TEST(Bech32, InvalidStrings) {
  const std::string cases[] = {
      std::string("\x20") + "1nwldj5",                 // prefix character out of range
      std::string("\x7f") + "1axkwrx",
      std::string("\x80") + "1eym55h",
      "an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx",
      "pzry9x0s0muk",                                  // no separator
      "1pzry9x0s0muk",                                 // empty prefix
      "x1b4n0q5v",                                     // invalid data character
      "li1dgmt3",                                      // checksum too short
      std::string("de1lg7wt") + "\xff",                // invalid checksum character
      "A1G7SGD8",                                      // checksum of the upper-case prefix
      "10a06t8",
      "1qzzfhee",
      "A12uEL5L",                                      // mixed case
      "a12uel5m",                                      // wrong checksum
      "an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4",
      "qyrz8wqd2c9m",                                  // no separator (BIP-350)
      "1qyrz8wqd2c9m",
      "y1b0jsk6g",
      "lt1igcx5c0",
      "in1muywd",
      "mm1crxm3i",
      "au1s5cgom",
      "M1VUXWEZ",
      "16plkw9",
      "1p2gdwpf",
  };
  for (const auto& text : cases) EXPECT_FALSE(b32::decode(text, b32::kBip173MaxLength)) << text;
}

TEST(Bech32, LengthLimitIsTheCallersChoice) {
  std::vector<uint8_t> data5(100, 7);
  // 100 data groups plus the prefix, the separator and the 6-character checksum exceed 90
  // characters.
  const std::string text = b32::encode("qutest", data5, b32::Variant::Bech32m);
  ASSERT_GT(text.size(), 90u);
  EXPECT_FALSE(b32::decode(text, b32::kBip173MaxLength));
  // kNoLengthLimit lifts only the length check; the groups come back unchanged.
  auto d = b32::decode(text, b32::kNoLengthLimit);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, data5);
  // 90 characters is still within the plain limit.
  const std::string ninety = b32::encode("a", std::vector<uint8_t>(90 - 8, 1), b32::Variant::Bech32);
  ASSERT_EQ(ninety.size(), 90u);
  EXPECT_TRUE(b32::decode(ninety, b32::kBip173MaxLength));
  // An extra 'q' adds a data group the checksum does not cover, so decoding fails even with no
  // limit.
  EXPECT_FALSE(b32::decode(ninety + "q", b32::kNoLengthLimit));  // and a damaged one fails
}

// bytes_to_5bit packs bytes into 5-bit groups, and five_bit_to_bytes returns an optional that is
// empty when the padding is not zero. Five bytes are 40 bits, exactly 8 groups with no padding.
TEST(Bech32, FiveBitGroups) {
  std::vector<uint8_t> bytes = {0xff, 0x00, 0x12, 0x34, 0x56};
  auto five = b32::bytes_to_5bit(bytes);
  EXPECT_EQ(five.size(), 8u);
  EXPECT_EQ(b32::five_bit_to_bytes(five), bytes);
  // 43 bytes take 69 groups with one padding bit, which must be zero.
  std::vector<uint8_t> addr(43, 0xab);
  auto g = b32::bytes_to_5bit(addr);
  // 43 bytes are 344 bits and 69 groups hold 345, so the last group ends in one padding bit.
  ASSERT_EQ(g.size(), 69u);
  EXPECT_EQ(b32::five_bit_to_bytes(g)->size(), 43u);
  // Setting that padding bit makes the groups unreadable as bytes.
  g.back() |= 1;
  EXPECT_FALSE(b32::five_bit_to_bytes(g));
}

// Each vector row checks the forward permutation and its inverse against each other.
TEST(F4Jumble, Vectors) {
  auto rows = testsupport::zcash_rows("f4jumble.json");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    auto normal = testsupport::unhex(row["normal"]);
    auto jumbled = testsupport::unhex(row["jumbled"]);
    EXPECT_EQ(address::f4jumble(normal), jumbled);
    EXPECT_EQ(address::f4jumble_inv(jumbled), normal);
  }
}

// Long rows give only a length and the BLAKE2b-512 hash of the jumbled output. The message is
// bytes 0, 1, 2 and so on, rising with the index.
TEST(F4Jumble, LongVectors) {
  for (const auto& row : testsupport::zcash_rows("f4jumble_long.json")) {
    const size_t length = row["length"];
    std::vector<uint8_t> msg(length);
    // The cast wraps the index, so byte 256 is 0 again.
    for (size_t i = 0; i < length; ++i) msg[i] = static_cast<uint8_t>(i);
    auto jumbled = address::f4jumble(msg);
    ASSERT_TRUE(jumbled);
    EXPECT_EQ(util::to_hex(util::blake2b(64, *jumbled)), row["jumbled_hash"].get<std::string>()) << length;
    EXPECT_EQ(address::f4jumble_inv(*jumbled), msg);
  }
}

// 48 bytes is the shortest input accepted, and the inverse refuses one byte over
// kF4JumbleMaxLength.
TEST(F4Jumble, LengthBounds) {
  EXPECT_FALSE(address::f4jumble(std::vector<uint8_t>(47)));
  EXPECT_TRUE(address::f4jumble(std::vector<uint8_t>(48)));
  EXPECT_FALSE(address::f4jumble_inv(std::vector<uint8_t>(address::kF4JumbleMaxLength + 1)));
}

// Builds a vector row's container items from its columns, skipping null ones. This includes the
// optional unknown typecode with its bytes.
std::vector<uni::Item> items_of(const nlohmann::json& row) {
  std::vector<uni::Item> items;
  auto add = [&](const char* col, uint32_t tc) {
    if (!row[col].is_null()) items.push_back({tc, testsupport::unhex(row[col])});
  };
  add("p2pkh_bytes", uni::kP2pkh);
  add("p2sh_bytes", uni::kP2sh);
  add("sapling_raw_addr", uni::kSapling);
  add("orchard_raw_addr", uni::kOrchard);
  if (!row["unknown_typecode"].is_null())
    items.push_back({row["unknown_typecode"].get<uint32_t>(), testsupport::unhex(row["unknown_bytes"])});
  // Sorted by ascending typecode so the encoded text and the decoded item list match the row. The
  // decoder refuses items out of order.
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.typecode < b.typecode; });
  return items;
}

// Encoding the row's items under "u" must reproduce the vector text byte for byte, and decoding it
// must return prefix "u" and the same items. The same items then round-trip under the network's
// three own prefixes.
TEST(UnifiedContainer, ZcashVectorsByteForByte) {
  auto rows = testsupport::zcash_rows("unified_address.json");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    auto items = items_of(row);
    const std::string text = row["unified_addr"];
    auto enc = uni::encode("u", uni::Kind::Address, items);
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ(*enc, text);
    auto dec = uni::decode(text, uni::Kind::Address);
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(dec->hrp, "u");
    EXPECT_EQ(dec->items, items);
    // The network's own prefixes by round trip.
    for (const char* hrp : {"qu", "qutest", "quregtest"}) {
      auto own = uni::encode(hrp, uni::Kind::Address, items);
      ASSERT_TRUE(own);
      EXPECT_TRUE(own->starts_with(std::string(hrp) + "1"));
      auto back = uni::decode(*own, uni::Kind::Address);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->items, items);
    }
  }
}

// Each item set is refused both by encode and by check_items. The sets are transparent items only,
// P2PKH together with P2SH, a 42-byte Sapling item, a repeated typecode and no items.
TEST(UnifiedContainer, RuleRefusals) {
  const std::vector<uint8_t> s43(43, 1), t20(20, 2);
  struct Case {
    std::vector<uni::Item> items;
    const char* why;
  };
  const Case cases[] = {
      {{{uni::kP2pkh, t20}}, "only transparent"},
      {{{uni::kP2pkh, t20}, {uni::kP2sh, t20}, {uni::kSapling, s43}}, "P2PKH and P2SH"},
      {{{uni::kSapling, std::vector<uint8_t>(42, 1)}}, "short Sapling item"},
      {{{uni::kSapling, s43}, {uni::kSapling, s43}}, "repeated typecode"},
      {{}, "no items"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(uni::encode("qu", uni::Kind::Address, c.items)) << c.why;
    EXPECT_FALSE(uni::check_items(uni::Kind::Address, c.items)) << c.why;
  }
  // Items out of order in the raw form are refused on reading.
  std::vector<uni::Item> unordered = {{uni::kOrchard, s43}, {uni::kSapling, s43}};
  // raw_encoding does not check order, so the container is assembled by hand: raw form, then
  // F4Jumble, then Bech32m with the prefix.
  auto raw = uni::raw_encoding("qu", unordered);
  ASSERT_TRUE(raw);
  auto jumbled = address::f4jumble(*raw);
  auto text = b32::encode_bytes("qu", *jumbled, b32::Variant::Bech32m);
  EXPECT_FALSE(uni::decode(text, uni::Kind::Address));
  // Padding of another prefix is refused.
  auto raw2 = uni::raw_encoding("qutest", std::vector<uni::Item>{{uni::kSapling, s43}});
  auto text2 = b32::encode_bytes("qu", *address::f4jumble(*raw2), b32::Variant::Bech32m);
  EXPECT_FALSE(uni::decode(text2, uni::Kind::Address));
  // A Bech32 (not Bech32m) checksum is refused.
  auto raw3 = uni::raw_encoding("qu", std::vector<uni::Item>{{uni::kSapling, s43}});
  // The same kind of container, but with the Bech32 checksum variant.
  auto text3 = b32::encode_bytes("qu", *address::f4jumble(*raw3), b32::Variant::Bech32);
  EXPECT_FALSE(uni::decode(text3, uni::Kind::Address));
}

TEST(Base58, CheckRoundTripAndRefusals) {
  // Leading zero bytes become '1'.
  std::vector<uint8_t> p = {0, 0, 1, 2, 3};
  // Each leading zero byte encodes as one '1' and decodes back.
  auto text = address::base58check_encode(p);
  EXPECT_TRUE(text.starts_with("11"));
  auto back = address::base58check_decode(text);
  ASSERT_TRUE(back);
  // base58check_decode returns the payload without its checksum.
  EXPECT_EQ(std::vector<uint8_t>(back->begin(), back->end()), p);
  // Ten zero bytes give ten '1's.
  EXPECT_EQ(address::base58_encode(testsupport::unhex("00000000000000000000")), "1111111111");
  EXPECT_EQ(address::base58_encode(util::as_bytes("Hello World!")), "2NEpo7TZRRrLZSi2U");
  std::string bad = text;
  // Swaps the last character between 'z' and 'y', so the checksum no longer matches.
  bad.back() = bad.back() == 'z' ? 'y' : 'z';
  EXPECT_FALSE(address::base58check_decode(bad));
  EXPECT_FALSE(address::base58check_decode("0" + text));  // not in the alphabet
  EXPECT_FALSE(address::base58check_decode("111"));       // too short for a checksum
}

}  // namespace
