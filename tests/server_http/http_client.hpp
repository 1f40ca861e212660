// A raw loopback HTTP client for the exchange server's tests, and a server
// run on its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "exchange/server/server.hpp"
#include "support/wallet_support.hpp"
#include "util/text.hpp"

namespace httptest {

using namespace std::chrono_literals;
using server::Fd;
using server::Json;

// A connected client socket (invalid when the connection failed).
inline Fd connect_to(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// What the server sent until it closed (or until `limit` passed), and
// whether the connection ended.
struct Received {
  std::string bytes;
  bool ended = false;
};

inline Received read_until_close(int fd, std::chrono::milliseconds limit = 10s) {
  Received r;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.ended = true;
      return r;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
}

// One response, split strictly: a head, then exactly Content-Length body
// bytes and nothing after them.
struct Reply {
  int status = 0;
  std::string head;
  Json body;
  bool ok = false;  // parsed, and nothing followed the body
};

inline Reply parse_reply(const std::string& bytes) {
  Reply r;
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos || bytes.size() < 12) return r;
  r.head = bytes.substr(0, end + 4);
  r.status = std::stoi(bytes.substr(9, 3));
  const size_t cl = r.head.find("Content-Length: ");
  if (cl == std::string::npos) return r;
  const size_t len = std::stoul(r.head.substr(cl + 16));
  const std::string body = bytes.substr(end + 4);
  if (body.size() != len) return r;
  r.body = Json::parse(body, nullptr, false);
  r.ok = !r.body.is_discarded();
  return r;
}

// Sends `request` (then closes the sending side when asked) and reads the
// answer until the server closes.
inline Received exchange_raw(uint16_t port, std::string_view request, bool shut_write = false) {
  Fd c = connect_to(port);
  EXPECT_TRUE(c.valid());
  if (!c.valid()) return {};
  send_all(c.get(), request);
  if (shut_write) ::shutdown(c.get(), SHUT_WR);
  return read_until_close(c.get());
}

inline constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// Limits long enough never to cut a test's client short.
inline server::ConnectionLimits roomy_limits() {
  server::ConnectionLimits l;
  l.read_timeout = 5s;
  l.write_timeout = 5s;
  l.header_deadline = 8s;
  l.body_deadline = 8s;
  return l;
}

// The wallet the HTTP tests serve: a seeded Regtest wallet whose node is a
// closed loopback port, so that its background rounds fail at once.
inline std::unique_ptr<testsupport::TempWallet> offline_wallet() {
  auto d = testsupport::seeded_data(chainspec::Network::Regtest);
  d.rpc.url = "http://127.0.0.1:1";
  d.rpc.mode = records::NodeMode::OwnNode;
  d.rpc.cookie_path.reset();
  return testsupport::open_temp_wallet(std::move(d));
}

// `server::serve` on its own thread; stopped and joined when dropped.
class RunningServer {
 public:
  RunningServer(wallet::Wallet w, server::ServerConfig config) : config_(std::move(config)) {
    auto l = server::bind(config_);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return;
    port_ = l->local_address()->port;
    thread_ = std::thread([this, l = std::move(*l), w = std::move(w)]() mutable {
      result_ = server::serve(std::move(l), std::move(w), config_, stop_);
    });
  }
  ~RunningServer() { stop(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  uint16_t port() const { return port_; }
  const server::StopFlag& stop_flag() const { return stop_; }
  // Sets the stop flag and waits for serve to return.
  util::Status stop() {
    stop_->set();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  server::ServerConfig config_;
  server::StopFlag stop_ = std::make_shared<chainsync::StopSignal>();
  uint16_t port_ = 0;
  util::Status result_;
  std::thread thread_;
};

inline server::ServerConfig test_config(server::ConnectionLimits limits = roomy_limits()) {
  server::ServerConfig c;
  c.token = util::secret_text(kToken);
  c.listen = {"127.0.0.1", 0, false};
  c.sync_interval = 1s;
  c.minconf = 1;
  c.limits = limits;
  return c;
}

}  // namespace httptest
