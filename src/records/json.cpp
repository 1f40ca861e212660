#include "records/json.hpp"

#include "util/error.hpp"
#include "util/hex.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace records {

namespace {

// The messages that errors carry, word for word; JsonError::text adds " at line L column C" to
// them once the error has a place.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kNumericKey = "invalid value: expected key to be a number in quotes";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingChars = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursion = "recursion limit exceeded";

// Only the ASCII digits count, whatever the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

JsonError unplaced(std::string msg) { return JsonError{std::move(msg), 0, 0}; }

// Shortest round-trip text of a double in the style the messages use:
// plain decimals for moderate exponents, else "d.ddde17"; always a point or
// an exponent.
std::string float_text(double f) {
  // NaN and the infinities are named outright: they have no digits to lay out.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double,
  // e.g. "1.5e+20" for 1.5e20; the rest of the function only moves the point.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  size_t pos = 0;
  // The sign is copied on its own so that the digit scan below starts at the first digit.
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  // The digits are gathered without the point; atoi reads the exponent with its sign, so "e+20"
  // gives 20 and "e-03" gives -3.
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = pos; k < e; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  int exp10 = std::atoi(sci.c_str() + e + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Zero, of either sign, reads "0.0" or "-0.0".
  if (digits == "0") return out + "0.0";
  int length = static_cast<int>(digits.size());
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // position of the decimal point
  // A whole number whose point falls within 16 places: the digits, k zeros and ".0"; 123.0 gives
  // digits "123", exp10 2, k 0, kk 3, so "123.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out.push_back('e');
    out += std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out.push_back('.');
    out += digits.substr(1);
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// These give the "found" half of messages, such as "integer `5`" or "floating point `0.5`".
std::string describe_integer(uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_integer(int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_float(double f) { return "floating point `" + float_text(f) + "`"; }

// Appends a code point as one to four UTF-8 bytes by its size: U+00E9 (cp 0xE9, below 0x800) gives
// 0xC3 then 0xA9. parse_escape passes one escape's value or a combined surrogate pair, so cp stays
// at most 0x10FFFF, and it refuses lone surrogates before calling this.
void push_utf8(util::SecretText& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Strict UTF-8 check (no overlong forms, no surrogates, at most U+10FFFF).
bool valid_utf8(const char* p, size_t n) {
  // Bytes are read unsigned so the range tests below compare 0x80 and up correctly.
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    // ASCII bytes stand for themselves.
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The lead byte sets the length and its payload bits; 0xC0 and 0xC1 could only start overlong
    // two-byte forms and 0xF5 and up only code points above U+10FFFF, so they fall through to the
    // refusal, as do stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      // Each following byte must be a continuation byte (10xxxxxx); its six low bits extend cp.
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong three- and four-byte forms, UTF-16 surrogates and values past U+10FFFF are refused:
    // E0 80 80 decodes to 0, below 0x800, and fails.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

// The same strict check for callers outside this file.
bool is_valid_utf8(std::string_view s) { return valid_utf8(s.data(), s.size()); }

// Digits come out lowest first into buf and are then copied back in reverse; the largest u128 has
// 39 digits, so 40 bytes suffice.
std::string u128_to_string(u128 v) {
  if (v == 0) return "0";
  char buf[40];
  size_t n = 0;
  while (v != 0) {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::string out;
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

std::string JsonError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe_string(std::string_view s) {
  // Only the head can be shown (quote_outside cuts the rest).
  s = s.substr(0, std::min<size_t>(s.size(), util::kMaxQuotedChars * 4 + 4096));
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else if (c == 0xC2 && i + 1 < s.size() &&
                   static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
          out += buf;
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  // The text came from outside: its quote is bounded and displayable.
  return "string \"" + util::quote_outside(out) + "\"";
}

// These builders return unplaced errors; callers that hold a reader place them with fix_position.
JsonError invalid_type_error(std::string_view found, std::string_view expected) {
  return unplaced("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}
JsonError invalid_length_error(size_t len, std::string_view expected) {
  return unplaced("invalid length " + std::to_string(len) + ", expected " + std::string(expected));
}
JsonError missing_field_error(std::string_view name) {
  return unplaced("missing field `" + std::string(name) + "`");
}
JsonError duplicate_field_error(std::string_view name) {
  return unplaced("duplicate field `" + std::string(name) + "`");
}
// The expected names are listed by count: one as "`a`", two as "`a` or `b`", more as "one of `a`,
// `b`, `c`". The variant name came from the input, so it goes through quote_outside; the listed
// names come from the caller and are written as they stand.
JsonError unknown_variant_error(std::string_view name, std::span<const std::string_view> names) {
  std::string msg = "unknown variant `" + util::quote_outside(name) + "`, expected ";
  if (names.size() == 1) {
    msg += "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    msg += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    msg += "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) msg += ", ";
      msg += "`" + std::string(names[i]) + "`";
    }
  }
  return unplaced(std::move(msg));
}

namespace detail {
// Texts for the "expected" half of a message, such as "struct Payment" or "struct Payment with 3
// elements".
std::string struct_kind(std::string_view name) { return "struct " + std::string(name); }
std::string struct_length(std::string_view name, size_t n) {
  return "struct " + std::string(name) + " with " + std::to_string(n) + " elements";
}
}  // namespace detail

// ---------------------------------------------------------------- values

std::string JsonValue::describe() const {
  // Each kind as the "found" half of an "invalid type" message; the return after the switch covers
  // a kind value outside the enumerators.
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return b ? "boolean `true`" : "boolean `false`";
    case Kind::U64: return describe_integer(u);
    case Kind::I64: return describe_integer(i);
    case Kind::F64: return describe_float(f);
    case Kind::String: return describe_string(s);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
  }
  return "null";
}

namespace {
// Both integer kinds are accepted if they fit: U64 up to max, I64 from 0 up to max. A value out of
// range is an "invalid value", e.g. I64 -1 for a u32 gives "invalid value: integer `-1`, expected
// u32"; any other kind, a float such as 3.0 included, is an "invalid type".
template <class T>
JResult<T> value_to_unsigned(const JsonValue& v, uint64_t max, std::string_view name) {
  if (v.kind == JsonValue::Kind::U64) {
    if (v.u > max) return std::unexpected(unplaced("invalid value: " + describe_integer(v.u) + ", expected " + std::string(name)));
    return static_cast<T>(v.u);
  }
  if (v.kind == JsonValue::Kind::I64) {
    if (v.i < 0 || static_cast<uint64_t>(v.i) > max)
      return std::unexpected(unplaced("invalid value: " + describe_integer(v.i) + ", expected " + std::string(name)));
    return static_cast<T>(v.i);
  }
  return std::unexpected(invalid_type_error(v.describe(), name));
}
}  // namespace

JResult<uint32_t> value_to_u32(const JsonValue& v) { return value_to_unsigned<uint32_t>(v, UINT32_MAX, "u32"); }
JResult<uint64_t> value_to_u64(const JsonValue& v) { return value_to_unsigned<uint64_t>(v, UINT64_MAX, "u64"); }
JResult<std::string> value_to_string(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::String) return v.s;
  return std::unexpected(invalid_type_error(v.describe(), "a string"));
}

// ---------------------------------------------------------------- reader

JsonError JsonReader::position_error(std::string_view msg, size_t index) const {
  size_t start_of_line = 0;
  size_t line = 1;
  for (size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return JsonError{std::string(msg), line, index - start_of_line};
}

// error places at i_, so after a consumed character its column is that character's 1-based column;
// peek_error places one further, at the 1-based column of the character at i_, not yet consumed,
// and never past the end of the text.
JsonError JsonReader::error(std::string_view msg) const { return position_error(msg, i_); }
JsonError JsonReader::peek_error(std::string_view msg) const {
  return position_error(msg, std::min(s_.size(), i_ + 1));
}
JsonError JsonReader::fix_position(JsonError e) const {
  if (e.line != 0) return e;
  return error(e.message);
}

std::optional<char> JsonReader::peek() const {
  if (i_ < s_.size()) return s_[i_];
  return std::nullopt;
}

// Skips the four JSON whitespace characters and returns the next one without consuming it, or
// nothing at the end; callers eat() the character once they accept it.
std::optional<char> JsonReader::parse_whitespace() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i_;
      continue;
    }
    return c;
  }
  return std::nullopt;
}

// Matches the rest of a literal whose first letter the caller ate; each character is consumed
// before the comparison, so an error points at the one that differs, as with "nulx".
JStatus JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return std::unexpected(error(kEofValue));
    char c = s_[i_++];
    if (c != expected) return std::unexpected(error(kExpectedIdent));
  }
  return {};
}

// depth_ counts down the nesting still allowed; the container that would bring it to 0 is refused.
// close, read_enum and ignore_value_nested call leave as each container ends.
JStatus JsonReader::enter() {
  if (--depth_ == 0) return std::unexpected(peek_error(kRecursion));
  return {};
}

// Parses a number at the current position (a leading '-' included). With
// ignore_range the value is only scanned.
JResult<JsonReader::Number> JsonReader::parse_number(bool ignore_range) {
  // The start is kept so a float can be converted from its whole text, sign included.
  size_t start = i_;
  bool positive = true;
  if (peek() == '-') {
    positive = false;
    eat();
  }
  if (i_ >= s_.size()) return std::unexpected(error(kEofValue));
  char c = s_[i_++];
  uint64_t sig = 0;
  bool is_float = false;
  // A leading 0 must stand alone: "01" is refused, while "0" and "0.5" are not.
  if (c == '0') {
    auto p = peek();
    if (p && is_digit(*p)) return std::unexpected(peek_error(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    // Digits accumulate in sig while the value fits in 64 bits; a digit that would overflow turns
    // the number into a float and later digits are only skipped. 18446744073709551615 stays U64;
    // 18446744073709551616 reaches sig == UINT64_MAX / 10 with digit 6 above 5 and becomes F64.
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      uint64_t d = static_cast<uint64_t>(*p - '0');
      if (!is_float && (sig > UINT64_MAX / 10 || (sig == UINT64_MAX / 10 && d > UINT64_MAX % 10)))
        is_float = true;
      if (!is_float) sig = sig * 10 + d;
      eat();
    }
  } else {
    return std::unexpected(error(kInvalidNumber));
  }
  // A point needs at least one digit after it: "1." fails, with the end-of-input message when the
  // text stops there.
  if (peek() == '.') {
    eat();
    bool any = false;
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      eat();
      any = true;
    }
    if (!any) {
      if (peek()) return std::unexpected(peek_error(kInvalidNumber));
      return std::unexpected(peek_error(kEofValue));
    }
    is_float = true;
  }
  // An exponent, with an optional sign, needs at least one digit and always makes the number a
  // float.
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (i_ >= s_.size()) return std::unexpected(error(kEofValue));
    char d = s_[i_++];
    if (!is_digit(d)) return std::unexpected(error(kInvalidNumber));
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      eat();
    }
    is_float = true;
  }
  Number n;
  if (is_float) {
    n.kind = Number::F64;
    // With ignore_range the text is not converted, so a skipped 1e400 passes.
    if (ignore_range) return n;
    std::string tok(s_.substr(start, i_ - start));
    n.f = std::strtod(tok.c_str(), nullptr);
    // strtod gives an infinity when the magnitude is too large, as for 1e400, and that is refused;
    // a value that underflows toward zero is returned as strtod gives it.
    if (std::isinf(n.f)) return std::unexpected(error(kOutOfRange));
    return n;
  }
  if (positive) {
    n.kind = Number::U64;
    n.u = sig;
  } else {
    // Negation in unsigned arithmetic: for a magnitude up to 2^63 the result read as int64 is
    // negative and exact; above that it is not negative, and the value becomes a float.
    // -9223372036854775808 gives INT64_MIN as I64; -9223372036854775809 gives 2^63 - 1 here and
    // becomes F64.
    int64_t neg = static_cast<int64_t>(0 - sig);
    if (sig == 0) {
      // "-0" is an integer like any other: the value 0.
      n.kind = Number::I64;
      n.i = 0;
    } else if (neg >= 0) {
      n.kind = Number::F64;
      n.f = -static_cast<double>(sig);
    } else {
      n.kind = Number::I64;
      n.i = neg;
    }
  }
  return n;
}

// Reads the whole offending scalar so the message can name it, e.g. "invalid type: integer `7`,
// expected a boolean"; a syntax error in that scalar is returned in its place. Arrays and objects
// are named without being consumed, the error is placed at the reader's position once the scalar
// is read, and a character that starts no value gives "expected value".
JsonError JsonReader::peek_invalid_type(std::string_view expecting) {
  auto p = peek();
  JsonError err;
  switch (p.value_or('\0')) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return r.error();
      err = invalid_type_error("null", expecting);
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      err = invalid_type_error("boolean `true`", expecting);
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      err = invalid_type_error("boolean `false`", expecting);
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto n = parse_number(false);
      if (!n) return n.error();
      std::string found = n->kind == Number::U64   ? describe_integer(n->u)
                          : n->kind == Number::I64 ? describe_integer(n->i)
                                                   : describe_float(n->f);
      err = invalid_type_error(found, expecting);
      break;
    }
    case '"': {
      eat();
      util::SecretText tmp;
      if (auto r = parse_str(tmp); !r) return r.error();
      err = invalid_type_error(describe_string(util::view(tmp)), expecting);
      break;
    }
    case '[': err = invalid_type_error("sequence", expecting); break;
    case '{': err = invalid_type_error("map", expecting); break;
    default: return peek_error(kExpectedValue);
  }
  return fix_position(std::move(err));
}

