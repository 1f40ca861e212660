#include "storage/wallet_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "storage/atomic_write.hpp"
#include "storage/base64.hpp"
#include "storage/crypto.hpp"

namespace storage {
namespace {

// ---------------------------------------------------------------------------
// A small JSON reader for the envelope. It reads the text in one pass, keeps
// the line and column for its messages, and turns header values into a tiny
// value tree, because the header is taken apart only after the whole object
// has been read.

constexpr int kMaxDepth = 127;

struct JVal;
using JObject = std::vector<std::pair<std::string, JVal>>;
using JArray = std::vector<JVal>;

struct JNumber {
  std::string text;
  bool is_int = false;
  bool negative = false;
  uint64_t magnitude = 0;  // when is_int
};

struct JVal {
  std::variant<std::monostate, bool, JNumber, std::string, std::shared_ptr<JArray>, std::shared_ptr<JObject>> v;
};

std::string describe(const JVal& j) {
  switch (j.v.index()) {
    case 0:
      return "null";
    case 1:
      return std::string("boolean `") + (std::get<1>(j.v) ? "true" : "false") + "`";
    case 2: {
      const auto& n = std::get<2>(j.v);
      return (n.is_int ? "integer `" : "floating point `") + n.text + "`";
    }
    case 3:
      return "string \"" + std::get<3>(j.v) + "\"";
    case 4:
      return "sequence";
    default:
      return "map";
  }
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // An error at the current position.
  util::WalletError err(std::string_view msg) const {
    std::string t(msg);
    t += " at line " + std::to_string(line_) + " column " + std::to_string(col_);
    return util::WalletError::corrupt(std::move(t));
  }

  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void bump() {
    if (s_[i_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++i_;
  }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) bump();
  }

  util::Result<std::string> string() {
    // The opening quote is at the cursor.
    bump();
    std::string out;
    for (;;) {
      // Plain ASCII runs (all of a base64 text) are copied in one go.
      size_t j = i_;
      while (j < s_.size()) {
        unsigned char b = static_cast<unsigned char>(s_[j]);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
        ++j;
      }
      if (j > i_) {
        out.append(s_.data() + i_, j - i_);
        col_ += j - i_;
        i_ = j;
      }
      if (eof()) return util::fail(err("EOF while parsing a string"));
      unsigned char c = static_cast<unsigned char>(peek());
      bump();
      if (c == '"') return out;
      if (c < 0x20) return util::fail(err("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c == '\\') {
        if (eof()) return util::fail(err("EOF while parsing a string"));
        char e = peek();
        bump();
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            uint32_t cp = VE_TRYV(hex4());
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (eof() || peek() != '\\') return util::fail(err("lone leading surrogate in hex escape"));
              bump();
              if (eof() || peek() != 'u') return util::fail(err("lone leading surrogate in hex escape"));
              bump();
              uint32_t lo = VE_TRYV(hex4());
              if (lo < 0xDC00 || lo > 0xDFFF) return util::fail(err("lone leading surrogate in hex escape"));
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return util::fail(err("lone leading surrogate in hex escape"));
            }
            put_utf8(out, cp);
            break;
          }
          default:
            return util::fail(err("invalid escape"));
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        continue;
      }
      // A multi-byte UTF-8 sequence must be well formed.
      size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      if (len == 0) return util::fail(err("invalid unicode code point"));
      out.push_back(static_cast<char>(c));
      for (size_t k = 1; k < len; ++k) {
        if (eof()) return util::fail(err("EOF while parsing a string"));
        unsigned char d = static_cast<unsigned char>(peek());
        if ((d & 0xC0) != 0x80) return util::fail(err("invalid unicode code point"));
        cp = (cp << 6) | (d & 0x3F);
        out.push_back(static_cast<char>(d));
        bump();
      }
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        return util::fail(err("invalid unicode code point"));
      }
    }
  }

