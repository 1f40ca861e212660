/*
 * Finds Unicode white space in UTF-8 text, converts ASCII case and turns amounts between zats and
 * eight-decimal TLN text. decode_at is the UTF-8 step shared by trim_unicode and
 * split_unicode_space, so both treat an invalid byte as one non-space character. printable_prefix
 * scans eight bytes per step and finishes byte by byte.
 */
#include "util/text.hpp"

#include <cstring>

#include "chainspec/amount.hpp"

namespace util {

namespace {

// Decodes the character at s[i]; sets len to its byte length. Invalid bytes
// decode as U+FFFD with length 1 (never white space).
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const size_t valid = utf8_valid_prefix(s.substr(i, std::min<size_t>(4, s.size() - i)));
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte fixes the length: below 0x80 one, up to 0xDF two, up to 0xEF three, otherwise
  // four; when the validated prefix is shorter, the byte stands alone as U+FFFD.
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (valid < n) {
    len = 1;
    return 0xFFFD;
  }
  len = n;
  if (n == 1) return c;
  // Keeps the lead byte's payload bits (0x1F for two bytes, 0x0F for three, 0x07 for four); each
  // continuation byte adds six bits.
  char32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return v;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = begin;  // end of the last non-space character
  for (size_t i = begin; i < text.size();) {
    size_t len;
    const char32_t c = decode_at(text, i, len);
    i += len;
    if (!is_unicode_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means no word is open, so runs of spaces, leading or trailing, yield no empty words.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    const bool space = is_unicode_space(decode_at(text, i, len));
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

namespace {
char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_char(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  return true;
}

std::string format_amount(uint64_t zats) {
  // Example: 150000000 gives "1" and "50000000", so "1.50000000"; 1 zat gives "0" and "1" padded
  // to "0.00000001".
  std::string frac = std::to_string(zats % 100'000'000);
  return std::to_string(zats / 100'000'000) + "." + std::string(8 - frac.size(), '0') + frac;
}

Result<uint64_t> parse_amount(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  auto bad = [&] { return fail(WalletError::invalid_amount(quote_outside(t))); };
  const size_t dot = t.find('.');
  const std::string_view whole = t.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : t.substr(dot + 1);
  // A second dot lands in frac and fails the digit check; ".5" and "5." pass, a lone "." or empty
  // text does not.
  if (frac.size() > 8 || (whole.empty() && frac.empty())) return bad();
  for (std::string_view part : {whole, frac})
    for (char c : part)
      if (c < '0' || c > '9') return bad();
  uint64_t w = 0;
  for (char c : whole) {
    if (__builtin_mul_overflow(w, 10u, &w) || __builtin_add_overflow(w, uint64_t(c - '0'), &w))
      return bad();
  }
  uint64_t zats;
  if (__builtin_mul_overflow(w, 100'000'000u, &zats)) return bad();
  uint64_t f = 0;
  // Pads the fraction on the right to eight digits: "1.5" gives f = 50000000, so 150000000 zats.
  for (size_t i = 0; i < 8; ++i) f = f * 10 + (i < frac.size() ? uint64_t(frac[i] - '0') : 0);
  if (__builtin_add_overflow(zats, f, &zats) || zats > chainspec::MAX_MONEY) return bad();
  return zats;
}

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Keeps v * 10 + d within max before computing it: with max 255, "256" fails as 25 > (255 - 6)
    // / 10 = 24.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

size_t printable_prefix(std::string_view text, std::string_view stops) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  // Some byte of x is zero; some byte below 0x20 (the bytes at or above 0x80
  // are looked at on their own).
  const auto has_zero = [](uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  const auto has_control = [](uint64_t x) { return ((x - ones * 0x20) & ~x & highs) != 0; };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // The control test needs every byte below 0x80, which the high-bit test ensures first; XOR
    // with 0x7F turns a DEL byte into zero, and XOR with a stop does so for that stop.
    bool plain = !(w & highs) && !has_control(w) && !has_zero(w ^ (ones * 0x7F));
    for (const char c : stops) plain = plain && !has_zero(w ^ (ones * static_cast<unsigned char>(c)));
    // The byte loop below then finds the exact stopping byte, and also covers the final bytes
    // short of eight.
    if (!plain) break;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F || stops.find(text[i]) != std::string_view::npos) break;
  }
  return i;
}

}  // namespace util