// Reads a number of any kind; anything else there is reported as the wrong type against expecting.
JResult<JsonReader::Number> JsonReader::read_number(std::string_view expecting) {
  auto p = parse_whitespace();
  if (!p) return std::unexpected(peek_error(kEofValue));
  if (*p == '-' || is_digit(*p)) {
    auto n = parse_number(false);
    if (!n) return std::unexpected(n.error());
    return *n;
  }
  return std::unexpected(peek_invalid_type(expecting));
}

namespace {
// Wraps the parsed number in a JsonValue so the range and type checks are shared with
// value_to_unsigned; a failure is placed after the number, e.g. "4294967296" read as u32 is an
// invalid value.
template <class T>
JResult<T> unsigned_from(const JsonReader& r, JResult<JsonReader::Number>&& n, uint64_t max,
                         std::string_view name) {
  (void)r;
  if (!n) return std::unexpected(std::move(n).error());
  JsonValue v;
  switch (n->kind) {
    case JsonReader::Number::U64: v.kind = JsonValue::Kind::U64; v.u = n->u; break;
    case JsonReader::Number::I64: v.kind = JsonValue::Kind::I64; v.i = n->i; break;
    case JsonReader::Number::F64: v.kind = JsonValue::Kind::F64; v.f = n->f; break;
  }
  auto out = value_to_unsigned<T>(v, max, name);
  if (!out) return std::unexpected(r.fix_position(std::move(out).error()));
  return *out;
}
}  // namespace

