// Parsing the network's address texts and their refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address/address.hpp"
#include "address/base58.hpp"
#include "address/bech32.hpp"
#include "address/unified.hpp"
#include "support/vectors.hpp"
#include "util/hex.hpp"

using address::OrchardAddress;
using address::SaplingAddress;
using chainspec::Network;
namespace b32 = address::bech32;
namespace uni = address::unified;

namespace {

// Decodes a hex string into an N-byte array that starts zeroed, copying from the front. The tests
// use it for the 43-byte raw receivers of the vector rows.
template <size_t N>
std::array<uint8_t, N> arr(const std::string& hex) {
  auto v = testsupport::unhex(hex);
  // Value-initialised, so bytes past the end of a shorter input stay zero.
  std::array<uint8_t, N> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// A row of the vectors with both shielded receivers.
struct Receivers {
  // Raw 43-byte receivers from the row, plus the row's own unified address text. That text carries
  // a Zcash prefix and serves below as a foreign address.
  OrchardAddress orchard;
  SaplingAddress sapling;
  std::string zcash_text;
};
// Returns the first row of unified_address.json whose Orchard and Sapling columns are both
// present. With no such row it records a non-fatal failure and returns zeroed receivers, so the
// calling test still runs to its end.
Receivers sample() {
  for (const auto& row : testsupport::zcash_rows("unified_address.json"))
    if (!row["orchard_raw_addr"].is_null() && !row["sapling_raw_addr"].is_null())
      return {arr<43>(row["orchard_raw_addr"]), arr<43>(row["sapling_raw_addr"]), row["unified_addr"]};
  ADD_FAILURE() << "no row with both receivers";
  return {};
}

std::string upper(std::string s) {
  // Goes through unsigned char because std::toupper on a negative char value is undefined.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// decode_unified gives an expected holding an optional: an error for a refused address, an empty
// optional for text that is not a unified address at all, and the receivers otherwise. Every
// network is tried with and without a Sapling receiver.
TEST(Unified, RoundTripOnEveryNetwork) {
  auto r = sample();
  for (auto net : {Network::Mainnet, Network::Testnet, Network::Regtest}) {
    for (bool with_sapling : {true, false}) {
      std::optional<SaplingAddress> s;
      // Left empty in the second pass, so the decoded Sapling receiver must come back empty too.
      if (with_sapling) s = r.sapling;
      auto text = address::encode_unified(net, r.orchard, s);
      ASSERT_TRUE(text);
      // The text starts with the network's unified prefix and the separator '1', e.g. "qutest1" on
      // Testnet.
      EXPECT_TRUE(text->starts_with(std::string(chainspec::params(net).unified_hrp) + "1"));
      // Surrounding spaces and a newline are added to show that decoding trims whitespace first.
      auto back = address::decode_unified(net, "  " + *text + "\n");
      ASSERT_TRUE(back) << back.error().message();
      // The first assertion rules out an error; this one rules out an unrecognised text.
      ASSERT_TRUE(*back);
      EXPECT_EQ((*back)->orchard, r.orchard);
      EXPECT_EQ((*back)->sapling, s);
    }
  }
}

// A container that also holds a transparent P2PKH item and an item of unknown typecode 0x30
// decodes on Testnet to its Orchard receiver alone. No Sapling receiver is reported.
TEST(Unified, TransparentAndUnknownItemsAreSkipped) {
  auto r = sample();
  std::vector<uni::Item> items = {{uni::kP2pkh, std::vector<uint8_t>(20, 5)},
                                  {uni::kOrchard, {r.orchard.begin(), r.orchard.end()}},
                                  {0x30, {1, 2, 3}}};
  // Built with the container encoder directly, since encode_unified only takes shielded receivers;
  // "qutest" is the Testnet prefix.
  auto text = uni::encode("qutest", uni::Kind::Address, items);
  ASSERT_TRUE(text);
  auto got = address::decode_unified(Network::Testnet, *text);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->orchard, r.orchard);
  EXPECT_FALSE((*got)->sapling);
}

TEST(Unified, Outcomes) {
  auto r = sample();
  const std::string testnet = *address::encode_unified(Network::Testnet, r.orchard, r.sapling);
  std::string damaged = testnet;
  // Swaps character 20 between 'q' and 'p', so it always changes. That position lies past
  // "qutest1", inside the checksummed data.
  damaged[20] = damaged[20] == 'q' ? 'p' : 'q';
  SaplingAddress bad_sapling = r.sapling;
  // Keeps the first 11 bytes and sets the other 32 to 0xff, which the decoder refuses as a
  // receiver. encode_unified below still accepts it, so only decoding checks receivers.
  std::fill(bad_sapling.begin() + 11, bad_sapling.end(), 0xff);
  OrchardAddress bad_orchard = r.orchard;
  std::fill(bad_orchard.begin() + 11, bad_orchard.end(), 0xff);
  const std::string bad_s = *address::encode_unified(Network::Testnet, r.orchard, bad_sapling);
  const std::string bad_o = *address::encode_unified(Network::Testnet, bad_orchard, r.sapling);
  // A valid container under the Zcash testnet prefix "utest", used upper-cased below.
  const std::string utest = *uni::encode("utest", uni::Kind::Address,
                                         {{uni::kOrchard, {r.orchard.begin(), r.orchard.end()}}});

  // Only the prefix in upper case: the text mixes cases.
  const std::string upper_prefix = "QUTEST" + testnet.substr(6);

  // Not unified: the caller tries other kinds.
  for (const std::string& text : {std::string(""), std::string(" \t "), damaged, upper(testnet), upper_prefix,
                                  std::string("qmXyz"), std::string("hello"),
                                  address::encode_sapling(Network::Testnet, r.sapling)}) {
    // Each text must give neither an error nor receivers. The inputs are empty or blank text, a
    // broken checksum, fully upper-case text, a mixed-case prefix, base58-looking text, plain
    // words and a Sapling address.
    auto got = address::decode_unified(Network::Testnet, text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_FALSE(*got) << text;
  }
  // A damaged text of the network is not unified on another network either.
  EXPECT_FALSE(*address::decode_unified(Network::Mainnet, damaged));

  // The network of the wallet, the input text and the exact error message.
  struct Case {
    Network net;
    std::string text;
    std::string message;
  };
  // Appended after the quoted text whenever the text carries a Zcash unified prefix in either
  // case: "u", "utest", "uregtest" or "U" below.
  const std::string zcash_msg =
      " is a Zcash unified address; Tovalin unified addresses start with qu1 (Mainnet), qutest1 or quregtest1";
  // Network mismatches give a message that does not quote the text. Other refusals quote it after
  // trimming, as the padded bad_o shows, and the leading ideographic space U+3000 before "U1abc"
  // is trimmed as well. A text over 200 characters is quoted as its first 200 followed by an
  // ellipsis.
  const Case cases[] = {
      {Network::Mainnet, testnet, "address is for Testnet, but this wallet is on Mainnet"},
      {Network::Regtest, testnet, "address is for Testnet, but this wallet is on Regtest"},
      {Network::Testnet, *address::encode_unified(Network::Mainnet, r.orchard, std::nullopt),
       "address is for Mainnet, but this wallet is on Testnet"},
      {Network::Testnet, bad_s, "invalid address: " + bad_s + ": invalid Sapling receiver"},
      {Network::Testnet, " " + bad_o + " ", "invalid address: " + bad_o + ": invalid Orchard receiver"},
      // Longer than 200 characters: quoted up to there.
      {Network::Mainnet, r.zcash_text, "invalid address: " + r.zcash_text.substr(0, 200) + "\u2026" + zcash_msg},
      {Network::Testnet, upper(utest), "invalid address: " + upper(utest) + zcash_msg},
      {Network::Testnet, "uregtest1xyz", "invalid address: uregtest1xyz" + zcash_msg},
      {Network::Testnet, "\u3000U1abc ", "invalid address: U1abc" + zcash_msg},
  };
  for (const auto& c : cases) {
    auto got = address::decode_unified(c.net, c.text);
    // Each case must end in an error with exactly the listed message.
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Sapling addresses use a prefix per network. decode_sapling returns an optional receiver and
// trims surrounding whitespace.
TEST(Sapling, DecodeAndEncode) {
  auto r = sample();
  const std::string t = address::encode_sapling(Network::Testnet, r.sapling);
  EXPECT_TRUE(t.starts_with("qtestsapling1"));
  EXPECT_TRUE(address::encode_sapling(Network::Mainnet, r.sapling).starts_with("qs1"));
  EXPECT_TRUE(address::encode_sapling(Network::Regtest, r.sapling).starts_with("qregtestsapling1"));
  EXPECT_EQ(address::decode_sapling(Network::Testnet, "\t" + t + "  "), r.sapling);
  // Either checksum is read.
  EXPECT_EQ(address::decode_sapling(Network::Testnet, b32::encode_bytes("qtestsapling", r.sapling, b32::Variant::Bech32m)),
            r.sapling);

  // The 0xff tail, as in Outcomes, makes an invalid receiver.
  SaplingAddress bad = r.sapling;
  std::fill(bad.begin() + 11, bad.end(), 0xff);
  // Every case decodes to an empty optional on Testnet. The cases are the other networks'
  // prefixes, upper case, a 42-byte and a 44-byte payload, an invalid receiver, a text missing its
  // last checksum character, and empty text.
  const std::string none_cases[] = {
      address::encode_sapling(Network::Mainnet, r.sapling),
      address::encode_sapling(Network::Regtest, r.sapling),
      upper(t),
      b32::encode_bytes("qtestsapling", std::vector<uint8_t>(r.sapling.begin(), r.sapling.end() - 1), b32::Variant::Bech32),
      b32::encode_bytes("qtestsapling", std::vector<uint8_t>(44, 0), b32::Variant::Bech32),
      address::encode_sapling(Network::Testnet, bad),
      t.substr(0, t.size() - 1),
      "",
  };
  for (const auto& text : none_cases) EXPECT_FALSE(address::decode_sapling(Network::Testnet, text)) << text;
}

// Base58Check-encodes the two version bytes followed by hash_len bytes of fill. The defaults give
// the 20-byte hash of 0x11 that the Decode test expects.
std::string taddr(std::array<uint8_t, 2> version, size_t hash_len = 20, uint8_t fill = 0x11) {
  std::vector<uint8_t> p(version.begin(), version.end());
  p.resize(2 + hash_len, fill);
  return address::base58check_encode(p);
}

// Each accepted text must decode to its kind and the 20-byte hash. Regtest accepts the Testnet
// version bytes for both P2PKH and P2SH.
TEST(Transparent, Decode) {
  const auto& main = chainspec::params(Network::Mainnet);
  const auto& test = chainspec::params(Network::Testnet);
  std::array<uint8_t, 20> h{};
  h.fill(0x11);
  struct Ok {
    Network net;
    std::string text;
    address::TransparentAddr::Kind kind;
  };
  const Ok oks[] = {
      {Network::Mainnet, taddr(main.p2pkh_version), address::TransparentAddr::Kind::P2pkh},
      {Network::Mainnet, taddr(main.p2sh_version), address::TransparentAddr::Kind::P2sh},
      {Network::Testnet, " " + taddr(test.p2pkh_version) + "\n", address::TransparentAddr::Kind::P2pkh},
      {Network::Regtest, taddr(test.p2pkh_version), address::TransparentAddr::Kind::P2pkh},
      {Network::Regtest, taddr(test.p2sh_version), address::TransparentAddr::Kind::P2sh},
  };
  for (const auto& c : oks) {
    auto got = address::decode_transparent(c.net, c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->hash, h);
  }
  // With the 0x11 hash, the Mainnet and Testnet P2PKH texts start with "Q1" and "qm".
  EXPECT_TRUE(taddr(main.p2pkh_version).starts_with("Q1"));
  EXPECT_TRUE(taddr(test.p2pkh_version).starts_with("qm"));

  auto r = sample();
  const std::string sap = address::encode_sapling(Network::Regtest, r.sapling);
  const std::string ua = *address::encode_unified(Network::Mainnet, r.orchard, std::nullopt);
  const std::string zcash_t = taddr({0x1C, 0xB8});  // a Zcash Mainnet t1 address
  // One hash byte too many, making a 23-byte payload.
  const std::string long_payload = taddr(test.p2pkh_version, 21);
  std::string damaged = taddr(test.p2pkh_version);
  // Swaps character 5 between 'a' and 'b', so the checksum no longer matches.
  damaged[5] = damaged[5] == 'a' ? 'b' : 'a';
  struct Bad {
    Network net;
    std::string text;
    std::string message;
  };
  const std::string not_ours = " transparent address (Zcash t-addresses are not valid here)";
  // The shielded check comes before the network check: a Regtest Sapling address on a Testnet
  // wallet is refused as shielded, not as another network's. Only foreign version bytes name the
  // network. Too-long, damaged or unreadable text is quoted bare, and empty text leaves nothing
  // after the colon.
  const Bad bads[] = {
      {Network::Testnet, taddr(main.p2pkh_version), "address is for Mainnet, but this wallet is on Testnet"},
      {Network::Regtest, taddr(main.p2sh_version), "address is for Mainnet, but this wallet is on Regtest"},
      {Network::Mainnet, taddr(test.p2sh_version), "address is for Testnet, but this wallet is on Mainnet"},
      {Network::Testnet, zcash_t, "invalid address: " + zcash_t + " is not a Tovalin Testnet" + not_ours},
      // Longer than any transparent address: refused before decoding.
      {Network::Mainnet, long_payload, "invalid address: " + long_payload},
      {Network::Testnet, " " + sap, "shielded addresses are not supported by this transparent-only wallet: " + sap},
      {Network::Testnet, ua, "shielded addresses are not supported by this transparent-only wallet: " + ua},
      {Network::Testnet, damaged, "invalid address: " + damaged},
      {Network::Testnet, "hello world", "invalid address: hello world"},
      {Network::Testnet, r.zcash_text, "invalid address: " + r.zcash_text.substr(0, 200) + "\u2026"},
      {Network::Testnet, "", "invalid address: "},
  };
  for (const auto& c : bads) {
    auto got = address::decode_transparent(c.net, c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Maps an output script to its Testnet address text, reading only the exact standard forms. P2PKH
// is OP_DUP OP_HASH160 push-20 hash OP_EQUALVERIFY OP_CHECKSIG, and P2SH is OP_HASH160 push-20
// hash OP_EQUAL. A changed final opcode, a trailing byte, a truncated or empty script and a
// pay-to-public-key script with a 33-byte key all give nullopt.
TEST(Transparent, FromScript) {
  // 40 hex digits, i.e. 20 bytes of 0xaa.
  const std::string h(40, 'a');
  const std::vector<uint8_t> hash = testsupport::unhex(h);
  struct Case {
    std::string script_hex;
    std::optional<std::string> address;
  };
  // Expected payloads: the Testnet version bytes then the hash, laid out as in taddr.
  std::vector<uint8_t> p2pkh = {chainspec::params(Network::Testnet).p2pkh_version[0],
                                chainspec::params(Network::Testnet).p2pkh_version[1]};
  p2pkh.insert(p2pkh.end(), hash.begin(), hash.end());
  std::vector<uint8_t> p2sh = {chainspec::params(Network::Testnet).p2sh_version[0],
                               chainspec::params(Network::Testnet).p2sh_version[1]};
  p2sh.insert(p2sh.end(), hash.begin(), hash.end());
  const Case cases[] = {
      {"76a914" + h + "88ac", address::base58check_encode(p2pkh)},
      {"a914" + h + "87", address::base58check_encode(p2sh)},
      {"76a914" + h + "88ad", std::nullopt},
      {"76a914" + h + "88ac00", std::nullopt},
      {"a914" + h + "88", std::nullopt},
      {"76a9", std::nullopt},
      {"", std::nullopt},
      {"21" + std::string(66, '2') + "ac", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(address::transparent_from_script(Network::Testnet, testsupport::unhex(c.script_hex)), c.address)
        << c.script_hex;
}

// Kind names are read case-insensitively, and "Orchard" maps to Unified. Text is not trimmed, so "
// sapling" fails, and the error quotes the name lower-cased, as "transparent" shows.
TEST(AddressKind, Parse) {
  using records::AddressKind;
  const std::pair<const char*, AddressKind> oks[] = {{"sapling", AddressKind::Sapling},
                                                     {"SAPLING", AddressKind::Sapling},
                                                     {"unified", AddressKind::Unified},
                                                     {"Orchard", AddressKind::Unified}};
  for (auto [text, kind] : oks) {
    auto got = address::parse_address_kind(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, kind);
  }
  const std::pair<const char*, const char*> bads[] = {
      {" sapling", "invalid address: unknown address kind  sapling: use sapling or unified"},
      {"Transparent", "invalid address: unknown address kind transparent: use sapling or unified"},
      {"", "invalid address: unknown address kind : use sapling or unified"},
  };
  for (auto [text, message] : bads) {
    auto got = address::parse_address_kind(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), message);
  }
}

}  // namespace
