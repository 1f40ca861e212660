// Lower-case hex text of bytes, and strict hex decoding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The value of one hex digit (either case), -1 for any other character.
int hex_digit_value(char c);

std::string to_hex(std::span<const uint8_t> bytes);
// The bytes in reverse order as hex (how nodes show hashes and ids).
std::string to_hex_reversed(std::span<const uint8_t> bytes);
// Decodes an even number of hex digits (either case); none on anything else.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);
// Decodes exactly N bytes.
template <size_t N>
std::optional<std::array<uint8_t, N>> from_hex_array(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto v = from_hex(text);
  if (!v) return std::nullopt;
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = (*v)[i];
  return out;
}

}  // namespace util