JResult<uint32_t> JsonReader::read_u32() {
  return unsigned_from<uint32_t>(*this, read_number("u32"), UINT32_MAX, "u32");
}
JResult<uint64_t> JsonReader::read_u64() {
  return unsigned_from<uint64_t>(*this, read_number("u64"), UINT64_MAX, "u64");
}
// A U64 above INT64_MAX is an invalid value and any float an invalid type; I64 values fit as they
// are.
JResult<int64_t> JsonReader::read_i64() {
  auto n = read_number("i64");
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->kind) {
    case Number::U64:
      if (n->u > static_cast<uint64_t>(INT64_MAX))
        return std::unexpected(fix_position(unplaced("invalid value: " + describe_integer(n->u) + ", expected i64")));
      return static_cast<int64_t>(n->u);
    case Number::I64: return n->i;
    case Number::F64: break;
  }
  return std::unexpected(fix_position(invalid_type_error(describe_float(n->f), "i64")));
}

// Has its own digit loop because parse_number keeps at most 64 bits; it takes no sign, point or
// exponent, so "-1" fails before any digit and a '.' after the digits is left to the caller.
JResult<u128> JsonReader::read_u128() {
  auto p = parse_whitespace();
  if (!p) return std::unexpected(peek_error(kEofValue));
  if (*p == '-') return std::unexpected(peek_error(kOutOfRange));
  char c = s_[i_++];
  u128 v = 0;
  bool overflow = false;
  if (c == '0') {
    auto q = peek();
    if (q && is_digit(*q)) return std::unexpected(peek_error(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    v = static_cast<u128>(c - '0');
    while (auto q = peek()) {
      if (!is_digit(*q)) break;
      eat();
      u128 d = static_cast<u128>(*q - '0');
      const u128 max = ~static_cast<u128>(0);
      // v * 10 + d would pass the maximum exactly when v > (max - d) / 10; digits after an
      // overflow are still consumed so the error lands at the end of the number.
      if (v > (max - d) / 10) overflow = true;
      if (!overflow) v = v * 10 + d;
    }
  } else {
    return std::unexpected(error(kInvalidNumber));
  }
  if (overflow) return std::unexpected(error(kOutOfRange));
  return v;
}

JResult<bool> JsonReader::read_bool() {
  auto p = parse_whitespace();
  if (!p) return std::unexpected(peek_error(kEofValue));
  if (*p == 't') {
    eat();
    VE_JTRY(parse_ident("rue"));
    return true;
  }
  if (*p == 'f') {
    eat();
    VE_JTRY(parse_ident("alse"));
    return false;
  }
  return std::unexpected(peek_invalid_type("a boolean"));
}

// Consumes a null and answers true; any other value is left unread apart from leading whitespace,
// so the caller reads it next. An "n" that does not spell null is an error.
JResult<bool> JsonReader::take_null() {
  if (parse_whitespace() == 'n') {
    eat();
    VE_JTRY(parse_ident("ull"));
    return true;
  }
  return false;
}

// Reads exactly four hex digits; with too few left the position moves to the end so the
// end-of-string error points there. "00e9" gives 0xE9.
JResult<uint16_t> JsonReader::decode_hex_escape() {
  if (i_ + 4 > s_.size()) {
    i_ = s_.size();
    return std::unexpected(error(kEofString));
  }
  uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    char c = s_[i_++];
    const int v = util::hex_digit_value(c);
    if (v < 0) return std::unexpected(error(kInvalidEscape));
    n = static_cast<uint16_t>((n << 4) + v);
  }
  return n;
}

JStatus JsonReader::parse_escape(util::SecretText& out) {
  if (i_ >= s_.size()) return std::unexpected(error(kEofString));
  char c = s_[i_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error(kInvalidEscape));
  }
  auto n = decode_hex_escape();
  if (!n) return std::unexpected(n.error());
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error(kLoneSurrogate));
  if (*n < 0xD800 || *n > 0xDBFF) {
    push_utf8(out, *n);
    return {};
  }
  uint16_t n1 = *n;
  if (i_ >= s_.size()) return std::unexpected(error(kEofString));
  // The character found where the backslash, or below the 'u', was expected is eaten first, so the
  // error points at it.
  if (s_[i_] != '\\') {
    eat();
    return std::unexpected(error(kEndOfHexEscape));
  }
  eat();
  if (i_ >= s_.size()) return std::unexpected(error(kEofString));
  if (s_[i_] != 'u') {
    eat();
    return std::unexpected(error(kEndOfHexEscape));
  }
  eat();
  auto n2 = decode_hex_escape();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(kLoneSurrogate));
  uint32_t cp = ((static_cast<uint32_t>(n1 - 0xD800) << 10) | static_cast<uint32_t>(*n2 - 0xDC00)) + 0x10000;
  push_utf8(out, cp);
  return {};
}