  util::Result<JNumber> number() {
    JNumber n;
    size_t start = i_;
    if (peek() == '-') {
      n.negative = true;
      bump();
    }
    if (eof()) return util::fail(err("EOF while parsing a value"));
    if (peek() == '0') {
      bump();
      if (!eof() && peek() >= '0' && peek() <= '9') return util::fail(err("invalid number"));
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') bump();
    } else {
      return util::fail(err("invalid number"));
    }
    bool is_int = true;
    if (!eof() && peek() == '.') {
      is_int = false;
      bump();
      if (eof()) return util::fail(err("EOF while parsing a value"));
      if (!(peek() >= '0' && peek() <= '9')) return util::fail(err("invalid number"));
      while (!eof() && peek() >= '0' && peek() <= '9') bump();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_int = false;
      bump();
      if (!eof() && (peek() == '+' || peek() == '-')) bump();
      if (eof()) return util::fail(err("EOF while parsing a value"));
      if (!(peek() >= '0' && peek() <= '9')) return util::fail(err("invalid number"));
      while (!eof() && peek() >= '0' && peek() <= '9') bump();
    }
    n.text = std::string(s_.substr(start, i_ - start));
    if (is_int) {
      // Integers beyond 64 bits are read as floating point.
      uint64_t m = 0;
      bool fits = true;
      for (char c : std::string_view(n.text).substr(n.negative ? 1 : 0)) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (m > (UINT64_MAX - d) / 10) {
          fits = false;
          break;
        }
        m = m * 10 + d;
      }
      if (fits && n.negative && m > uint64_t{1} << 63) fits = false;
      n.is_int = fits;
      n.magnitude = m;
    }
    return n;
  }

  util::Status literal(std::string_view word) {
    for (char c : word) {
      if (eof()) return util::fail(err("EOF while parsing a value"));
      if (peek() != c) return util::fail(err("expected ident"));
      bump();
    }
    return {};
  }

  // Reads any value into a tree; `depth` is the level the value would open.
  util::Result<JVal> value(int depth) {
    skip_ws();
    if (eof()) return util::fail(err("EOF while parsing a value"));
    char c = peek();
    JVal out;
    switch (c) {
      case 'n':
        VE_TRY(literal("null"));
        return out;
      case 't':
        VE_TRY(literal("true"));
        out.v = true;
        return out;
      case 'f':
        VE_TRY(literal("false"));
        out.v = false;
        return out;
      case '"':
        out.v = VE_TRYV(string());
        return out;
      case '[': {
        if (depth > kMaxDepth) return util::fail(err("recursion limit exceeded"));
        bump();
        auto arr = std::make_shared<JArray>();
        bool first = true;
        for (;;) {
          skip_ws();
          if (eof()) return util::fail(err("EOF while parsing a list"));
          if (peek() == ']') {
            if (!first) return util::fail(err("trailing comma"));
            bump();
            break;
          }
          arr->push_back(VE_TRYV(value(depth + 1)));
          skip_ws();
          if (eof()) return util::fail(err("EOF while parsing a list"));
          if (peek() == ']') {
            bump();
            break;
          }
          if (peek() != ',') return util::fail(err("expected `,` or `]`"));
          bump();
          skip_ws();
          if (!eof() && peek() == ']') return util::fail(err("trailing comma"));
          first = false;
        }
        out.v = std::move(arr);
        return out;
      }
      case '{': {
        if (depth > kMaxDepth) return util::fail(err("recursion limit exceeded"));
        bump();
        auto obj = std::make_shared<JObject>();
        VE_TRY(object_members([&](std::string key) -> util::Status {
          JVal v = VE_TRYV(value(depth + 1));
          obj->emplace_back(std::move(key), std::move(v));
          return {};
        }));
        out.v = std::move(obj);
        return out;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          out.v = VE_TRYV(number());
          return out;
        }
        return util::fail(err("expected value"));
    }
  }

  // Reads the members of an object whose '{' was consumed; `member` reads
  // the value of each key.
  template <class F>
  util::Status object_members(F&& member) {
    bool first = true;
    for (;;) {
      skip_ws();
      if (eof()) return util::fail(err("EOF while parsing an object"));
      if (peek() == '}') {
        if (!first) return util::fail(err("trailing comma"));
        bump();
        return {};
      }
      if (peek() != '"') return util::fail(err("key must be a string"));
      std::string key = VE_TRYV(string());
      skip_ws();
      if (eof()) return util::fail(err("EOF while parsing an object"));
      if (peek() != ':') return util::fail(err("expected `:`"));
      bump();
      VE_TRY(member(std::move(key)));
      skip_ws();
      if (eof()) return util::fail(err("EOF while parsing an object"));
      if (peek() == '}') {
        bump();
        return {};
      }
      if (peek() != ',') return util::fail(err("expected `,` or `}`"));
      bump();
      skip_ws();
      if (!eof() && peek() == '}') return util::fail(err("trailing comma"));
      first = false;
    }
  }

 private:
  util::Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return util::fail(err("unexpected end of hex escape"));
      char c = peek();
      uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return util::fail(err("invalid escape"));
      bump();
      v = v * 16 + d;
    }
    return v;
  }

  static void put_utf8(std::string& out, uint32_t cp) {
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

  std::string_view s_;
  size_t i_ = 0;
  size_t line_ = 1;
  size_t col_ = 0;
};

