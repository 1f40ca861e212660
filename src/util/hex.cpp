#include "util/hex.hpp"

namespace util {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace util