// After the opening quote: decodes the string into out (cleared first).
JStatus JsonReader::parse_str(util::SecretText& out) {
  out.clear();
  for (;;) {
    // Runs of ordinary bytes are copied in one go; the scan stops at the quote, a backslash or a
    // raw control byte, the last of which is refused.
    size_t start = i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    util::append_bytes(out, s_.data() + start, i_ - start);
    if (i_ == s_.size()) return std::unexpected(error(kEofString));
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      // UTF-8 is checked on the whole decoded text at the closing quote, so escaped and raw bytes
      // are judged together and the error is placed after the quote.
      if (!valid_utf8(out.data(), out.size())) return std::unexpected(error(kInvalidCodePoint));
      return {};
    }
    if (c == '\\') {
      ++i_;
      VE_JTRY(parse_escape(out));
      continue;
    }
    ++i_;
    return std::unexpected(error(kControlChar));
  }
}

JStatus JsonReader::ignore_str() {
  for (;;) {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == s_.size()) return std::unexpected(error(kEofString));
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c == '\\') {
      ++i_;
      if (i_ >= s_.size()) return std::unexpected(error(kEofString));
      char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          auto n = decode_hex_escape();
          if (!n) return std::unexpected(n.error());
          break;
        }
        default: return std::unexpected(error(kInvalidEscape));
      }
      continue;
    }
    return std::unexpected(error(kControlChar));
  }
}

