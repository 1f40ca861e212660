// Which external diversifier index a Sapling address of the wallet was made
// at. A Sapling diversifier is FF1-AES256 (radix 2, 88 bits, empty tweak)
// of the index under the diversifier key dk, so the index comes back by
// decrypting the diversifier; the address at that index is then derived
// again and compared, which also rejects addresses of other keys.
#include <openssl/evp.h>
#include <shielded/common.h>
#include <shielded/keys.h>

#include <array>
#include <cstring>
#include <memory>

#include "exchange/deposits.hpp"

namespace exchange {

namespace {

using Block = std::array<uint8_t, 16>;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256 of single blocks under one key.
class Aes256 {
 public:
  explicit Aes256(const uint8_t* key) : ctx_(EVP_CIPHER_CTX_new()) {
    ok_ = ctx_ && EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_ecb(), nullptr, key, nullptr) == 1 &&
          EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) == 1;
  }
  bool ok() const { return ok_; }
  bool encrypt(const Block& in, Block& out) {
    int len = 0;
    return EVP_EncryptUpdate(ctx_.get(), out.data(), &len, in.data(), 16) == 1 && len == 16;
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx_;
  bool ok_ = false;
};

constexpr unsigned kHalf = 44;  // 88 numerals split evenly
constexpr uint64_t kHalfMask = (uint64_t{1} << kHalf) - 1;

// Numeral i of the 88-bit string is bit i % 8 of byte i / 8 (the byte
// order and bit order of the ZIP-32 index); the first numeral of a half is
// its most significant.
uint64_t half_value(const std::array<uint8_t, 11>& bytes, unsigned first) {
  uint64_t v = 0;
  for (unsigned i = first; i < first + kHalf; ++i) v = (v << 1) | ((bytes[i / 8] >> (i % 8)) & 1u);
  return v;
}

void put_half(std::array<uint8_t, 11>& bytes, unsigned first, uint64_t v) {
  for (unsigned k = 0; k < kHalf; ++k) {
    const unsigned i = first + k;
    const unsigned bit = static_cast<unsigned>((v >> (kHalf - 1 - k)) & 1u);
    bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | (bit << (i % 8)));
  }
}

// FF1 decryption of an 88-numeral binary string; none when the cipher fails.
std::optional<std::array<uint8_t, 11>> ff1_decrypt(const uint8_t* key, const std::array<uint8_t, 11>& d) {
  Aes256 aes(key);
  if (!aes.ok()) return std::nullopt;
  // P = [1, 2, 1], radix 2 in 3 bytes, 10, u mod 256, n in 4 bytes, t = 0.
  const Block p = {1, 2, 1, 0, 0, 2, 10, kHalf, 0, 0, 0, 88, 0, 0, 0, 0};
  Block p_enc{};
  if (!aes.encrypt(p, p_enc)) return std::nullopt;

  uint64_t a = half_value(d, 0);
  uint64_t b = half_value(d, kHalf);
  for (int round = 9; round >= 0; --round) {
    // Q = 9 zero bytes (the tweak is empty), the round, NUM(A) in 6 bytes.
    Block q{};
    q[9] = static_cast<uint8_t>(round);
    for (int k = 0; k < 6; ++k) q[10 + k] = static_cast<uint8_t>(a >> (8 * (5 - k)));
    Block x{}, r{};
    for (int k = 0; k < 16; ++k) x[k] = static_cast<uint8_t>(p_enc[k] ^ q[k]);
    if (!aes.encrypt(x, r)) return std::nullopt;
    // y = NUM(R[0..12]); only its value modulo 2^44 matters.
    uint64_t y = 0;
    for (int k = 6; k < 12; ++k) y = (y << 8) | r[k];
    const uint64_t c = (b - y) & kHalfMask;
    b = a;
    a = c;
  }
  std::array<uint8_t, 11> out{};
  put_half(out, 0, a);
  put_half(out, kHalf, b);
  return out;
}

}  // namespace

std::optional<keys::u128> sapling_external_index(const keys::WalletKeys& keys, const keys::RawAddress& addr) {
  const auto ivk = keys.sapling_external_ivk();  // dk || ivk
  if (!ivk) return std::nullopt;
  std::array<uint8_t, 11> diversifier{};
  std::memcpy(diversifier.data(), addr.data(), 11);
  const auto index = ff1_decrypt(ivk->data(), diversifier);
  if (!index) return std::nullopt;
  std::array<uint8_t, 11> used{};
  keys::RawAddress again{};
  if (shd_sapling_ivk_find_address(ivk->data(), index->data(), used.data(), again.data()) != SHD_OK)
    return std::nullopt;
  if (used != *index || again != addr) return std::nullopt;
  return keys::diversifier_index_value(*index);
}

}  // namespace exchange
