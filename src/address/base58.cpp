/*
 * Converts between bytes and Base58 text by big-number base conversion in a fixed-size digit
 * buffer, and adds or checks the 4-byte double-SHA-256 checksum on top. Leading zero bytes and
 * leading '1' characters map one to one. Intermediate buffers are SecretBytes and the checksum
 * array is wiped after use.
 */
#include "address/base58.hpp"

#include <algorithm>
#include <array>

#include "util/hash.hpp"

namespace address {

namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps each ASCII code to its alphabet index, -1 for codes outside the alphabet.
constexpr std::array<int8_t, 128> make_reverse() {
  std::array<int8_t, 128> r{};
  for (auto& v : r) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) r[static_cast<size_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string base58_encode(std::span<const uint8_t> bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Digits in base 58, most significant first; log(256)/log(58) < 1.37.
  util::SecretBytes digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
  // used counts the low-order digits touched so far; each byte multiplies only those by 256 and
  // the loop stops once carry is spent. A 25-byte payload without leading zeros gets 25*138/100+1
  // = 35 digits.
  size_t used = 0;
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = bytes[i];
    size_t k = 0;
    for (auto it = digits.rbegin(); (carry != 0 || k < used) && it != digits.rend(); ++it, ++k) {
      carry += 256u * *it;
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    used = k;
  }
  // Skips unused high digits; leading zero bytes were already emitted as '1'.
  auto it = std::find_if(digits.begin(), digits.end(), [](uint8_t d) { return d != 0; });
  std::string out(zeros, '1');
  for (; it != digits.end(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<util::SecretBytes> base58_decode(std::string_view text) {
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // log(58)/log(256) < 0.733.
  util::SecretBytes b256((text.size() - zeros) * 733 / 1000 + 1, 0);
  // Same scheme the other way: each character multiplies the value by 58; 34 characters after the
  // leading ones give a 34*733/1000+1 = 25-byte buffer.
  size_t used = 0;
  for (size_t i = zeros; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Codes of 128 and up are refused before indexing the 128-entry table.
    if (c >= 128 || kReverse[c] < 0) return std::nullopt;
    uint32_t carry = static_cast<uint32_t>(kReverse[c]);
    size_t k = 0;
    for (auto it = b256.rbegin(); (carry != 0 || k < used) && it != b256.rend(); ++it, ++k) {
      carry += 58u * *it;
      *it = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = k;
  }
  auto it = std::find_if(b256.begin(), b256.end(), [](uint8_t d) { return d != 0; });
  util::SecretBytes out(zeros, 0);
  out.insert(out.end(), it, b256.end());
  return out;
}

std::string base58check_encode(std::span<const uint8_t> payload) {
  util::SecretBytes buf(payload.begin(), payload.end());
  auto check = util::sha256d(payload);
  buf.insert(buf.end(), check.begin(), check.begin() + 4);
  util::wipe(check);
  return base58_encode(buf);
}

std::optional<util::SecretBytes> base58check_decode(std::string_view text) {
  auto raw = base58_decode(text);
  // Fewer than 4 bytes cannot hold a checksum.
  if (!raw || raw->size() < 4) return std::nullopt;
  size_t n = raw->size() - 4;
  auto check = util::sha256d(std::span<const uint8_t>(raw->data(), n));
  bool ok = std::equal(check.begin(), check.begin() + 4, raw->begin() + static_cast<ptrdiff_t>(n));
  util::wipe(check);
  if (!ok) return std::nullopt;
  util::SecretBytes out(raw->begin(), raw->begin() + static_cast<ptrdiff_t>(n));
  return out;
}

}  // namespace address
