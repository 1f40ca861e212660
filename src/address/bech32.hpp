// Bech32 (BIP-173) and Bech32m (BIP-350) strings, with the prefix as a
// parameter and the length limit chosen by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace address::bech32 {

enum class Variant : uint8_t { Bech32, Bech32m };

// The length limit of plain BIP-173 strings.
inline constexpr size_t kBip173MaxLength = 90;
// Sapling addresses and keys: at most 1023 characters.
inline constexpr size_t kSaplingMaxLength = 1023;
// Unified containers lift the limit; F4Jumble bounds their size instead.
inline constexpr size_t kNoLengthLimit = std::numeric_limits<size_t>::max();

struct Decoded {
  std::string hrp;             // the prefix as written (case kept)
  std::vector<uint8_t> data;   // 5-bit values, checksum removed
  Variant variant = Variant::Bech32;
};

// Parses a Bech32 or Bech32m string: the separator is the last '1', the
// prefix has 1 to 83 characters in ASCII 33..126, upper and lower case are
// not mixed, at least 6 checksum characters follow, and the text is at most
// `max_length` characters long. None on any failure.
std::optional<Decoded> decode(std::string_view text, size_t max_length);

// Writes 5-bit values under `hrp` (written in lower case) with the variant's
// checksum. Values above 31 are a programming error and are masked.
std::string encode(std::string_view hrp, std::span<const uint8_t> data5, Variant variant);

// Bytes to 5-bit groups, the last group padded with zero bits.
std::vector<uint8_t> bytes_to_5bit(std::span<const uint8_t> bytes);
// 5-bit groups to bytes. The incomplete last group must be shorter than 5
// bits and all zero (the canonical form); none otherwise.
std::optional<std::vector<uint8_t>> five_bit_to_bytes(std::span<const uint8_t> data5);

// Shorthands: bytes under a prefix, and a decoded string's bytes.
std::string encode_bytes(std::string_view hrp, std::span<const uint8_t> bytes, Variant variant);

}  // namespace address::bech32
