// Texts that the wallet file's reader accepts and refuses as UTF-8, shared by
// the writer's tests and the tests of the places where text enters.
#pragma once

#include <string>
#include <vector>

namespace recordtest {

struct Utf8Case {
  const char* what;
  std::string text;
};

// Multi-byte texts the reader takes back, mixed with bytes the writer escapes.
inline std::vector<Utf8Case> good_utf8() {
  return {
      {"two-byte", "caf\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC 5 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80 \"quoted\"\t\\"},
      {"last code point", "\xF4\x8F\xBF\xBF"},
      {"before the surrogates", "\xED\x9F\xBF"},
      {"after the surrogates", "\xEE\x80\x80"},
  };
}

// Byte sequences the reader refuses ("invalid unicode code point").
inline std::vector<Utf8Case> bad_utf8() {
  return {
      {"lone continuation byte", "ab\x80"},
      {"truncated sequence", "\xE2\x82"},
      {"truncated sequence before ASCII", "\xF0\x9F\x98x"},
      {"overlong two-byte form", "\xC0\xAF"},
      {"overlong three-byte form", "\xE0\x80\xAF"},
      {"surrogate U+D800 encoded", "\xED\xA0\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
      {"byte never used", "\xFF"},
  };
}

}  // namespace recordtest
