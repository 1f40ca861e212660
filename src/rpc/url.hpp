// Node URLs: the WHATWG URL parsing the node rule needs, and the rule itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/rpc_config.hpp"
#include "util/error.hpp"

namespace rpc {

// The public node of the Testnet (the only network with one): an https base
// URL without a path and without a trailing '/'.
inline constexpr std::string_view kPublicNodeUrl = "https://testnet-node.tovalin.network";

// A URL split as the WHATWG URL standard does it. Only the parts the node rule
// and the client need are kept. Special schemes (http, https, ws, wss, ftp,
// file) are parsed fully; for any other scheme only the scheme is filled in
// and the rest is kept opaque.
struct ParsedUrl {
  enum class HostKind : uint8_t { None, Domain, Ipv4, Ipv6, Opaque };

  std::string scheme;    // lower case, without ':'
  std::string username;  // as written (percent-encoded), possibly empty
  std::string password;  // as written, possibly empty
  HostKind host_kind = HostKind::None;
  std::string host;      // domain in lower case; serialised address otherwise
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};
  std::optional<uint16_t> port;  // none when absent or the scheme's default
  std::string path;              // "/" when empty for special schemes
  std::optional<std::string> query;     // without '?'; present even when empty
  std::optional<std::string> fragment;  // without '#'
  std::string opaque;                   // the rest of a non-special URL

  // scheme://host[:port]path[?query], without user info and fragment, with
  // the characters HTTP cannot carry percent-encoded. Special schemes only.
  std::string request_url() const;
};

// Parses an absolute URL; none when the WHATWG parser would fail.
std::optional<ParsedUrl> parse_url(std::string_view input);

// True for an IPv4 address in 127.0.0.0/8, the IPv6 address ::1, or the
// domain "localhost" (exactly those nine letters, any case).
bool is_loopback_host(const ParsedUrl& url);

// The node URL rule: nothing or the refusal of `bad_url_error`.
util::Status check_node_url(const records::RpcConfig& settings);

// NonLoopbackRpc for the own node, InvalidNodeUrl otherwise, carrying `url`.
util::WalletError bad_url_error(const records::RpcConfig& settings);

// The user's cache and data directories from the environment (XDG_CACHE_HOME
// or XDG_DATA_HOME when absolute, else ~/.cache or ~/.local/share); none when
// neither can be found.
std::optional<std::string> cache_dir();
std::optional<std::string> data_dir();

}  // namespace rpc
