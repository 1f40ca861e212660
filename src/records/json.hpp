// Streaming JSON reader and writer of the wallet records.
//
// Records are written as compact JSON straight into one growing buffer (a
// wiping buffer, since the whole wallet state passes through it) and read in
// one pass from text, without a document tree. The reader's error texts and
// positions are part of what users see ("wallet file is corrupt: ..."), so
// they follow one fixed set of messages, each followed by
// " at line {} column {}".
//
// Defining a record:
//   struct Foo { uint32_t a = 0; std::optional<std::string> b; };
//   inline constexpr records::RecordDesc<Foo, 2> kFoo{"Foo", {{
//       {"a", records::Presence::Required,
//        [](records::JsonReader& r, Foo& f) { return r.read_into(f.a); }},
//       {"b", records::Presence::Optional,
//        [](records::JsonReader& r, Foo& f) { return r.read_into(f.b); }},
//   }}};
//   records::read_record(reader, kFoo, foo);   // object or array form
#pragma once

#include <array>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/secret.hpp"

namespace records {

using u128 = unsigned __int128;

// Decimal digits of a 128-bit number.
std::string u128_to_string(u128 v);
// Strict UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view s);

// A reader error: the message and, once known, where reading stopped
// (line 0: not yet placed).
struct JsonError {
  std::string message;
  size_t line = 0;
  size_t column = 0;
  // "{message} at line {} column {}" (the message alone while unplaced).
  std::string text() const;
  bool operator==(const JsonError&) const = default;
};

template <class T>
using JResult = std::expected<T, JsonError>;
using JStatus = std::expected<void, JsonError>;

#define VE_JTRY(expr)                                                 \
  do {                                                                \
    auto&& ve_jtry_r_ = (expr);                                       \
    if (!ve_jtry_r_) return std::unexpected(std::move(ve_jtry_r_).error()); \
  } while (0)

// Error texts of values of the wrong type or range.
JsonError invalid_type_error(std::string_view found, std::string_view expected);
JsonError invalid_length_error(size_t len, std::string_view expected);
JsonError missing_field_error(std::string_view name);
JsonError duplicate_field_error(std::string_view name);
JsonError unknown_variant_error(std::string_view name, std::span<const std::string_view> names);
// Rust-style quoting of a text found in the input ("string \"...\"").
std::string describe_string(std::string_view s);
// Appends `s` as a JSON string with the writer's escaping, for text built
// outside a JsonWriter.
void append_json_string(std::string& out, std::string_view s);

struct JsonEntry;

// A JSON value held back for a second pass (only for records whose members
// are inlined beside others).
struct JsonValue {
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map };
  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<JsonValue> items;
  std::vector<JsonEntry> entries;  // an object's members in their order
  // How the value is named in a type error ("integer `5`", "map", ...).
  std::string describe() const;
};

// One member of a held-back object. A named struct rather than a pair: a pair
// of the still incomplete JsonValue inside JsonValue is refused by some
// compilers.
struct JsonEntry {
  JsonEntry(std::string key, JsonValue value) : first(std::move(key)), second(std::move(value)) {}
  std::string first;
  JsonValue second;
};

