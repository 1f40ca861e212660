/*
 * Parses node URLs in the manner of the WHATWG URL standard, far enough to apply the node rule,
 * and builds RPC configurations on that rule. parse_url strips control characters and reads the
 * scheme, and it keeps non-special and file URLs opaque. For the rest it splits the authority into
 * credentials, a port, and a host handled by parse_host: IPv6 in brackets, IPv4 when the last
 * label is numeric, and otherwise a lower-case ASCII domain. It then reads the path, query and
 * fragment. check_node_url applies the rule to the parsed result, bad_url_error reports refusals
 * with credentials masked, and the RpcConfig constructors fill in the URL, cookie path and timeout
 * for each node mode.
 */
#include "rpc/url.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/hex.hpp"
#include "util/text.hpp"

namespace rpc {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return util::hex_digit_value(c) >= 0; }
int hex_value(char c) { return util::hex_digit_value(c); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// A '%' is decoded only when two hex digits follow it; otherwise it is kept as written, so "%zz"
// and a trailing "%4" stay literal. Decoded bytes can take any value, including ones the host
// check then refuses.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hex with
// 0x. None when it is no number.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  // Examples: "010" is octal 8, "0x1F" is 31, and "0x" alone or "00" is 0 because nothing remains
  // after the prefix.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  uint64_t v = 0;
  for (char c : part) {
    int d;
    if (radix == 16) {
      if (!is_hex_digit(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_digit(c)) return std::nullopt;
      d = c - '0';
      if (d >= radix) return std::nullopt;
    }
    v = v * radix + d;
    // Clamping keeps the multiplication from overflowing uint64_t. The clamped value is above
    // every limit parse_ipv4 allows, so it is still refused.
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: too large anyway
  }
  return v;
}

// Always returns at least one part; an empty input or a trailing dot gives an empty last part, so
// "a.b." splits into "a", "b" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whether the host's last label makes it an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // A single trailing dot is ignored, so "10.0.0.1." still counts; an empty host or "." does not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  // A bare "0x" counts as numeric, matching ipv4_number, which reads it as 0.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (size_t i = 2; i < last.size(); ++i)
      if (!is_hex_digit(last[i])) return false;
    return true;
  }
  return false;
}

// Accepts one to four numbers. All but the last must fit in a byte, and the last fills the
// remaining bytes. For example, "127.1" gives 127 and 1, the limit for the last is 1<<24, and the
// result is (127<<24)+1, which is 127.0.0.1. A single number up to 4294967295 is the whole
// address.
std::optional<uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  const uint64_t limit = uint64_t{1} << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

