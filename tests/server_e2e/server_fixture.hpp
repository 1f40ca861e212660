// The exchange server running on a thread of the test over a real loopback
// socket, its wallet synced against the regtest test chain by the server's
// own background thread, and a client that talks to it as an exchange would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exchange/server/server.hpp"
#include "support/http_client.hpp"
#include "util/secret.hpp"

namespace servertest {

using httpclient::Answer;
using httpclient::Json;
using httpclient::RpcClient;

inline constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// A server::serve on its own thread; the stop flag is set and the thread
// joined when the runner is halted or destroyed.
class ServerRunner {
 public:
  ServerRunner() = default;
  ServerRunner(const ServerRunner&) = delete;
  ServerRunner& operator=(const ServerRunner&) = delete;
  ~ServerRunner() { halt(); }

  // Moves the wallet into a server on 127.0.0.1 with a port of the system's
  // choosing; `client` talks to it afterwards.
  void start(wallet::Wallet w, uint32_t minconf = 1, std::chrono::seconds interval = std::chrono::seconds(1)) {
    config_.token = util::secret_text(kToken);
    config_.listen = server::SocketAddress{"127.0.0.1", 0, false};
    config_.sync_interval = interval;
    config_.minconf = minconf;
    auto listener = server::bind(config_);
    ASSERT_TRUE(listener) << listener.error().message();
    auto local = listener->local_address();
    ASSERT_TRUE(local) << local.error().message();
    ASSERT_NE(local->port, 0);
    client = RpcClient(local->port, std::string(kToken));
    stop_ = std::make_shared<chainsync::StopSignal>();
    thread_ = std::thread([this, l = std::move(*listener), w = std::move(w)]() mutable {
      result_ = server::serve(std::move(l), std::move(w), config_, stop_);
    });
  }

  // Sets the stop flag and waits for the accept loop (and with it the sync
  // thread) to end; the server must have ended without an error.
  void halt() {
    if (!thread_.joinable()) return;
    stop_->set();
    thread_.join();
    EXPECT_TRUE(result_) << result_.error().message();
  }

  RpcClient client;

 private:
  server::ServerConfig config_;
  server::StopFlag stop_;
  std::thread thread_;
  util::Status result_;
};

// Node method answers held back until the test opens the gate: a node that
// hangs. `entered` counts the calls that reached it.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once a call has reached the gate (false after a minute).
  bool wait_entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_ > 0; });
  }
  size_t entered() const {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  size_t entered_ = 0;
};

// Waits until the server's wallet has scanned `height` and counts itself
// caught up with the node; the last getinfo answer.
inline Json wait_synced(const RpcClient& c, uint32_t height) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  Json info;
  for (;;) {
    info = c.call("getinfo");
    if (info.is_object() && info["scanned_height"] == height && info["caught_up"] == true &&
        info["sync"]["caught_up"] == true)
      return info;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "not synced to " << height << ": " << info.dump() << " " << c.last.body;
      return info;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Waits until the server's wallet has scanned `height`, the node's tip,
// with a round that did not fail, while a deeper reorganisation stands:
// nothing reads caught up then. The last getinfo answer.
inline Json wait_recovering(const RpcClient& c, uint32_t height) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  Json info;
  for (;;) {
    info = c.call("getinfo");
    if (info.is_object() && info["scanned_height"] == height && info["node_tip"] == height &&
        info["sync"]["last_error"].is_null() && info["sync"]["last_ok"].is_number() &&
        !info["deep_reorganisation"].is_null()) {
      EXPECT_EQ(info["caught_up"], false) << info.dump();
      EXPECT_EQ(info["sync"]["caught_up"], false) << info.dump();
      return info;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "not recovering at " << height << ": " << info.dump() << " " << c.last.body;
      return info;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A whole listing of deposits from `cursor` on, page by page.
struct Listing {
  std::vector<Json> rows;
  std::optional<std::string> next_cursor;
  Json reorg;  // the first page's notice, null when there is none
  size_t pages = 0;
};

inline Listing list_all(const RpcClient& c, std::optional<std::string> cursor, uint32_t limit, uint32_t minconf = 1) {
  Listing out;
  for (;;) {
    Json params = {{"limit", limit}, {"minconf", minconf}};
    if (cursor) params["cursor"] = *cursor;
    const Json page = c.call("list_deposits", params);
    if (!page.is_object()) {
      ADD_FAILURE() << "list_deposits failed: " << c.last.body;
      return out;
    }
    ++out.pages;
    if (page.contains("reorg")) {
      out.reorg = page["reorg"];
      return out;
    }
    for (const auto& r : page["deposits"]) out.rows.push_back(r);
    EXPECT_LE(page["deposits"].size(), limit);
    out.next_cursor = page["next_cursor"].is_string() ? std::optional(page["next_cursor"].get<std::string>())
                                                      : std::nullopt;
    if (!page["more"].get<bool>()) return out;
    EXPECT_EQ(page["deposits"].size(), limit) << "a page with more after it is full";
    if (!out.next_cursor || out.pages > 1000) {
      ADD_FAILURE() << "more without a cursor";
      return out;
    }
    cursor = out.next_cursor;
  }
}

inline std::vector<std::string> ids_of(const std::vector<Json>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r["id"].get<std::string>());
  return ids;
}

// A well-formed JSON-RPC answer to the request with this id: HTTP 200, the
// envelope's members and exactly one of result and error.
inline ::testing::AssertionResult well_formed(const Answer& a) {
  if (a.status != 200) return ::testing::AssertionFailure() << "status " << a.status << ": " << a.head << a.body;
  if (a.head.find("Content-Length: " + std::to_string(a.body.size()) + "\r\n") == std::string::npos)
    return ::testing::AssertionFailure() << "length: " << a.head;
  const Json& j = a.json;
  if (!j.is_object() || j.value("jsonrpc", "") != "2.0" || !j.contains("id"))
    return ::testing::AssertionFailure() << "envelope: " << a.body;
  if (j.contains("result") == j.contains("error")) return ::testing::AssertionFailure() << "result/error: " << a.body;
  return ::testing::AssertionSuccess();
}

}  // namespace servertest