// Converters of held-back values, with the same messages as the reader.
JResult<uint32_t> value_to_u32(const JsonValue& v);
JResult<uint64_t> value_to_u64(const JsonValue& v);
JResult<std::string> value_to_string(const JsonValue& v);

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}
  // A reader that accepts at most `levels` nested arrays and objects (the
  // default reader accepts 127).
  JsonReader(std::string_view text, int levels) : s_(text), depth_(levels + 1) {}

  // A parsed JSON number.
  struct Number {
    enum Kind : uint8_t { U64, I64, F64 } kind = U64;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };

  // --- scalars (each one value, white space before it skipped) ---
  JResult<uint32_t> read_u32();
  JResult<uint64_t> read_u64();
  JResult<int64_t> read_i64();
  JResult<u128> read_u128();
  JResult<bool> read_bool();
  // A string (any escapes); decoded through a wiping scratch buffer.
  JStatus read_string(std::string& out, std::string_view expecting = "a string");
  JStatus read_string(util::SecretText& out, std::string_view expecting = "a string");
  // An enumeration name, as a string or a one-member object {"Name":null};
  // returns the index into names.
  JResult<size_t> read_enum(std::span<const std::string_view> names);
  // Reads and drops one well-formed value.
  JStatus ignore_value();
  // Reads one value whole (used for held-back members).
  JResult<JsonValue> read_value();
  // True (and the null consumed) when a null stands next.
  JResult<bool> take_null();
  // Only white space may follow.
  JStatus end();

  // Overloads for the record tables.
  JStatus read_into(uint32_t& v) { return assign(v, read_u32()); }
  JStatus read_into(uint64_t& v) { return assign(v, read_u64()); }
  JStatus read_into(int64_t& v) { return assign(v, read_i64()); }
  JStatus read_into(u128& v) { return assign(v, read_u128()); }
  JStatus read_into(bool& v) { return assign(v, read_bool()); }
  JStatus read_into(std::string& v) { return read_string(v); }
  JStatus read_into(util::SecretText& v) { return read_string(v); }
  template <class T>
  JStatus read_into(std::optional<T>& v) {
    auto n = take_null();
    if (!n) return std::unexpected(std::move(n).error());
    if (*n) {
      v.reset();
      return {};
    }
    T inner{};
    VE_JTRY(read_into(inner));
    v = std::move(inner);
    return {};
  }
  template <class T>
  JStatus read_into(std::vector<T>& v) { return read_list_into(v); }
  template <class T>
  JStatus read_into(std::deque<T>& v) { return read_list_into(v); }
  // A JSON array into a list of records or values.
  template <class C>
  JStatus read_list_into(C& v) {
    v.clear();
    return read_seq("a sequence", [&](JsonReader& r) -> JStatus {
      typename C::value_type item{};
      VE_JTRY(r.read_into(item));
      v.push_back(std::move(item));
      return {};
    });
  }
  // Pairs as two-element arrays ("a tuple of size 2").
  template <class A, class B>
  JStatus read_into(std::pair<A, B>& v) {
    size_t n = 0;
    auto st = read_seq_limited("a tuple of size 2", [&](JsonReader& r) -> JStatus {
      if (n == 0) VE_JTRY(r.read_into(v.first));
      else VE_JTRY(r.read_into(v.second));
      ++n;
      return {};
    }, 2, [&]() -> JStatus {
      return std::unexpected(invalid_length_error(n, "a tuple of size 2"));
    });
    return st;
  }
  // Maps keyed by text: a repeated key keeps the later value.
  template <class V>
  JStatus read_into(std::map<std::string, V>& m) {
    m.clear();
    return read_map([&](JsonReader& r) -> JStatus {
      std::string key;
      VE_JTRY(r.read_key(key));
      VE_JTRY(r.parse_object_colon());
      V val{};
      VE_JTRY(r.read_into(val));
      m.insert_or_assign(std::move(key), std::move(val));
      return {};
    });
  }
  // Maps keyed by unsigned 32-bit numbers, written as decimal keys in quotes.
  template <class V>
  JStatus read_into(std::map<uint32_t, V>& m) {
    m.clear();
    return read_map([&](JsonReader& r) -> JStatus {
      auto key = r.read_u32_key();
      if (!key) return std::unexpected(std::move(key).error());
      VE_JTRY(r.parse_object_colon());
      V val{};
      VE_JTRY(r.read_into(val));
      m.insert_or_assign(*key, std::move(val));
      return {};
    });
  }
  // Any type with a static from_json(JsonReader&).
  template <class T>
    requires requires(JsonReader& r) { T::from_json(r); }
  JStatus read_into(T& v) {
    auto r = T::from_json(*this);
    if (!r) return std::unexpected(std::move(r).error());
    v = std::move(*r);
    return {};
  }

  // --- building blocks of containers and records ---
  // A JSON array: `each` reads one element. Type errors name `expecting`.
  template <class F>
  JStatus read_seq(std::string_view expecting, F&& each) {
    VE_JTRY(open('[', expecting));
    JStatus body = [&]() -> JStatus {
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) return {};
        VE_JTRY(each(*this));
      }
    }();
    return close('[', std::move(body));
  }
  // An array read element by element up to `max`; `short_of` is called
  // when it ends early and decides the error (or none).
  template <class F, class G>
  JStatus read_seq_limited(std::string_view expecting, F&& each, size_t max, G&& short_of) {
    VE_JTRY(open('[', expecting));
    JStatus body = [&]() -> JStatus {
      for (size_t i = 0; i < max; ++i) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) return short_of();
        VE_JTRY(each(*this));
      }
      return {};
    }();
    return close('[', std::move(body));
  }
  // A JSON object: `entry` reads one key (read_key), the colon
  // (parse_object_colon) and the value.
  template <class F>
  JStatus read_map(F&& entry, std::string_view expecting = "a map") {
    VE_JTRY(open('{', expecting));
    JStatus body = [&]() -> JStatus {
      for (;;) {
        auto more = next_key();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) return {};
        VE_JTRY(entry(*this));
      }
    }();
    return close('{', std::move(body));
  }

  // Skips white space; the next byte, or nothing at the end.
  std::optional<char> parse_whitespace();
  // Opens an array or object (kind '[' or '{'), or fails with the type
  // error naming `expecting`.
  JStatus open(char kind, std::string_view expecting);
  // Opens a record: '[' or '{' (whichever stands next), else the type error.
  JResult<char> open_either(std::string_view expecting);
  // Closes what open() opened: the error of the body wins; errors without a
  // position are placed where reading stopped.
  JStatus close(char kind, JStatus body);
  // Inside an array: true when another element follows (positioned at it).
  JResult<bool> next_element();
  // Inside an object: true when another key follows (positioned at its '"').
  JResult<bool> next_key();
  // Reads the key string at the current position.
  JStatus read_key(std::string& out);
  JResult<uint32_t> read_u32_key();
  JStatus parse_object_colon();

  // Error placed where reading stopped / at the next byte.
  JsonError error(std::string_view msg) const;
  JsonError peek_error(std::string_view msg) const;
  // Places an unplaced error where reading stopped.
  JsonError fix_position(JsonError e) const;

 private:
  template <class T, class R>
  static JStatus assign(T& v, R&& r) {
    if (!r) return std::unexpected(std::move(r).error());
    v = *r;
    return {};
  }
  JsonError position_error(std::string_view msg, size_t index) const;
  std::optional<char> peek() const;
  void eat() { ++i_; }
  JStatus parse_ident(std::string_view rest);
  JResult<Number> parse_number(bool ignore_range);
  JResult<Number> read_number(std::string_view expecting);
  JsonError peek_invalid_type(std::string_view expecting);
  JStatus parse_str(util::SecretText& scratch);
  JStatus ignore_str();
  JStatus ignore_value_nested();
  JStatus parse_escape(util::SecretText& scratch);
  JResult<uint16_t> decode_hex_escape();
  JStatus enter();
  void leave() { ++depth_; }

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 128;
  std::vector<uint8_t> first_;
  util::SecretText scratch_;
};