// ---- Typed reads of set-aside values ---------------------------------------

using ErrAt = std::function<util::WalletError(std::string_view)>;

util::Result<std::string> as_string(const JVal& j, const ErrAt& err) {
  if (j.v.index() != 3) return util::fail(err("invalid type: " + describe(j) + ", expected a string"));
  return std::get<3>(j.v);
}

util::Result<uint32_t> as_u32(const JVal& j, const ErrAt& err) {
  if (j.v.index() != 2 || !std::get<2>(j.v).is_int) {
    return util::fail(err("invalid type: " + describe(j) + ", expected u32"));
  }
  const auto& n = std::get<2>(j.v);
  if (n.negative && n.magnitude != 0) return util::fail(err("invalid value: " + describe(j) + ", expected u32"));
  if (n.magnitude > UINT32_MAX) return util::fail(err("invalid value: " + describe(j) + ", expected u32"));
  return static_cast<uint32_t>(n.magnitude);
}

util::Result<chainspec::Network> as_network(const JVal& j, const ErrAt& err) {
  std::string name;
  if (j.v.index() == 3) {
    name = std::get<3>(j.v);
  } else if (j.v.index() == 5) {
    const auto& o = *std::get<5>(j.v);
    if (o.size() != 1) return util::fail(err("invalid type: map, expected enum Network"));
    name = o[0].first;
    if (o[0].second.v.index() != 0) {
      return util::fail(err("invalid type: " + describe(o[0].second) + ", expected unit variant"));
    }
  } else {
    return util::fail(err("expected value"));
  }
  auto net = chainspec::network_from_name(name);
  if (!net) {
    return util::fail(err("unknown variant `" + name + "`, expected one of `Testnet`, `Regtest`, `Mainnet`"));
  }
  return *net;
}

util::Result<KdfParams> as_kdf(const JVal& j, const ErrAt& err) {
  static constexpr std::array<std::string_view, 5> kNames = {"alg", "m_cost_kib", "t_cost", "p_cost", "salt"};
  std::array<const JVal*, 5> got{};
  if (j.v.index() == 5) {
    for (const auto& [k, v] : *std::get<5>(j.v)) {
      auto it = std::find(kNames.begin(), kNames.end(), k);
      if (it == kNames.end()) continue;
      size_t idx = static_cast<size_t>(it - kNames.begin());
      if (got[idx]) return util::fail(err("duplicate field `" + k + "`"));
      got[idx] = &v;
    }
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (!got[i]) return util::fail(err("missing field `" + std::string(kNames[i]) + "`"));
    }
  } else if (j.v.index() == 4) {
    const auto& a = *std::get<4>(j.v);
    if (a.size() < kNames.size()) {
      return util::fail(err("invalid length " + std::to_string(a.size()) +
                            ", expected struct KdfParams with 5 elements"));
    }
    if (a.size() > kNames.size()) return util::fail(err("trailing characters"));
    for (size_t i = 0; i < kNames.size(); ++i) got[i] = &a[i];
  } else {
    return util::fail(err("invalid type: " + describe(j) + ", expected struct KdfParams"));
  }
  KdfParams k;
  k.alg = VE_TRYV(as_string(*got[0], err));
  k.m_cost_kib = VE_TRYV(as_u32(*got[1], err));
  k.t_cost = VE_TRYV(as_u32(*got[2], err));
  k.p_cost = VE_TRYV(as_u32(*got[3], err));
  k.salt = VE_TRYV(as_string(*got[4], err));
  return k;
}