// Leading whitespace is skipped; anything but a quote is an invalid-type error naming what stands
// there.
JStatus JsonReader::read_string(util::SecretText& out, std::string_view expecting) {
  auto p = parse_whitespace();
  if (!p) return std::unexpected(peek_error(kEofValue));
  if (*p != '"') return std::unexpected(peek_invalid_type(expecting));
  eat();
  return parse_str(out);
}

// Decodes into scratch_, copies the text into out and wipes scratch_ afterwards.
JStatus JsonReader::read_string(std::string& out, std::string_view expecting) {
  VE_JTRY(read_string(scratch_, expecting));
  out.assign(scratch_.begin(), scratch_.end());
  util::wipe(scratch_);
  return {};
}

// The key is decoded into scratch_, which parse_str clears first, and copied out.
JStatus JsonReader::read_key(std::string& out) {
  // Positioned at the opening quote (next_key checked it).
  eat();
  VE_JTRY(parse_str(scratch_));
  out.assign(scratch_.begin(), scratch_.end());
  return {};
}

// Reads a map key holding a number in quotes, like "42": the closing quote must follow the digits
// at once, so "4x" and "42 " fail, and "-1" passes the first test but fails as a u32.
JResult<uint32_t> JsonReader::read_u32_key() {
  eat();  // the opening quote
  auto p = peek();
  if (!p || !(is_digit(*p) || *p == '-')) return std::unexpected(error(kNumericKey));
  auto v = read_u32();
  if (!v) return v;
  if (peek() == '"') {
    eat();
    return v;
  }
  return std::unexpected(peek_error(kNumericKey));
}

// Skips whitespace and eats the colon between a key and its value; at the end of the text the
// error reads as an unfinished object.
JStatus JsonReader::parse_object_colon() {
  auto p = parse_whitespace();
  if (p == ':') {
    eat();
    return {};
  }
  if (p) return std::unexpected(peek_error(kExpectedColon));
  return std::unexpected(peek_error(kEofObject));
}

