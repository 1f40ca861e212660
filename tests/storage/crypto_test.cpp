// Argon2id, XChaCha20-Poly1305 and base64 against published vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/base64.hpp"
#include "storage/crypto.hpp"
#include "support/vectors.hpp"
#include "print.hpp"

using testsupport::unhex;

namespace {

// Copies the characters as bytes, with no terminating zero; an empty view gives an empty vector.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

// RFC 9106, section 5.3 (Argon2id, version 0x13).
TEST(Argon2id, Rfc9106Vector) {
  // Each input is a run of one byte value. The secret and the associated data go into argon2id
  // alongside the password and the salt.
  const std::vector<uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  storage::Argon2Input in;
  in.password = password;
  in.salt = salt;
  in.secret = secret;
  in.ad = ad;
  // 32 KiB of memory, 3 passes and 4 lanes; the output tag is 32 bytes long.
  in.m_cost_kib = 32;
  in.t_cost = 3;
  in.lanes = 4;
  std::vector<uint8_t> tag(32);
  ASSERT_TRUE(storage::argon2id(in, tag));
  EXPECT_EQ(tag, unhex("0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"));
}

// A 7-byte salt is refused, while the 8-byte salt in KdfBoundaries is accepted. The refusal is an
// internal error, not a corrupt-file error.
TEST(Argon2id, RefusalsCarryArgon2sTextInLowerCase) {
  const std::vector<uint8_t> password = bytes("pw"), salt(7, 0x02);
  storage::Argon2Input in;
  in.password = password;
  in.salt = salt;
  in.m_cost_kib = 8192;
  in.t_cost = 1;
  in.lanes = 1;
  std::vector<uint8_t> out(32);
  auto r = storage::argon2id(in, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), util::WalletError::internal("salt is too short"));
}

// draft-irtf-cfrg-xchacha, appendix A.3.1.
TEST(XChaCha20Poly1305, DraftVectorSealAndOpen) {
  const auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto plain = bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.");
  const auto want = unhex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
      "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da97688"
      "12f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  // Spans of fixed extent carry the required lengths in their type: 24 bytes for the nonce, 32 for
  // the key.
  std::span<const uint8_t, 24> n(nonce.data(), 24);
  std::span<const uint8_t, 32> k(key.data(), 32);

  // The buffer holds the plaintext followed by room for the tag. Sealing encrypts in place and
  // fills the last kAeadTagBytes bytes with the tag, so the buffer must equal ciphertext plus tag.
  std::vector<uint8_t> buf(plain);
  buf.resize(plain.size() + storage::kAeadTagBytes);
  ASSERT_TRUE(storage::aead_seal_in_place(buf, ad, n, k));
  EXPECT_EQ(buf, want);

  auto opened = storage::aead_open(want, ad, n, k);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<uint8_t>(opened->begin(), opened->end()), plain);

  // Any changed byte of the ciphertext, the tag or the associated data fails.
  for (size_t i : {size_t{0}, want.size() - 1}) {
    auto bad = want;
    bad[i] ^= 1;
    auto r = storage::aead_open(bad, ad, n, k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, util::ErrorKind::WrongPassphrase);
  }
  auto bad_ad = ad;
  bad_ad[0] ^= 1;
  // Flipping one bit of the associated data also fails, so the associated data is authenticated
  // too.
  EXPECT_FALSE(storage::aead_open(want, bad_ad, n, k));
  // Shorter than the tag.
  EXPECT_FALSE(storage::aead_open(std::span(want).first(15), ad, n, k));
}

TEST(Base64, EncodesRfc4648Examples) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  // Each row is encoded and then decoded back, including the empty input, which gives empty text.
  for (auto [plain, text] : rows) {
    EXPECT_EQ(storage::base64_encode(bytes(plain)), text);
    auto d = storage::base64_decode(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(std::string(d->begin(), d->end()), plain);
  }
  // The expected text contains '+' and '/', which checks the standard alphabet rather than the
  // URL-safe one.
  const auto all = unhex("fbff00fe");
  EXPECT_EQ(storage::base64_encode(all), "+/8A/g==");
}

TEST(Base64, DecoderIsStrict) {
  const std::string_view refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zh==",      // unused bits not zero (one byte left)
      "Zm9=",      // unused bits not zero (two bytes left)
      "Zm8=Zm8=",  // padding in the middle
      "Z===",      // too much padding
      "====",
      "Zm9v\n",    // white space
      " Zm9v",
      "Zm-v",      // URL-safe alphabet
      "Zm_v",
      "Zm9vY",     // not a multiple of four
  };
  // Each text must fail to decode. The quotes in the failure message make leading and trailing
  // white space visible.
  for (auto t : refused) EXPECT_FALSE(storage::base64_decode(t)) << '"' << t << '"';
}
