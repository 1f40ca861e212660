/*
 * Converts bytes to lower-case hex and back, with one 256-entry table giving each character's
 * digit value. to_hex writes two digits per byte, high nibble first, and to_hex_reversed does the
 * same walking from the last byte. from_hex decodes the whole text before deciding whether any
 * character was not a digit.
 */
#include "util/hex.hpp"

#include <array>
#include <cstdint>

namespace util {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// The value of every byte as a hex digit, -1 for the others: raw blocks are
// megabytes of hex.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                  : int8_t{-1};
  return t;
}();
}  // namespace

// The cast to unsigned char keeps bytes above 0x7F from indexing below zero where char is signed.
int hex_digit_value(char c) { return kValues[static_cast<unsigned char>(c)]; }

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string s;
  s.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return s;
}

std::string to_hex_reversed(std::span<const uint8_t> bytes) {
  std::string s;
  s.resize(bytes.size() * 2);
  const size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kDigits[bytes[n - 1 - i] >> 4];
    s[2 * i + 1] = kDigits[bytes[n - 1 - i] & 15];
  }
  return s;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  int bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = kValues[static_cast<unsigned char>(text[2 * i])];
    const int lo = kValues[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= hi | lo;  // negative once any digit is not one
    // Masking with 15 keeps a -1 from a non-digit out of the byte; such output is discarded anyway
    // once bad is negative.
    out[i] = static_cast<uint8_t>((hi & 15) << 4 | (lo & 15));
  }
  if (bad < 0) return std::nullopt;
  return out;
}

}  // namespace util