// Takes a variant either as a bare string, "Unified", or as a one-key object whose value is null,
// {"Unified": null}, and returns its index in names. An unknown name is placed just after it; the
// object form spends one nesting level.
JResult<size_t> JsonReader::read_enum(std::span<const std::string_view> names) {
  auto p = parse_whitespace();
  if (!p) return std::unexpected(peek_error(kEofValue));
  auto lookup = [&](std::string_view name) -> JResult<size_t> {
    for (size_t k = 0; k < names.size(); ++k)
      if (names[k] == name) return k;
    return std::unexpected(fix_position(unknown_variant_error(name, names)));
  };
  if (*p == '"') {
    eat();
    VE_JTRY(parse_str(scratch_));
    std::string name(scratch_.begin(), scratch_.end());
    return lookup(name);
  }
  if (*p != '{') return std::unexpected(peek_error(kExpectedValue));
  VE_JTRY(enter());
  eat();
  auto k = parse_whitespace();
  if (!k) return std::unexpected(peek_error(kEofValue));
  if (*k != '"') return std::unexpected(peek_error(kKeyMustBeString));
  eat();
  VE_JTRY(parse_str(scratch_));
  std::string name(scratch_.begin(), scratch_.end());
  auto idx = lookup(name);
  if (!idx) return idx;
  VE_JTRY(parse_object_colon());
  auto v = parse_whitespace();
  if (!v) return std::unexpected(peek_error(kEofValue));
  // The object form's value must be null, as for a unit variant; anything else is an invalid type
  // against "unit".
  if (*v == 'n') {
    eat();
    VE_JTRY(parse_ident("ull"));
  } else {
    return std::unexpected(peek_invalid_type("unit"));
  }
  leave();
  auto e = parse_whitespace();
  if (e == '}') {
    eat();
    return idx;
  }
  if (e) return std::unexpected(error(kExpectedValue));
  return std::unexpected(error(kEofObject));
}

JStatus JsonReader::ignore_value() {
  // Each array or object opened here counts towards the nesting limit like
  // any other; the depth is given back however the value ends.
  const int depth_before = depth_;
  JStatus st = ignore_value_nested();
  depth_ = depth_before;
  return st;
}

// Walks any value without recursion: stack holds the kinds of the open containers, so nesting
// costs heap rather than call stack and is bounded by depth_ through enter. After each value it
// closes the containers that end, then stops at the next element, or for an object reads the next
// key and colon. For [1,{"a":2}] the stack holds "[" and then "[{" until "}" and "]" close it.
JStatus JsonReader::ignore_value_nested() {
  std::vector<char> stack;
  for (;;) {
    auto p = parse_whitespace();
    if (!p) return std::unexpected(peek_error(kEofValue));
    std::optional<char> frame;
    switch (*p) {
      case 'n': eat(); VE_JTRY(parse_ident("ull")); break;
      case 't': eat(); VE_JTRY(parse_ident("rue")); break;
      case 'f': eat(); VE_JTRY(parse_ident("alse")); break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        auto n = parse_number(true);
        if (!n) return std::unexpected(n.error());
        break;
      }
      case '"': eat(); VE_JTRY(ignore_str()); break;
      case '[':
      case '{':
        VE_JTRY(enter());
        eat();
        frame = *p;
        break;
      default: return std::unexpected(peek_error(kExpectedValue));
    }
    // Right after an opening bracket no comma is accepted, so "[,1]" reaches the value switch at
    // the comma and fails there; after a finished element a comma or the matching close must
    // follow.
    bool accept_comma;
    char cur;
    if (frame) {
      accept_comma = false;
      cur = *frame;
    } else if (!stack.empty()) {
      accept_comma = true;
      cur = stack.back();
      stack.pop_back();
    } else {
      return {};
    }
    // Close finished containers; stop at the next element or key.
    for (;;) {
      auto q = parse_whitespace();
      // An end of text here names the innermost open container.
      if (!q) return std::unexpected(peek_error(cur == '[' ? kEofList : kEofObject));
      if (*q == ',' && accept_comma) {
        eat();
        break;
      }
      if ((*q == ']' && cur == '[') || (*q == '}' && cur == '{')) {
        eat();
        leave();
        // Closing the outermost container ends the value.
        if (stack.empty()) return {};
        cur = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) return std::unexpected(peek_error(cur == '[' ? kListCommaOrEnd : kObjectCommaOrEnd));
      break;
    }
    // In an object the next thing is a key: a string, then a colon, before its value.
    if (cur == '{') {
      auto q = parse_whitespace();
      if (!q) return std::unexpected(peek_error(kEofObject));
      if (*q != '"') return std::unexpected(peek_error(kKeyMustBeString));
      eat();
      VE_JTRY(ignore_str());
      auto c = parse_whitespace();
      if (!c) return std::unexpected(peek_error(kEofObject));
      if (*c != ':') return std::unexpected(peek_error(kExpectedColon));
      eat();
    }
    stack.push_back(cur);
  }
}

