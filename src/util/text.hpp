// Unicode white space and the amount texts users type and read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace util {

// True for the characters with the Unicode White_Space property: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_unicode_space(char32_t c);
// The text without Unicode white space at either end (invalid UTF-8 is kept
// as it stands).
std::string_view trim_unicode(std::string_view text);
// Splits at runs of Unicode white space; the ends give no empty words.
std::vector<std::string_view> split_unicode_space(std::string_view text);

// The length of the longest start of `text` made of printable ASCII
// (0x20..0x7E) other than the bytes in `stops`. Looks at eight bytes at a
// time: node answers carry megabytes of hex.
size_t printable_prefix(std::string_view text, std::string_view stops = {});

// A copy with ASCII letters in lower case (other bytes unchanged).
std::string ascii_lower(std::string_view text);
// Equal when compared ASCII case-insensitively.
bool ascii_iequal(std::string_view a, std::string_view b);

// A decimal number of ASCII digits only (no sign, no space) that is at most
// `max`; none for anything else, the empty text included.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max);

// The amount in TLN with exactly eight decimals ("0.00000001").
std::string format_amount(uint64_t zats);
// An amount typed in TLN; every failure is InvalidAmount with the trimmed text.
Result<uint64_t> parse_amount(std::string_view text);

}  // namespace util
