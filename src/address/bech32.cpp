/*
 * Implements Bech32 and Bech32m: decoding checks characters, case, separator and checksum and
 * reports which variant matched; encoding writes lowercase text with the requested variant's
 * checksum. The checksum starts from the prefix in hrp_polymod and advances one 5-bit value per
 * polymod_step. Two helpers regroup bytes into 5-bit values and back.
 */
#include "address/bech32.hpp"

#include <array>

namespace address::bech32 {

namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr uint32_t kBech32Const = 1;
constexpr uint32_t kBech32mConst = 0x2bc830a3;

// Both cases of each letter map to the same value, so all-uppercase text decodes.
constexpr std::array<int8_t, 128> make_reverse() {
  std::array<int8_t, 128> r{};
  for (auto& v : r) v = -1;
  for (size_t i = 0; i < kCharset.size(); ++i) {
    char c = kCharset[i];
    r[static_cast<size_t>(c)] = static_cast<int8_t>(i);
    if (c >= 'a' && c <= 'z') r[static_cast<size_t>(c - 'a' + 'A')] = static_cast<int8_t>(i);
  }
  return r;
}
constexpr auto kReverse = make_reverse();

uint32_t polymod_step(uint32_t chk, uint8_t value) {
  static constexpr std::array<uint32_t, 5> kGen = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                                   0x2a1462b3};
  // The 5 bits shifted out select which generator values are XORed in.
  uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ value;
  for (int i = 0; i < 5; ++i)
    if ((top >> i) & 1) chk ^= kGen[i];
  return chk;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Feeds each prefix character's high 3 bits, a zero, then each low 5 bits; lowercasing keeps the
// checksum independent of case.
uint32_t hrp_polymod(std::string_view hrp) {
  uint32_t chk = 1;
  for (char c : hrp) chk = polymod_step(chk, static_cast<uint8_t>(lower(c)) >> 5);
  chk = polymod_step(chk, 0);
  for (char c : hrp) chk = polymod_step(chk, static_cast<uint8_t>(lower(c)) & 31);
  return chk;
}

}  // namespace

std::optional<Decoded> decode(std::string_view text, size_t max_length) {
  if (text.size() > max_length) return std::nullopt;
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Printable ASCII 33 to 126 only, which also keeps every kReverse index below 128.
    if (u < 33 || u > 126) return std::nullopt;
    if (c >= 'a' && c <= 'z') has_lower = true;
    if (c >= 'A' && c <= 'Z') has_upper = true;
  }
  if (has_lower && has_upper) return std::nullopt;
  // The last '1' separates, since the prefix may contain '1'; the prefix must have 1 to 83
  // characters and at least 6 checksum characters must follow.
  size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || sep > 83) return std::nullopt;
  if (text.size() - sep - 1 < 6) return std::nullopt;
  std::string_view hrp = text.substr(0, sep);
  uint32_t chk = hrp_polymod(hrp);
  Decoded out;
  out.hrp = std::string(hrp);
  out.data.reserve(text.size() - sep - 1);
  for (size_t i = sep + 1; i < text.size(); ++i) {
    int8_t v = kReverse[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    chk = polymod_step(chk, static_cast<uint8_t>(v));
    out.data.push_back(static_cast<uint8_t>(v));
  }
  // The residue gives the variant: 1 is Bech32, the other constant Bech32m; anything else is a bad
  // checksum.
  if (chk == kBech32Const)
    out.variant = Variant::Bech32;
  else if (chk == kBech32mConst)
    out.variant = Variant::Bech32m;
  else
    return std::nullopt;
  // Drops the 6 checksum values; hrp keeps the text's own case.
  out.data.resize(out.data.size() - 6);
  return out;
}

std::string encode(std::string_view hrp, std::span<const uint8_t> data5, Variant variant) {
  uint32_t chk = hrp_polymod(hrp);
  std::string out;
  out.reserve(hrp.size() + 1 + data5.size() + 6);
  for (char c : hrp) out.push_back(lower(c));
  out.push_back('1');
  for (uint8_t v : data5) {
    chk = polymod_step(chk, v & 31);
    out.push_back(kCharset[v & 31]);
  }
  // Six zero steps make room for the checksum, emitted most significant 5 bits first.
  for (int i = 0; i < 6; ++i) chk = polymod_step(chk, 0);
  chk ^= (variant == Variant::Bech32m) ? kBech32mConst : kBech32Const;
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(chk >> (5 * (5 - i))) & 31]);
  return out;
}

std::vector<uint8_t> bytes_to_5bit(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    // Twelve bits suffice: at most 4 bits wait when a byte adds 8. 43 bytes give 68 full groups
    // plus 4 bits padded with zeros, 69 values.
    acc = ((acc << 8) | b) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (5 - bits)) & 31));
  return out;
}

std::optional<std::vector<uint8_t>> five_bit_to_bytes(std::span<const uint8_t> data5) {
  std::vector<uint8_t> out;
  out.reserve(data5.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t v : data5) {
    if (v > 31) return std::nullopt;
    acc = ((acc << 5) | v) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // A leftover of 5 or more bits is a whole extra group, and leftover bits must be zero padding;
  // 69 values give 43 bytes with 1 zero bit left.
  if (bits >= 5 || ((acc << (8 - bits)) & 0xff) != 0) return std::nullopt;
  return out;
}

std::string encode_bytes(std::string_view hrp, std::span<const uint8_t> bytes, Variant variant) {
  return encode(hrp, bytes_to_5bit(bytes), variant);
}

}  // namespace address::bech32
