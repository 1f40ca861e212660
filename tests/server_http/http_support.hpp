// The HTTP tests' server: a wallet that never reaches its node, limits that
// never cut a client short, and the server run on its own thread; and the
// raw exchange of one request the tests check byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "exchange/server/server.hpp"
#include "support/http_client.hpp"
#include "support/wallet_support.hpp"
#include "util/text.hpp"

namespace httptest {

using namespace std::chrono_literals;
using namespace httpclient;

// Sends `request` (then closes the sending side when asked) and reads the
// answer until the server closes.
inline Received exchange_raw(uint16_t port, std::string_view request, bool shut_write = false) {
  auto r = exchange(port, request, 60s, shut_write);
  EXPECT_TRUE(r) << "no connection";
  return r.value_or(Received{});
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
