/*
 * Standard Base64 encoding and strict decoding. Encoding sizes the output for whole padded groups
 * first, all '=', then overwrites positions from three-byte groups. Decoding checks the padding's
 * shape and maps characters through a reverse table built at compile time. It refuses any input
 * that a canonical encoding could not have produced.
 */
#include "storage/base64.hpp"

#include <array>

namespace storage {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte value maps to -1 except the 64 alphabet characters, which map to their index, so '='
// and white space both come out as -1.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::span<const uint8_t> in) {
  std::string out;
  base64_append(out, in);
  return out;
}

void base64_append(std::string& out, std::span<const uint8_t> in) {
  const size_t start = out.size();
  // Four characters for each started group of three bytes, preset to '=' so padding needs no later
  // write; e.g. 5 bytes give (5+2)/3*4 = 8 characters.
  out.resize(start + (in.size() + 2) / 3 * 4, '=');
  char* o = out.data() + start;
  const uint8_t* p = in.data();
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3, o += 4) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // "=".
  const size_t rest = in.size() - i;
  if (rest > 0) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];  // the rest stays '='
  }
}

std::optional<util::SecretBytes> base64_decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  if (s.empty()) return util::SecretBytes{};
  // Only the last group may hold padding; e.g. "QUI=" gives pad 1 and an output of 4/4*3-1 = 2
  // bytes.
  size_t pad = s[s.size() - 1] == '=' ? (s[s.size() - 2] == '=' ? 2 : 1) : 0;
  util::SecretBytes out(s.size() / 4 * 3 - pad);
  uint8_t* o = out.data();
  const size_t full = s.size() - (pad ? 4 : 0);
  for (size_t i = 0; i < full; i += 4, o += 3) {
    const int8_t a = kTable[static_cast<uint8_t>(s[i])], b = kTable[static_cast<uint8_t>(s[i + 1])],
                 c = kTable[static_cast<uint8_t>(s[i + 2])], d = kTable[static_cast<uint8_t>(s[i + 3])];
    // A -1 entry sets the sign bit of the OR, so this one test catches any bad character.
    if ((a | b | c | d) < 0) return std::nullopt;  // '=' before the end lands here too
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  // Two characters carry 12 bits of which 8 are used, and three carry 18 of which 16 are used; the
  // remainder must be zero.
  if (pad) {
    const size_t i = full;
    const int8_t a = kTable[static_cast<uint8_t>(s[i])], b = kTable[static_cast<uint8_t>(s[i + 1])];
    const int8_t c = pad == 1 ? kTable[static_cast<uint8_t>(s[i + 2])] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // The unused bits of the last character must be zero.
    if (pad == 2 && (b & 0x0f) != 0) return std::nullopt;
    if (pad == 1 && (c & 0x03) != 0) return std::nullopt;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
    o[0] = static_cast<uint8_t>(v >> 16);
    if (pad == 1) o[1] = static_cast<uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace storage
