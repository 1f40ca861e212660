// Signed messages: the digest buffer and a signature whose recovered key
// hashes to the printed address.
#include <gtest/gtest.h>
#include <secp256k1_recovery.h>

#include <string>
#include <vector>

#include "storage/base64.hpp"
#include "support/vectors.hpp"
#include "transparent/keys.hpp"
#include "transparent/message.hpp"
#include "util/hex.hpp"

using chainspec::Network;

namespace {

// Hex 18 is 24, the byte length of the prefix text, written as one length byte before it.
const std::string kPrefixHex = "18" + util::to_hex(util::as_bytes("Vudarav Adirez Adezida:\n"));

TEST(MessageDigest, LengthEncodingBoundaries) {
  struct Case {
    size_t length;
    std::string length_hex;
  };
  // Lengths use compact size: up to 252 one byte; 253 to 65535 fd plus two little-endian bytes, so
  // 253 is fd fd00; from 65536 fe plus four bytes, fe 00000100.
  const Case cases[] = {
      {0, "00"}, {1, "01"}, {252, "fc"}, {253, "fdfd00"}, {65535, "fdffff"}, {65536, "fe00000100"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> msg(c.length, 'a');
    auto buf = transparent::message_buffer(msg);
    const std::string head = kPrefixHex + c.length_hex;
    ASSERT_EQ(buf.size(), head.size() / 2 + c.length) << c.length;
    EXPECT_EQ(util::to_hex(std::span(buf.data(), head.size() / 2)), head) << c.length;
    // The digest must be double SHA-256 of exactly this buffer.
    EXPECT_EQ(transparent::message_digest(msg), util::sha256d(buf));
  }
  EXPECT_EQ(util::to_hex(transparent::message_buffer({})), kPrefixHex + "00");
}

TEST(SignMessage, RecoversToTheAddress) {
  const auto secret = testsupport::unhex("0c286a0e33cc963f0f756b34407511ffb0218e930fb39d63403e69533909a611");
  // The 253-byte text reaches the three-byte length form; the last adds CRLF and UTF-8 bytes.
  const std::string texts[] = {"", "hello", std::string(253, 'x'), "line\r\nbreak \xc3\xa9"};
  for (const auto& text : texts) {
    auto msg = util::as_bytes(text);
    auto signed_msg = transparent::sign_message(Network::Testnet, secret, msg);
    EXPECT_EQ(signed_msg.address, transparent::address_of_secret(Network::Testnet, secret));
    // 65 bytes encode to 88 base64 characters with one '=' pad; a first byte of 31 to 34 makes the
    // first character H or I.
    ASSERT_EQ(signed_msg.signature.size(), 88u);
    EXPECT_TRUE(signed_msg.signature[0] == 'H' || signed_msg.signature[0] == 'I');
    EXPECT_EQ(signed_msg.signature.back(), '=');
    // Deterministic, and the same on every network.
    auto again = transparent::sign_message(Network::Mainnet, secret, msg);
    EXPECT_EQ(again.signature, signed_msg.signature);
    EXPECT_EQ(again.address, transparent::address_of_secret(Network::Mainnet, secret));

    auto raw = storage::base64_decode(signed_msg.signature);
    ASSERT_TRUE(raw && raw->size() == 65);
    // The first byte is 31 plus the recovery id 0 to 3.
    const int recid = (*raw)[0] - 31;
    ASSERT_TRUE(recid >= 0 && recid <= 3);
    auto ctx = transparent::secp_context();
    secp256k1_ecdsa_recoverable_signature rsig;
    ASSERT_TRUE(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, raw->data() + 1, recid));
    secp256k1_pubkey pub;
    auto digest = transparent::message_digest(msg);
    ASSERT_TRUE(secp256k1_ecdsa_recover(ctx, &pub, &rsig, digest.data()));
    transparent::PublicKey compressed{};
    size_t len = compressed.size();
    secp256k1_ec_pubkey_serialize(ctx, compressed.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
    EXPECT_EQ(transparent::p2pkh_address(Network::Testnet, transparent::hash160_of_pubkey(compressed)),
              signed_msg.address);

    // s is in the low form: normalising changes nothing.
    secp256k1_ecdsa_signature sig;
    secp256k1_ecdsa_recoverable_signature_convert(ctx, &sig, &rsig);
    // libsecp256k1 returns 0 when the signature was already in lower-S form.
    EXPECT_EQ(secp256k1_ecdsa_signature_normalize(ctx, nullptr, &sig), 0);
  }
}

TEST(SignMessage, DifferentMessagesDifferentSignatures) {
  const auto secret = testsupport::unhex("0c286a0e33cc963f0f756b34407511ffb0218e930fb39d63403e69533909a611");
  auto a = transparent::sign_message(Network::Testnet, secret, util::as_bytes("a"));
  auto b = transparent::sign_message(Network::Testnet, secret, util::as_bytes("b"));
  EXPECT_NE(a.signature, b.signature);
}

}  // namespace