// ---- Writing ----------------------------------------------------------------

void put_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    // Runs that need no escape are appended in one go.
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && s[j] != '"' && s[j] != '\\') ++j;
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      if (i == s.size()) break;
    }
    const char ch = s[i];
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

util::Result<std::string> read_whole_file(int fd) {
  std::string text;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::WalletError::from_io(errno));
    }
    if (r == 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  return text;
}

}  // namespace

// ---- Envelope ---------------------------------------------------------------

util::Result<FileRepr> FileRepr::parse(std::string_view text) {
  Reader r(text);
  r.skip_ws();
  if (r.eof()) return util::fail(r.err("EOF while parsing a value"));
  if (r.peek() != '{') {
    // Describe what stands there, as the reader's type error does.
    if (r.peek() == '[') {
      r.bump();
      return util::fail(r.err("invalid type: sequence, expected struct FileRepr"));
    }
    JVal v = VE_TRYV(r.value(1));
    return util::fail(r.err("invalid type: " + describe(v) + ", expected struct FileRepr"));
  }
  r.bump();

  std::optional<std::string> ciphertext;
  JObject aside;
  VE_TRY(r.object_members([&](std::string key) -> util::Status {
    if (key == "ciphertext") {
      if (ciphertext) return util::fail(r.err("duplicate field `ciphertext`"));
      r.skip_ws();
      if (r.eof()) return util::fail(r.err("EOF while parsing a value"));
      if (r.peek() != '"') {
        JVal v = VE_TRYV(r.value(2));
        return util::fail(r.err("invalid type: " + describe(v) + ", expected a string"));
      }
      ciphertext = VE_TRYV(r.string());
      return {};
    }
    JVal v = VE_TRYV(r.value(2));
    aside.emplace_back(std::move(key), std::move(v));
    return {};
  }));

  // Errors found in the set-aside members are reported at the object's end.
  ErrAt err = [&r](std::string_view m) { return r.err(m); };
  if (!ciphertext) return util::fail(err("missing field `ciphertext`"));

  static constexpr std::array<std::string_view, 5> kNames = {"format", "version", "network", "kdf", "nonce"};
  std::array<const JVal*, 5> got{};
  FileRepr f;
  for (const auto& [k, v] : aside) {
    auto it = std::find(kNames.begin(), kNames.end(), k);
    if (it == kNames.end()) continue;
    size_t idx = static_cast<size_t>(it - kNames.begin());
    if (got[idx]) return util::fail(err("duplicate field `" + k + "`"));
    got[idx] = &v;
    switch (idx) {
      case 0: f.header.format = VE_TRYV(as_string(v, err)); break;
      case 1: f.header.version = VE_TRYV(as_u32(v, err)); break;
      case 2: f.header.network = VE_TRYV(as_network(v, err)); break;
      case 3: f.header.kdf = VE_TRYV(as_kdf(v, err)); break;
      default: f.header.nonce = VE_TRYV(as_string(v, err)); break;
    }
  }
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (!got[i]) return util::fail(err("missing field `" + std::string(kNames[i]) + "`"));
  }

  r.skip_ws();
  if (!r.eof()) {
    r.bump();
    return util::fail(r.err("trailing characters"));
  }
  f.ciphertext = std::move(*ciphertext);
  return f;
}

namespace {

// The indented envelope; `put_ciphertext` appends the ciphertext member's
// JSON string.
template <class F>
std::string envelope_text(const FileHeader& h, size_t ciphertext_chars, F&& put_ciphertext) {
  std::string out;
  out.reserve(ciphertext_chars + 256);
  out += "{\n  \"format\": ";
  put_json_string(out, h.format);
  out += ",\n  \"version\": " + std::to_string(h.version);
  out += ",\n  \"network\": ";
  put_json_string(out, chainspec::network_name(h.network));
  out += ",\n  \"kdf\": {\n    \"alg\": ";
  put_json_string(out, h.kdf.alg);
  out += ",\n    \"m_cost_kib\": " + std::to_string(h.kdf.m_cost_kib);
  out += ",\n    \"t_cost\": " + std::to_string(h.kdf.t_cost);
  out += ",\n    \"p_cost\": " + std::to_string(h.kdf.p_cost);
  out += ",\n    \"salt\": ";
  put_json_string(out, h.kdf.salt);
  out += "\n  },\n  \"nonce\": ";
  put_json_string(out, h.nonce);
  out += ",\n  \"ciphertext\": ";
  put_ciphertext(out);
  out += "\n}";
  return out;
}

}  // namespace