// Builds a JsonValue tree of any shape; arrays and objects recurse into read_value through the
// item callbacks, and object keys keep their order in entries, duplicates included.
JResult<JsonValue> JsonReader::read_value() {
  auto p = parse_whitespace();
  if (!p) return std::unexpected(peek_error(kEofValue));
  JsonValue v;
  switch (*p) {
    case 'n': eat(); VE_JTRY(parse_ident("ull")); return v;
    case 't': eat(); VE_JTRY(parse_ident("rue")); v.kind = JsonValue::Kind::Bool; v.b = true; return v;
    case 'f': eat(); VE_JTRY(parse_ident("alse")); v.kind = JsonValue::Kind::Bool; return v;
    case '"':
      eat();
      VE_JTRY(parse_str(scratch_));
      v.kind = JsonValue::Kind::String;
      v.s.assign(scratch_.begin(), scratch_.end());
      return v;
    case '[': {
      v.kind = JsonValue::Kind::Seq;
      auto st = read_seq("any value", [&](JsonReader& r) -> JStatus {
        auto item = r.read_value();
        if (!item) return std::unexpected(std::move(item).error());
        v.items.push_back(std::move(*item));
        return {};
      });
      if (!st) return std::unexpected(std::move(st).error());
      return v;
    }
    case '{': {
      v.kind = JsonValue::Kind::Map;
      auto st = read_map([&](JsonReader& r) -> JStatus {
        std::string key;
        VE_JTRY(r.read_key(key));
        VE_JTRY(r.parse_object_colon());
        auto item = r.read_value();
        if (!item) return std::unexpected(std::move(item).error());
        v.entries.emplace_back(std::move(key), std::move(*item));
        return {};
      });
      if (!st) return std::unexpected(std::move(st).error());
      return v;
    }
    default:
      if (*p == '-' || is_digit(*p)) {
        auto n = parse_number(false);
        if (!n) return std::unexpected(n.error());
        switch (n->kind) {
          case Number::U64: v.kind = JsonValue::Kind::U64; v.u = n->u; break;
          case Number::I64: v.kind = JsonValue::Kind::I64; v.i = n->i; break;
          case Number::F64: v.kind = JsonValue::Kind::F64; v.f = n->f; break;
        }
        return v;
      }
      return std::unexpected(peek_error(kExpectedValue));
  }
}

// After the top-level value only whitespace may remain.
JStatus JsonReader::end() {
  if (parse_whitespace()) return std::unexpected(peek_error(kTrailingChars));
  return {};
}

// Opens the container kind asks for after whitespace, spending one nesting level and pushing a
// fresh "first item" flag; close pops both, so each successful open needs its close.
JStatus JsonReader::open(char kind, std::string_view expecting) {
  auto p = parse_whitespace();
  if (!p) return std::unexpected(peek_error(kEofValue));
  if (*p != kind) return std::unexpected(peek_invalid_type(expecting));
  VE_JTRY(enter());
  eat();
  first_.push_back(true);
  return {};
}

// As open, but takes either an array or an object and returns which bracket it found.
JResult<char> JsonReader::open_either(std::string_view expecting) {
  auto p = parse_whitespace();
  if (!p) return std::unexpected(peek_error(kEofValue));
  if (*p != '[' && *p != '{') return std::unexpected(peek_invalid_type(expecting));
  VE_JTRY(enter());
  char kind = *p;
  eat();
  first_.push_back(true);
  return kind;
}

// body is the status of reading the contents; its error wins over an error at the end, and either
// is placed where reading stopped. In an array a comma before the closing bracket reads "trailing
// comma" and a comma before anything else "trailing characters"; in an object any comma here reads
// "trailing comma".
JStatus JsonReader::close(char kind, JStatus body) {
  leave();
  first_.pop_back();
  // The end of the container is looked for even after an error inside, so
  // an unplaced error lands where reading stopped.
  JStatus end_st;
  auto p = parse_whitespace();
  if (kind == '[') {
    if (p == ']') {
      eat();
    } else if (p == ',') {
      eat();
      auto q = parse_whitespace();
      end_st = std::unexpected(peek_error(q == ']' ? kTrailingComma : kTrailingChars));
    } else if (p) {
      end_st = std::unexpected(peek_error(kTrailingChars));
    } else {
      end_st = std::unexpected(peek_error(kEofList));
    }
  } else {
    if (p == '}') {
      eat();
    } else if (p == ',') {
      end_st = std::unexpected(peek_error(kTrailingComma));
    } else if (p) {
      end_st = std::unexpected(peek_error(kTrailingChars));
    } else {
      end_st = std::unexpected(peek_error(kEofObject));
    }
  }
  if (!body) return std::unexpected(fix_position(std::move(body).error()));
  if (!end_st) return std::unexpected(fix_position(std::move(end_st).error()));
  return {};
}

