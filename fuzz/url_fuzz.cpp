// The node URL parser: a URL it accepts, printed and parsed again, gives the
// same URL; the request form of an http(s) URL is a fixed point; the node
// rule and the settings constructor never fail other than with their errors.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "records/rpc_config.hpp"
#include "rpc/url.hpp"

using fuzzsupport::require;

namespace {

// The URL as text, every part as the parser keeps it.
std::string print(const rpc::ParsedUrl& u) {
  std::string out = u.scheme + ":";
  if (u.host_kind == rpc::ParsedUrl::HostKind::None) return out + u.opaque;
  out += "//";
  if (!u.username.empty() || !u.password.empty()) {
    out += u.username;
    if (!u.password.empty()) out += ":" + u.password;
    out += "@";
  }
  out += u.host;
  if (u.port) out += ":" + std::to_string(*u.port);
  out += u.path;
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

bool same(const rpc::ParsedUrl& a, const rpc::ParsedUrl& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password &&
         a.host_kind == b.host_kind && a.host == b.host && a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6 &&
         a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment &&
         a.opaque == b.opaque;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzsupport::text_of(data, size);

  records::RpcConfig own;
  own.url = std::string(text);
  own.mode = records::NodeMode::OwnNode;
  (void)rpc::check_node_url(own);
  (void)records::RpcConfig::custom(text);

  auto u = rpc::parse_url(text);
  if (!u) return 0;
  (void)rpc::is_loopback_host(*u);
  const std::string printed = print(*u);
  auto again = rpc::parse_url(printed);
  require(again.has_value(), "a printed URL does not parse");
  require(same(*u, *again), "print and parse give another URL");

  if (u->scheme == "http" || u->scheme == "https") {
    const std::string target = u->request_url();
    auto r = rpc::parse_url(target);
    require(r.has_value(), "a request URL does not parse");
    require(r->scheme == u->scheme && r->host == u->host && r->port == u->port,
            "the request URL names another server");
    require(r->request_url() == target, "the request URL is not a fixed point");
    require(rpc::is_loopback_host(*r) == rpc::is_loopback_host(*u), "the request URL changes the loopback verdict");
  }
  return 0;
}