std::string FileRepr::write() const {
  return envelope_text(header, ciphertext.size() + 2, [this](std::string& out) { put_json_string(out, ciphertext); });
}

std::string header_json(const FileHeader& h) {
  std::string out;
  out.reserve(256);
  out += "{\"format\":";
  put_json_string(out, h.format);
  out += ",\"version\":" + std::to_string(h.version);
  out += ",\"network\":";
  put_json_string(out, chainspec::network_name(h.network));
  out += ",\"kdf\":{\"alg\":";
  put_json_string(out, h.kdf.alg);
  out += ",\"m_cost_kib\":" + std::to_string(h.kdf.m_cost_kib);
  out += ",\"t_cost\":" + std::to_string(h.kdf.t_cost);
  out += ",\"p_cost\":" + std::to_string(h.kdf.p_cost);
  out += ",\"salt\":";
  put_json_string(out, h.kdf.salt);
  out += "},\"nonce\":";
  put_json_string(out, h.nonce);
  out += "}";
  return out;
}

util::WalletError err_bad_nonce() { return util::WalletError::corrupt("bad nonce"); }
util::WalletError err_bad_ciphertext() { return util::WalletError::corrupt("bad ciphertext"); }

// ---- Key derivation ---------------------------------------------------------

uint32_t max_kdf_memory_kib() {
  // 4 GiB, or the machine's memory when that is smaller. The files this
  // program writes ask for 64 MiB.
  uint64_t cap = uint64_t{4} << 20;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) {
    uint64_t phys_kib = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 1024;
    cap = std::min(cap, phys_kib);
  }
  return static_cast<uint32_t>(std::max<uint64_t>(cap, KdfParams::kMemoryKib));
}

util::Result<util::SecretBytes> derive_key(std::span<const uint8_t> passphrase, const KdfParams& kdf) {
  if (kdf.alg != "argon2id") return util::fail(util::WalletError::corrupt("unknown kdf " + kdf.alg));
  if (kdf.m_cost_kib < 8192 || kdf.t_cost == 0) return util::fail(util::WalletError::corrupt("kdf parameters too weak"));
  auto salt = base64_decode(kdf.salt);
  if (!salt) return util::fail(util::WalletError::corrupt("bad salt"));
  // The product wraps like the 32-bit arithmetic of the format's definition.
  if (kdf.m_cost_kib < static_cast<uint32_t>(kdf.p_cost * 8u)) {
    return util::fail(util::WalletError::corrupt("memory cost is too small"));
  }
  if (kdf.p_cost == 0) return util::fail(util::WalletError::corrupt("not enough threads"));
  if (kdf.p_cost > 16777215) return util::fail(util::WalletError::corrupt("too many threads"));
  // The parameters are not yet authenticated: refuse a demand the machine
  // cannot serve rather than attempt it.
  if (kdf.m_cost_kib > max_kdf_memory_kib()) {
    return util::fail(util::WalletError::corrupt("kdf memory cost too large"));
  }
  if (salt->size() < 8) return util::fail(util::WalletError::internal("salt is too short"));

  util::SecretBytes key(kAeadKeyBytes);
  Argon2Input in;
  in.password = passphrase;
  in.salt = *salt;
  in.m_cost_kib = kdf.m_cost_kib;
  in.t_cost = kdf.t_cost;
  in.lanes = kdf.p_cost;
  VE_TRY(argon2id(in, key));
  return key;
}

// ---- Sealing and opening ----------------------------------------------------

