// The node URL rule, the WHATWG host forms it relies on, and the node
// settings constructors.
#include <gtest/gtest.h>

#include <cstdlib>

#include "rpc/url.hpp"

using records::NodeMode;
using records::RpcConfig;
using util::ErrorKind;

namespace {

RpcConfig settings(std::string url, NodeMode mode) {
  RpcConfig c;
  c.url = std::move(url);
  c.mode = mode;
  return c;
}

struct UrlCase {
  const char* url;
  NodeMode mode;
  bool ok;
};

constexpr NodeMode C = NodeMode::Custom;
constexpr NodeMode O = NodeMode::OwnNode;
constexpr NodeMode P = NodeMode::Public;

const UrlCase kCases[] = {
    // Schemes and hosts.
    {"https://node.example.org/rpc", C, true},
    {"https://node.example.org", P, true},
    {"http://node.example.org", C, false},
    {"http://192.168.1.5:8232", C, false},
    {"http://10.0.0.1", C, false},
    {"http://127.0.0.7", C, true},
    {"http://[::1]:18732", C, true},
    {"http://LOCALHOST:18732", C, true},
    {"HTTP://LocalHost", C, true},
    {"http://localhost.", C, false},
    {"http://localhost1", C, false},
    {"http://localhost.localdomain", C, false},
    {"ftp://127.0.0.1", C, false},
    {"ws://127.0.0.1", C, false},
    {"file:///tmp/x", C, false},
    {"javascript:alert(1)", C, false},
    {"not a url", C, false},
    {"///", C, false},
    {"", C, false},
    {"http://", C, false},
    {"http://:8232", C, false},
    {"http://127.0.0.1:99999", C, false},
    {"http://127.0.0.1:8a", C, false},
    // User info, query and fragment.
    {"https://user@node.example.org", C, false},
    {"https://:secret@node.example.org", C, false},
    {"https://user:secret@node.example.org", C, false},
    {"https://@node.example.org", C, true},
    {"https://node.example.org?", C, false},
    {"https://node.example.org/?a=1", C, false},
    {"https://node.example.org#frag", C, true},
    {"https://node.example.org/a/b#x?y", C, true},
    {"http://127.0.0.1@evil.example", C, false},
    {"http://evil.example#@127.0.0.1", C, false},
    {"http://evil.example\\@127.0.0.1", C, false},
    {"http://127.0.0.1\\@evil.example", C, true},  // WHATWG: '\' ends the host
    // WHATWG IPv4 forms.
    {"http://127.1", C, true},
    {"http://127.0.1", C, true},
    {"http://0x7f.0.0.1", C, true},
    {"http://0x7F000001", C, true},
    {"http://2130706433", C, true},
    {"http://0177.0.0.1", C, true},
    {"http://127.0.0.1.", C, true},
    {"http://%31%32%37.0.0.1", C, true},
    {"http://128.0.0.1", C, false},
    {"http://2130706431", C, false},  // 126.255.255.255
    {"http://2130706432", C, true},   // 127.0.0.0
    {"http://127.0.0.256", C, false},
    {"http://127.0.0.1.5", C, false},
    {"http://foo.127", C, false},
    {"http://0x", C, false},         // 0.0.0.0
    {"http://127.0.0.1x", C, false},  // a domain, not an address
    // IPv6.
    {"http://[0:0:0:0:0:0:0:1]", C, true},
    {"http://[::0:1]", C, true},
    {"http://[::ffff:127.0.0.1]", C, false},
    {"http://[::2]", C, false},
    {"http://[::1", C, false},
    {"http://[1::2::3]", C, false},
    // The own node: loopback only, http or https.
    {"http://127.0.0.1:18732", O, true},
    {"https://127.0.0.1:18732", O, true},
    {"http://[::1]", O, true},
    {"http://192.168.1.5:18732", O, false},
    {"https://node.example.org", O, false},
    {"ftp://127.0.0.1", O, false},
    {"http://user:pw@127.0.0.1", O, false},
    {"http://127.0.0.1/?x", O, false},
};

TEST(NodeUrl, RuleTable) {
  for (const auto& c : kCases) {
    const auto s = settings(c.url, c.mode);
    auto r = rpc::check_node_url(s);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (!r) {
      const ErrorKind want = c.mode == O ? ErrorKind::NonLoopbackRpc : ErrorKind::InvalidNodeUrl;
      EXPECT_EQ(r.error().kind, want) << c.url;
      // The refusal carries the URL as stored, its credentials hidden.
      std::string shown = c.url;
      const size_t host = shown.find("://") + 3;
      const size_t at = shown.rfind('@', shown.find_first_of("/?#\\", host));
      if (at != std::string::npos && at >= host) shown = shown.substr(0, host) + "***" + shown.substr(at);
      EXPECT_EQ(r.error().text, shown) << c.url;
    }
  }
}

TEST(NodeUrl, RefusalMessages) {
  EXPECT_EQ(rpc::bad_url_error(settings("http://10.0.0.1", O)).message(),
            "RPC URL must be a loopback address (127.0.0.1/localhost/[::1]): http://10.0.0.1");
  EXPECT_EQ(rpc::bad_url_error(settings("http://10.0.0.1", C)).message(),
            "node URL must use https (http only on 127.0.0.1/localhost/[::1]): http://10.0.0.1");
  // A URL read from a wallet file or typed is quoted bounded and clean.
  const std::string huge = "ftp://" + std::string(1 << 20, 'a');
  EXPECT_EQ(rpc::bad_url_error(settings(huge, C)).text, huge.substr(0, 200) + "\u2026");
  EXPECT_EQ(rpc::bad_url_error(settings("ftp://x\x1b[2J\r\n", O)).text, "ftp://x[2J  ");
  // A refused URL never shows its credentials.
  EXPECT_EQ(rpc::bad_url_error(settings("https://alice:hunter2@node.example/x@y", C)).text,
            "https://***@node.example/x@y");
  EXPECT_EQ(rpc::bad_url_error(settings("http://u:p@a@10.0.0.1?q", O)).text, "http://***@10.0.0.1?q");
}

TEST(NodeUrl, ParsedForms) {
  auto u = rpc::parse_url("  HTTP://0x7f.1:80/a\\b?q#f ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_FALSE(u->port);  // the default port is dropped
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q");
  EXPECT_EQ(u->fragment, "f");
  EXPECT_EQ(u->request_url(), "http://127.0.0.1/a/b?q");

  auto v = rpc::parse_url("http://[0:0::1]:18732");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->host, "[::1]");
  EXPECT_EQ(v->request_url(), "http://[::1]:18732/");
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NodeSettings, OwnNode) {
  EnvGuard cache("XDG_CACHE_HOME"), home("HOME");
  setenv("XDG_CACHE_HOME", "/var/cachehome", 1);
  setenv("HOME", "/home/alice", 1);
  auto m = RpcConfig::own_node(chainspec::Network::Mainnet);
  EXPECT_EQ(m.url, "http://127.0.0.1:8732");
  EXPECT_EQ(m.cookie_path, "/var/cachehome/zebra/.cookie");
  EXPECT_EQ(m.timeout_secs, 15u);
  EXPECT_EQ(m.mode, NodeMode::OwnNode);
  EXPECT_EQ(RpcConfig::own_node(chainspec::Network::Testnet).url, "http://127.0.0.1:18732");
  EXPECT_EQ(RpcConfig::own_node(chainspec::Network::Regtest).url, "http://127.0.0.1:18732");

  setenv("XDG_CACHE_HOME", "relative/cache", 1);
  EXPECT_EQ(RpcConfig::own_node(chainspec::Network::Testnet).cookie_path, "/home/alice/.cache/zebra/.cookie");
  unsetenv("XDG_CACHE_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(RpcConfig::own_node(chainspec::Network::Testnet).cookie_path);
}

TEST(NodeSettings, Custom) {
  auto c = RpcConfig::custom(" \t https://node.example.org/rpc///\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url, "https://node.example.org/rpc");
  EXPECT_EQ(c->timeout_secs, 30u);
  EXPECT_FALSE(c->cookie_path);
  EXPECT_EQ(c->mode, NodeMode::Custom);
  EXPECT_EQ(c->describe(), "node at https://node.example.org/rpc");

  auto bad = RpcConfig::custom("  http://192.168.1.5:8232/ ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), util::WalletError::invalid_node_url("http://192.168.1.5:8232"));
  auto slashes = RpcConfig::custom(" /// ");
  ASSERT_FALSE(slashes);
  EXPECT_EQ(slashes.error().kind, ErrorKind::InvalidNodeUrl);
}

TEST(NodeSettings, PublicAndDescribe) {
  for (auto net : {chainspec::Network::Mainnet, chainspec::Network::Regtest}) {
    auto p = RpcConfig::public_node(net);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), util::WalletError::no_public_node(net));
  }
  EXPECT_EQ(util::WalletError::no_public_node(chainspec::Network::Mainnet).message(),
            "there is no public node for Mainnet yet; use your own node");
  auto t = RpcConfig::public_node(chainspec::Network::Testnet);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->timeout_secs, 30u);
  EXPECT_EQ(t->mode, NodeMode::Public);
  EXPECT_TRUE(t->url.starts_with("https://"));
  EXPECT_FALSE(t->url.ends_with("/"));
  EXPECT_TRUE(rpc::check_node_url(*t));
  EXPECT_EQ(t->describe(), "public node " + t->url);
  EXPECT_EQ(RpcConfig::own_node(chainspec::Network::Mainnet).describe(), "your node at http://127.0.0.1:8732");
}

}  // namespace