// Reads up to eight 16-bit pieces of at most four hex digits each. compress records the piece
// index where a single "::" puts its zeros, and an optional dotted IPv4 tail fills the last two
// pieces.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> a{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  // A leading ':' must be the start of "::"; any other leading colon fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && p < in.size() && is_hex_digit(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A '.' after the digits means they began a dotted IPv4 tail, so the pointer steps back over
    // them and they are re-read as decimal. At most six pieces may come before the tail, because
    // the tail takes two.
    if (at(p) == '.' && p < in.size()) {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p)) || p >= in.size()) return std::nullopt;
        while (p < in.size() && is_digit(at(p))) {
          uint32_t n = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = n;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + n;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A single ':' separates pieces and may not end the input; a second ':' is handled by the next
    // iteration as "::".
    if (at(p) == ':' && p < in.size()) {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    a[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Pieces written after "::" are moved to the end of the array by swapping backwards with the
  // zeros. For example, "1::2" has 1 in piece 0 and 2 in piece 2 before the swaps and ends as
  // 1:0:0:0:0:0:0:2. Without "::", exactly eight pieces are required.
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string ipv4_text(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

std::string ipv6_text(const std::array<uint16_t, 8>& a) {
  // The longest run of two or more zero pieces is written "::".
  size_t best = 8, best_len = 0;
  for (size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Only a strictly longer run replaces the best one, so among equal runs the first is
    // compressed.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static const char* digits = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // At index 0 the run needs "::" because no ':' comes before it; elsewhere the ':' written
      // after the previous piece supplies the first colon. Skipping best_len-1 lands on the run's
      // last piece, and the loop's ++ steps past it. For example, {1,0,...,0} gives "[1::]" and
      // {0,...,0,1} gives "[::1]".
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    uint16_t v = a[i];
    // Writes lower-case hex with no leading zeros; do/while makes a zero piece "0".
    do {
      piece.insert(piece.begin(), digits[v & 15]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Parses the host of a special URL into `url`; false on failure.
bool parse_host(std::string_view input, ParsedUrl& url) {
  // A bracketed host must be a complete IPv6 literal. Its stored text is the canonical form from
  // ipv6_text, brackets included.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return false;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return false;
    url.host_kind = ParsedUrl::HostKind::Ipv6;
    url.ipv6 = *a;
    url.host = ipv6_text(*a);
    return true;
  }
  // Percent-decoding runs before the character checks, so an encoded forbidden byte is still
  // refused; "%2F" becomes '/' and fails.
  std::string domain = percent_decode(input);
  // Full IDNA processing is not needed for node URLs: a host beyond ASCII is
  // refused rather than mapped.
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return false;
    c = lower(c);
    if (u <= 0x20 || u == 0x7F) return false;
    switch (c) {
      case '#': case '/': case ':': case '<': case '>': case '?': case '@':
      case '[': case '\\': case ']': case '^': case '|': case '%':
        return false;
      default:
        break;
    }
  }
  if (domain.empty()) return false;
  if (ends_in_number(domain)) {
    auto v = parse_ipv4(domain);
    if (!v) return false;
    url.host_kind = ParsedUrl::HostKind::Ipv4;
    url.ipv4 = *v;
    url.host = ipv4_text(*v);
    return true;
  }
  url.host_kind = ParsedUrl::HostKind::Domain;
  url.host = std::move(domain);
  return true;
}

// The characters HTTP cannot carry in a request target, percent-encoded.
std::string encode_target(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Encodes control bytes, space, bytes from 0x7F up and the listed punctuation as %XX with
    // upper-case hex. '%' itself is left alone, so text that is already encoded is not encoded
    // twice.
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
        c == '}' || c == '#') {
      out += '%';
      out += digits[u >> 4];
      out += digits[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and
  // newlines anywhere are removed.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string s;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  ParsedUrl url;
  size_t p = 0;
  // A scheme must start with a letter and be followed by ':', so "1http:" and a bare "localhost"
  // both fail.
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  while (p < s.size() && (is_alpha(s[p]) || is_digit(s[p]) || s[p] == '+' || s[p] == '-' || s[p] == '.'))
    url.scheme += lower(s[p++]);
  if (p >= s.size() || s[p] != ':') return std::nullopt;
  ++p;
  // Non-special schemes keep everything after ':' in opaque and leave host_kind None, which
  // check_node_url refuses.
  if (!is_special(url.scheme)) {
    url.opaque = s.substr(p);
    return url;
  }
  if (url.scheme == "file") {
    // Never a node URL; kept opaque.
    url.opaque = s.substr(p);
    return url;
  }
  while (p < s.size() && (s[p] == '/' || s[p] == '\\')) ++p;

  // The authority ends at the first '/', '\', '?' or '#'.
  size_t end = p;
  while (end < s.size() && s[end] != '/' && s[end] != '\\' && s[end] != '?' && s[end] != '#') ++end;
  std::string_view authority = std::string_view(s).substr(p, end - p);
  // The last '@' ends the credentials, so an '@' inside a password stays in it, and the first ':'
  // before it splits the user name from the password. An '@' with nothing after it fails.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view creds = authority.substr(0, at);
    const size_t colon = creds.find(':');
    url.username = std::string(creds.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(creds.substr(colon + 1));
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  // Host, then an optional port after a ':' outside brackets.
  size_t host_end = authority.size();
  bool in_brackets = false;
  // A ':' inside brackets belongs to an IPv6 literal, so the port starts at the first ':' outside
  // them.
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_end = i;
      break;
    }
  }
  std::string_view host = authority.substr(0, host_end);
  if (host.empty()) return std::nullopt;
  if (!parse_host(host, url)) return std::nullopt;
  if (host_end < authority.size()) {
    std::string_view port = authority.substr(host_end + 1);
    // An empty port after ':' means no port. Each digit is checked against 65535 as it is added,
    // so a long digit string cannot overflow.
    if (!port.empty()) {
      uint32_t v = 0;
      for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > 65535) return std::nullopt;
      }
      if (default_port(url.scheme) != v) url.port = static_cast<uint16_t>(v);
    }
  }

  p = end;
  while (p < s.size() && s[p] != '?' && s[p] != '#') {
    // Backslashes in the path become '/', in the same way as the separators before the authority.
    url.path += (s[p] == '\\') ? '/' : s[p];
    ++p;
  }
  if (url.path.empty()) url.path = "/";
  // A '?' with nothing after it still sets query to an empty string, which check_node_url counts
  // as a query and refuses.
  if (p < s.size() && s[p] == '?') {
    ++p;
    std::string q;
    while (p < s.size() && s[p] != '#') q += s[p++];
    url.query = std::move(q);
  }
  if (p < s.size() && s[p] == '#') url.fragment = s.substr(p + 1);
  return url;
}

std::string ParsedUrl::request_url() const {
  // host already holds the canonical text, brackets included for IPv6, so it is written unchanged.
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  out += encode_target(path);
  if (query) out += "?" + encode_target(*query);
  return out;
}

bool is_loopback_host(const ParsedUrl& url) {
  switch (url.host_kind) {
    case ParsedUrl::HostKind::Ipv4:
      return (url.ipv4 >> 24) == 127;
    case ParsedUrl::HostKind::Ipv6:
      return url.ipv6 == std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    case ParsedUrl::HostKind::Domain:
      return url.host == "localhost";
    default:
      return false;
  }
}

namespace {

// The URL with any user name and password replaced by "***", so that a
// refusal never shows a credential.
std::string without_credentials(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t start = scheme_end + 3;
  const size_t end = std::min(url.find_first_of("/?#\\", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

}  // namespace

util::WalletError bad_url_error(const records::RpcConfig& settings) {
  const std::string shown = util::quote_outside(without_credentials(settings.url));
  if (settings.mode == records::NodeMode::OwnNode) return util::WalletError::non_loopback_rpc(shown);
  return util::WalletError::invalid_node_url(shown);
}

util::Status check_node_url(const records::RpcConfig& settings) {
  auto url = parse_url(settings.url);
  if (!url) return util::fail(bad_url_error(settings));
  // Credentials, a query and a missing host are each refused; a missing host also covers
  // non-special and file URLs. The own node must use http or https on a loopback host. Other modes
  // need https, or http only for a loopback host.
  if (!url->username.empty() || !url->password.empty() || url->query)
    return util::fail(bad_url_error(settings));
  if (url->host_kind == ParsedUrl::HostKind::None) return util::fail(bad_url_error(settings));
  const bool loopback = is_loopback_host(*url);
  const bool web = url->scheme == "http" || url->scheme == "https";
  if (settings.mode == records::NodeMode::OwnNode) {
    if (web && loopback) return {};
    return util::fail(bad_url_error(settings));
  }
  if (url->scheme == "https" || (url->scheme == "http" && loopback)) return {};
  return util::fail(bad_url_error(settings));
}

namespace {

std::optional<std::string> xdg_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // Only an absolute value of the variable is used; otherwise the path is HOME plus the fallback,
  // and there is none without a non-empty HOME.
  if (v && v[0] == '/') return std::string(v);
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return std::string(home) + "/" + fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }
std::optional<std::string> data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

}  // namespace rpc

namespace records {

RpcConfig RpcConfig::own_node(chainspec::Network net) {
  RpcConfig c;
  // The own node always uses the IPv4 loopback address with the network's own-node port; the
  // cookie path is set only when a cache folder is known.
  c.url = "http://127.0.0.1:" + std::to_string(chainspec::params(net).own_node_port);
  if (auto cache = rpc::cache_dir()) c.cookie_path = *cache + "/zebra/.cookie";
  c.timeout_secs = 15;
  c.mode = NodeMode::OwnNode;
  return c;
}

util::Result<RpcConfig> RpcConfig::custom(std::string_view url) {
  // Unicode white space at both ends, then every trailing '/'.
  std::string text(util::trim_unicode(url));
  while (!text.empty() && text.back() == '/') text.pop_back();
  RpcConfig c;
  c.url = std::move(text);
  c.cookie_path.reset();
  c.timeout_secs = 30;
  c.mode = NodeMode::Custom;
  VE_TRY(rpc::check_node_url(c));
  return c;
}

util::Result<RpcConfig> RpcConfig::public_node(chainspec::Network net) {
  // Only the Testnet has a public node; any other network fails.
  if (net != chainspec::Network::Testnet) return util::fail(util::WalletError::no_public_node(net));
  RpcConfig c;
  c.url = std::string(rpc::kPublicNodeUrl);
  c.timeout_secs = 30;
  c.mode = NodeMode::Public;
  return c;
}

std::string RpcConfig::describe() const {
  switch (mode) {
    case NodeMode::Public:
      return "public node " + url;
    case NodeMode::OwnNode:
      return "your node at " + url;
    case NodeMode::Custom:
    default:
      return "node at " + url;
  }
}

}  // namespace records