// Returns false at ']' without eating it, leaving that to close. The first call takes the first
// element with no comma and later ones need the comma first: "[1 2]" fails with "expected `,` or
// `]`" and "[1,]" with "trailing comma".
JResult<bool> JsonReader::next_element() {
  auto p = parse_whitespace();
  uint8_t& first = first_.back();
  if (!p) return std::unexpected(peek_error(kEofList));
  if (*p == ']') return false;
  if (*p == ',' && !first) {
    eat();
    p = parse_whitespace();
  } else if (first) {
    first = 0;
  } else {
    return std::unexpected(peek_error(kListCommaOrEnd));
  }
  if (!p) return std::unexpected(peek_error(kEofValue));
  if (*p == ']') return std::unexpected(peek_error(kTrailingComma));
  return true;
}

// As next_element, for objects; true leaves the reader on the key's opening quote, which read_key
// or read_u32_key eat.
JResult<bool> JsonReader::next_key() {
  auto p = parse_whitespace();
  uint8_t& first = first_.back();
  if (!p) return std::unexpected(peek_error(kEofObject));
  if (*p == '}') return false;
  if (*p == ',' && !first) {
    eat();
    p = parse_whitespace();
  } else if (first) {
    first = 0;
  } else {
    return std::unexpected(peek_error(kObjectCommaOrEnd));
  }
  if (!p) return std::unexpected(peek_error(kEofValue));
  if (*p == '"') return true;
  if (*p == '}') return std::unexpected(peek_error(kTrailingComma));
  return std::unexpected(peek_error(kKeyMustBeString));
}

// ---------------------------------------------------------------- writer

void JsonWriter::key(std::string_view name) {
  sep();
  quoted(name);
  put(':');
  pending_key_ = true;
}

void JsonWriter::string(std::string_view s) {
  sep();
  quoted(s);
}

namespace {

// The writer's escaping: the quotation mark, the backslash and the control
// bytes are escaped, everything else is copied as it stands. Returns false
// when the text is not valid UTF-8: the reader refuses such a string, so it
// must never reach a stored file. Pure-ASCII text is never decoded.
template <class Out>
bool append_quoted(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  unsigned char high = 0;  // the OR of every byte copied as it stands
  size_t i = 0;
  while (i < s.size()) {
    // Runs that need no escape are appended in one go.
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && s[j] != '"' && s[j] != '\\') {
      high |= static_cast<unsigned char>(s[j]);
      ++j;
    }
    util::append_bytes(out, s.data() + i, j - i);
    if (j == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[j]);
    switch (c) {
      case '"': out.push_back('\\'); out.push_back('"'); break;
      case '\\': out.push_back('\\'); out.push_back('\\'); break;
      case 0x08: out.push_back('\\'); out.push_back('b'); break;
      case 0x09: out.push_back('\\'); out.push_back('t'); break;
      case 0x0A: out.push_back('\\'); out.push_back('n'); break;
      case 0x0C: out.push_back('\\'); out.push_back('f'); break;
      case 0x0D: out.push_back('\\'); out.push_back('r'); break;
      default:
        for (char e : {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}) out.push_back(e);
    }
    i = j + 1;
  }
  out.push_back('"');
  // If no copied byte has its top bit set the text is ASCII and valid as it stands; only otherwise
  // is the whole input decoded. The quoted text has been appended either way.
  return (high & 0x80) == 0 || valid_utf8(s.data(), s.size());
}

}  // namespace

// Invalid UTF-8 is appended all the same; the validity answer is dropped.
void append_json_string(std::string& out, std::string_view s) { append_quoted(out, s); }

void JsonWriter::quoted(std::string_view s) {
  // bad_text_ stays set once any string failed the check; the text is still written.
  if (!append_quoted(out_, s)) bad_text_ = true;
}

void JsonWriter::u64(uint64_t v) {
  sep();
  // 24 bytes hold any u64 (20 digits) or i64 (19 digits and a sign).
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void JsonWriter::i64(int64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void JsonWriter::u128v(u128 v) {
  sep();
  // Written as bare digits, the form read_u128 reads back.
  put(u128_to_string(v));
}

void JsonWriter::boolean(bool v) {
  sep();
  put(v ? "true" : "false");
}

void JsonWriter::null() {
  sep();
  put("null");
}

}  // namespace records
