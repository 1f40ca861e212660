// Shared pieces of the node client tests: a started test node and a client
// whose pauses are recorded instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <vector>

#include "rpc/client.hpp"
#include "support/vectors.hpp"
#include "testnode/test_node.hpp"

namespace rpctest {

using namespace std::chrono_literals;
using rpc::Json;

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override { node.start(); }
  void TearDown() override { node.stop(); }

  records::RpcConfig custom() {
    records::RpcConfig c;
    c.url = node.url();
    c.timeout_secs = 5;
    c.mode = records::NodeMode::Custom;
    return c;
  }
  records::RpcConfig own(std::optional<std::string> cookie = std::nullopt) {
    records::RpcConfig c;
    c.url = node.url();
    c.timeout_secs = 5;
    c.mode = records::NodeMode::OwnNode;
    c.cookie_path = std::move(cookie);
    return c;
  }
  records::RpcConfig public_node() {
    auto c = custom();
    c.mode = records::NodeMode::Public;
    return c;
  }

  rpc::ClientTuning tuning() {
    rpc::ClientTuning t;
    t.pause = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(pause_mu);
      pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    return t;
  }
  rpc::NodeClient client(records::RpcConfig c) {
    auto r = rpc::NodeClient::create(std::move(c), tuning());
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*r);
  }
  std::string write_cookie(const std::string& text) {
    auto p = dir.path() / ".cookie";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p.string();
  }
  std::vector<int64_t> pause_list() {
    std::lock_guard lock(pause_mu);
    return pauses;
  }

  testnode::TestNode node;
  testsupport::TempDir dir;
  std::mutex pause_mu;
  std::vector<int64_t> pauses;  // seconds
};

inline testnode::HttpAnswer http(int status, std::string body = "",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  testnode::HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

}  // namespace rpctest
