// The exchange server's method table on a test wallet: requests as the
// connection thread hands them over, checks on the answers' text, and the
// server's state over a wallet synced against the loopback test chain.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "exchange/server/server.hpp"
#include "sync/sync_fixture.hpp"
#include "wallet/wallet.hpp"

namespace rpctest {

using server::Json;

inline server::StateRef make_state(wallet::Wallet w, uint32_t minconf = 10) {
  return std::make_shared<server::ServerState>(std::move(w), util::secret_text("x"), minconf,
                                               std::make_shared<chainsync::StopSignal>());
}

// A test of the chain (`Base` derives from synctest::SyncTest) whose wallet
// the server's state takes over on the first call of `serve`.
template <class Base>
class ServedChainTest : public Base {
 protected:
  server::ServerState& serve() {
    if (!state_) {
      state_ = make_state(std::move(*this->w));
      this->w.reset();
    }
    return *state_;
  }
  // Syncs the served wallet with the chain, holding it as a request would.
  void sync_served() {
    std::lock_guard lock(serve().wallet_mu);
    auto synced = serve().wallet.sync(synctest::kLongBudget);
    ASSERT_TRUE(synced) << synced.error().message();
  }

  server::StateRef state_;
};

// Every object of the text lists its members in ascending byte order of
// their names (read with a reader that keeps the written order).
inline ::testing::AssertionResult members_sorted(std::string_view text) {
  using Ordered = nlohmann::ordered_json;
  Ordered v;
  try {
    v = Ordered::parse(text);
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "not JSON: " << e.what();
  }
  std::string bad;
  auto walk = [&](auto&& self, const Ordered& x, const std::string& where) -> void {
    if (x.is_object()) {
      std::string prev;
      bool first = true;
      for (auto it = x.begin(); it != x.end(); ++it) {
        if (!first && !(prev < it.key()) && bad.empty()) bad = where + "." + it.key() + " after " + prev;
        prev = it.key();
        first = false;
        self(self, it.value(), where + "." + it.key());
      }
    } else if (x.is_array()) {
      for (size_t i = 0; i < x.size(); ++i) self(self, x[i], where + "[" + std::to_string(i) + "]");
    }
  };
  walk(walk, v, "$");
  if (!bad.empty()) return ::testing::AssertionFailure() << "out of order: " << bad << " in " << text;
  return ::testing::AssertionSuccess();
}

// One request body through the envelope; the reply as it is written, after
// checking that its text is sorted.
inline Json call_text(server::ServerState& state, std::string_view body) {
  auto request = server::parse_body(body);
  EXPECT_TRUE(request) << request.error();
  if (!request) return Json();
  const Json reply = server::handle_request(state, *request);
  const std::string text = reply.dump();
  EXPECT_TRUE(members_sorted(text));
  return Json::parse(text);
}

// A method with its params (JSON text) through the envelope.
inline Json call(server::ServerState& state, std::string_view method, std::string_view params = "{}") {
  return call_text(state,
                   R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" +
                       std::string(params) + "}");
}

// The result of a reply that must have succeeded.
inline Json result_of(const Json& reply) {
  EXPECT_TRUE(reply.contains("result")) << reply.dump();
  return reply.value("result", Json());
}

// The error object of a reply that must have failed.
inline Json error_of(const Json& reply) {
  EXPECT_TRUE(reply.contains("error")) << reply.dump();
  return reply.value("error", Json());
}

// The member names of an object, in order.
inline std::vector<std::string> names(const Json& o) {
  std::vector<std::string> v;
  if (o.is_object())
    for (auto it = o.begin(); it != o.end(); ++it) v.push_back(it.key());
  return v;
}

}  // namespace rpctest