util::Result<std::string> seal_wallet_text(chainspec::Network net, std::span<const uint8_t> passphrase,
                                           std::span<const uint8_t> plaintext, uint32_t m_cost_kib,
                                           uint32_t t_cost, uint32_t p_cost) {
  if (plaintext.size() >= kAeadMaxPlaintext) return util::fail(util::WalletError::internal("encryption failed"));
  std::array<uint8_t, KdfParams::kSaltBytes> salt{};
  std::array<uint8_t, kAeadNonceBytes> nonce{};
  VE_TRY(random_bytes(salt));
  VE_TRY(random_bytes(nonce));

  FileHeader h;
  h.format = std::string(kWalletFormat);
  h.version = kWalletFileVersion;
  h.network = net;
  h.kdf = KdfParams{"argon2id", m_cost_kib, t_cost, p_cost, base64_encode(salt)};
  h.nonce = base64_encode(nonce);

  util::SecretBytes key = VE_TRYV(derive_key(passphrase, h.kdf));
  return seal_with_key(h, std::span<const uint8_t, kAeadKeyBytes>(key.data(), kAeadKeyBytes), plaintext);
}

util::Result<std::string> seal_with_key(const FileHeader& h, std::span<const uint8_t, kAeadKeyBytes> key,
                                        std::span<const uint8_t> plaintext) {
  if (plaintext.size() >= kAeadMaxPlaintext) return util::fail(util::WalletError::internal("encryption failed"));
  const auto nonce = base64_decode(h.nonce);
  if (!nonce || nonce->size() != kAeadNonceBytes) return util::fail(util::WalletError::internal("bad nonce"));
  const std::string ad = header_json(h);
  util::SecretBytes buf;
  buf.reserve(plaintext.size() + kAeadTagBytes);
  buf.assign(plaintext.begin(), plaintext.end());
  buf.resize(plaintext.size() + kAeadTagBytes);
  VE_TRY(aead_seal_in_place(buf, bytes_of(ad), std::span<const uint8_t, kAeadNonceBytes>(nonce->data(), kAeadNonceBytes),
                            key));
  // Base64 never needs an escape: encode straight into the file's text.
  return envelope_text(h, (buf.size() + 2) / 3 * 4 + 2, [&buf](std::string& out) {
    out.push_back('"');
    base64_append(out, buf);
    out.push_back('"');
  });
}

util::Result<OpenedFile> open_wallet_text(std::string_view text, std::span<const uint8_t> passphrase) {
  FileRepr f = VE_TRYV(FileRepr::parse(text));
  const FileHeader& h = f.header;
  if (h.format != kWalletFormat) return util::fail(util::WalletError::corrupt("not a vozador-ezoraz file"));
  if (h.version != 1 && h.version != 2) return util::fail(util::WalletError::unsupported_version(h.version));
  auto nonce = base64_decode(h.nonce);
  if (!nonce || nonce->size() != kAeadNonceBytes) return util::fail(err_bad_nonce());
  auto sealed = base64_decode(f.ciphertext);
  if (!sealed) return util::fail(err_bad_ciphertext());

  util::SecretBytes key = VE_TRYV(derive_key(passphrase, h.kdf));
  const std::string ad = header_json(h);
  OpenedFile out;
  out.version = h.version;
  out.network = h.network;
  out.plaintext = VE_TRYV(aead_open(*sealed, bytes_of(ad),
                                    std::span<const uint8_t, kAeadNonceBytes>(nonce->data(), kAeadNonceBytes),
                                    std::span<const uint8_t, kAeadKeyBytes>(key.data(), kAeadKeyBytes)));
  return out;
}

util::Status write_wallet_file(const std::filesystem::path& path, chainspec::Network net,
                               std::span<const uint8_t> passphrase, std::span<const uint8_t> plaintext) {
  std::string text = VE_TRYV(seal_wallet_text(net, passphrase, plaintext, KdfParams::kMemoryKib, KdfParams::kPasses,
                                              KdfParams::kLanes));
  return write_atomic(path, text);
}

util::Result<OpenedFile> open_wallet_file(const std::filesystem::path& path, std::span<const uint8_t> passphrase) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return util::fail(util::WalletError::file_not_found(path.native()));
    return util::fail(util::WalletError::from_io(errno));
  }
  auto text = read_whole_file(fd);
  ::close(fd);
  if (!text) return util::fail(std::move(text).error());
  return open_wallet_text(*text, passphrase);
}

}  // namespace storage