// --- record tables ---

enum class Presence : uint8_t {
  Required,           // must be present
  Optional,           // may be absent or null in an object; element needed in an array
  Defaulted,          // may be absent; an array may end before it
  OptionalDefaulted,  // may be absent or null; an array may end before it
};

template <class T>
struct FieldDesc {
  std::string_view name;
  Presence presence;
  JStatus (*read)(JsonReader&, T&);
};

template <class T, size_t N>
struct RecordDesc {
  std::string_view name;  // "WalletData"
  std::array<FieldDesc<T>, N> fields;
};

// A table entry for a member read with JsonReader::read_into.
#define VE_RECORD_FIELD(Type, member, presence)                       \
  ::records::FieldDesc<Type> {                                        \
    #member, ::records::Presence::presence,                           \
        [](::records::JsonReader& r, Type& v) { return r.read_into(v.member); } \
  }

namespace detail {
std::string struct_kind(std::string_view name);
std::string struct_length(std::string_view name, size_t n);
}  // namespace detail

// Reads a record in the object form (any key order, unknown keys skipped,
// repeated members refused) or the array form (members in order).
template <class T, size_t N>
JStatus read_record(JsonReader& r, const RecordDesc<T, N>& d, T& out) {
  const std::string kind = detail::struct_kind(d.name);
  auto form = r.open_either(kind);
  if (!form) return std::unexpected(std::move(form).error());
  JStatus body = [&]() -> JStatus {
    if (*form == '[') {
      for (size_t i = 0; i < N; ++i) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more).error());
        if (*more) {
          VE_JTRY(d.fields[i].read(r, out));
          continue;
        }
        Presence p = d.fields[i].presence;
        if (p == Presence::Required || p == Presence::Optional)
          return std::unexpected(invalid_length_error(i, detail::struct_length(d.name, N)));
      }
      return {};
    }
    std::array<bool, N> seen{};
    std::string key;
    for (;;) {
      auto more = r.next_key();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      VE_JTRY(r.read_key(key));
      size_t idx = N;
      for (size_t i = 0; i < N; ++i) {
        if (d.fields[i].name == key) {
          idx = i;
          break;
        }
      }
      if (idx == N) {
        VE_JTRY(r.parse_object_colon());
        VE_JTRY(r.ignore_value());
        continue;
      }
      if (seen[idx]) return std::unexpected(duplicate_field_error(d.fields[idx].name));
      seen[idx] = true;
      VE_JTRY(r.parse_object_colon());
      VE_JTRY(d.fields[idx].read(r, out));
    }
    for (size_t i = 0; i < N; ++i) {
      if (!seen[i] && d.fields[i].presence == Presence::Required)
        return std::unexpected(missing_field_error(d.fields[i].name));
    }
    return {};
  }();
  return r.close(*form, std::move(body));
}

