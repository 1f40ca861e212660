// The fast path of reading a node's answer. A batch of raw blocks is
// megabytes of hex text in a few JSON strings; the general parser takes
// those strings character by character. This reader takes the plain shapes
// a node sends (strings without escapes or bytes above ASCII, integers of
// up to 18 digits, the three literals) a string at a time, and gives up on
// anything else, which the general parser then reads.
#include <cstring>

#include "rpc/client.hpp"
#include "util/text.hpp"

namespace rpc::detail {

namespace {

class QuickReader {
 public:
  QuickReader(std::string_view text, size_t depth_limit)
      : p_(text.data()), end_(text.data() + text.size()), depth_limit_(depth_limit) {}

  std::optional<Json> document() {
    Json v;
    if (!value(v, 0)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return v;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool string(std::string& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* const start = ++p_;
    for (;;) {
      p_ += util::printable_prefix(std::string_view(p_, static_cast<size_t>(end_ - p_)), "\"\\");
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++p_;
    }
    out.assign(start, p_);
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool number(Json& v) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* const digits = p_;
    uint64_t n = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') n = n * 10 + static_cast<uint64_t>(*p_++ - '0');
    const size_t count = static_cast<size_t>(p_ - digits);
    if (count == 0 || count > 18 || (count > 1 && *digits == '0')) return false;
    // Fractions and exponents are the general parser's.
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (negative)
      v = static_cast<int64_t>(-static_cast<int64_t>(n));
    else
      v = n;
    return true;
  }

  bool value(Json& v, size_t depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string s;
        if (!string(s)) return false;
        v = std::move(s);
        return true;
      }
      case '[': {
        if (++depth > depth_limit_) return false;
        ++p_;
        v = Json::array();
        skip_space();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          return true;
        }
        for (;;) {
          Json item;
          if (!value(item, depth)) return false;
          v.push_back(std::move(item));
          skip_space();
          if (p_ == end_) return false;
          if (*p_ == ']') {
            ++p_;
            return true;
          }
          if (*p_++ != ',') return false;
        }
      }
      case '{': {
        if (++depth > depth_limit_) return false;
        ++p_;
        v = Json::object();
        skip_space();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          return true;
        }
        for (;;) {
          skip_space();
          std::string key;
          if (!string(key)) return false;
          skip_space();
          if (p_ == end_ || *p_++ != ':') return false;
          Json item;
          if (!value(item, depth)) return false;
          // A repeated member keeps its last value, as with the general parser.
          v[std::move(key)] = std::move(item);
          skip_space();
          if (p_ == end_) return false;
          if (*p_ == '}') {
            ++p_;
            return true;
          }
          if (*p_++ != ',') return false;
        }
      }
      case 't':
        v = true;
        return literal("true");
      case 'f':
        v = false;
        return literal("false");
      case 'n':
        v = nullptr;
        return literal("null");
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(v);
        return false;
    }
  }

  const char* p_;
  const char* const end_;
  const size_t depth_limit_;
};

}  // namespace

std::optional<Json> quick_parse(std::string_view text, size_t depth_limit) {
  return QuickReader(text, depth_limit).document();
}

}  // namespace rpc::detail