// Reads a record with a table into a fresh value.
template <class T, size_t N>
JResult<T> read_record_value(JsonReader& r, const RecordDesc<T, N>& d, T init = T{}) {
  VE_JTRY(read_record(r, d, init));
  return init;
}

// Reads a whole text holding one record (only white space may follow);
// the error is the reader's text.
template <class T>
std::expected<T, std::string> parse_text(std::string_view text) {
  JsonReader r(text);
  T out{};
  auto st = r.read_into(out);
  if (st) st = r.end();
  if (!st) return std::unexpected(st.error().text());
  return out;
}

// --- writer ---

// Writes every string (member keys included) as its bytes stand, so a text
// that is not valid UTF-8 would come back as "invalid unicode code point"
// from the reader. The writer still writes it but remembers it: callers that
// store the output check `ok()` and refuse to keep it.
class JsonWriter {
 public:
  explicit JsonWriter(util::SecretText& out) : out_(out) {}

  // False once a string that is not valid UTF-8 has been written.
  bool ok() const { return !bad_text_; }

  void begin_object() { sep(); put('{'); first_.push_back(true); }
  void end_object() { first_.pop_back(); put('}'); }
  void begin_array() { sep(); put('['); first_.push_back(true); }
  void end_array() { first_.pop_back(); put(']'); }
  // The key of the next member (with its comma and colon).
  void key(std::string_view name);

  void string(std::string_view s);
  void u64(uint64_t v);
  void i64(int64_t v);
  void u128v(u128 v);
  void boolean(bool v);
  void null();

  void write(uint32_t v) { u64(v); }
  void write(uint64_t v) { u64(v); }
  void write(int64_t v) { i64(v); }
  void write(u128 v) { u128v(v); }
  void write(bool v) { boolean(v); }
  void write(std::string_view v) { string(v); }
  void write(const std::string& v) { string(v); }
  void write(const util::SecretText& v) { string(util::view(v)); }
  template <class T>
  void write(const std::optional<T>& v) {
    if (v) write(*v);
    else null();
  }
  template <class T>
  void write(const std::vector<T>& v) {
    begin_array();
    for (const auto& x : v) write(x);
    end_array();
  }
  template <class T>
  void write(const std::deque<T>& v) {
    begin_array();
    for (const auto& x : v) write(x);
    end_array();
  }
  template <class A, class B>
  void write(const std::pair<A, B>& p) {
    begin_array();
    write(p.first);
    write(p.second);
    end_array();
  }
  template <class V>
  void write(const std::map<std::string, V>& m) {
    begin_object();
    for (const auto& [k, v] : m) {
      key(k);
      write(v);
    }
    end_object();
  }
  template <class V>
  void write(const std::map<uint32_t, V>& m) {
    begin_object();
    for (const auto& [k, v] : m) {
      key(std::to_string(k));
      write(v);
    }
    end_object();
  }
  // Records that cannot fail to write.
  template <class T>
    requires requires(const T& t, JsonWriter& w) { { t.write_json(w) } -> std::same_as<void>; }
  void write(const T& v) {
    v.write_json(*this);
  }
  // A member: key then value.
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    write(v);
  }

  // Before a value: the comma between array elements.
  void sep() {
    if (pending_key_) {
      pending_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) put(',');
      first_.back() = false;
    }
  }

 private:
  void quoted(std::string_view s);
  void put(char c) { out_.push_back(c); }
  void put(std::string_view s) { util::append_bytes(out_, s.data(), s.size()); }

  util::SecretText& out_;
  std::vector<bool> first_;
  bool pending_key_ = false;
  bool bad_text_ = false;
};

// The failure text of a record whose output holds text that is not valid
// UTF-8.
inline constexpr std::string_view kInvalidUtf8Text = "text is not valid UTF-8";

// A record's compact JSON as plain text (for records holding no secret).
// Text that is not valid UTF-8 is written as it stands; nothing that is
// stored goes through here.
template <class T>
std::string to_json_text(const T& v) {
  util::SecretText buf;
  JsonWriter w(buf);
  w.write(v);
  return std::string(buf.begin(), buf.end());
}

}  // namespace records
