// The JSON-RPC layer: one reply for every request, ids echoed, the error
// codes and the data of wallet errors.
#include <gtest/gtest.h>

#include <string>

#include "server_rpc/server_wallet.hpp"

namespace {

using namespace rpctest;

// Only one JSON value is accepted, with whitespace allowed around it, and arrays may nest as deep
// as kMaxJsonDepth but no deeper.
TEST(ParseBody, OneValueWithinTheNestingLimit) {
  // nested(n) opens n arrays and then closes them, so nested(2) is "[[]]", at a depth of 2.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Row {
    std::string body;
    bool ok;
  };
  // The failing rows cover an empty body, two values, text after a value, a trailing comma and a
  // string holding the byte 0xff.
  const Row rows[] = {
      {R"( {"method":"getinfo"} )", true},
      {"\n7\n", true},
      {nested(server::kMaxJsonDepth), true},
      {nested(server::kMaxJsonDepth + 1), false},
      {"", false},
      {"{} {}", false},
      {R"({"method":"getinfo"} x)", false},
      {R"({"a":1,})", false},
      {"\"\xff\"", false},
  };
  for (const auto& row : rows) {
    auto v = server::parse_body(row.body);
    EXPECT_EQ(v.has_value(), row.ok) << row.body.substr(0, 40);
    // Every refusal carries a message.
    if (!v) {
      EXPECT_FALSE(v.error().empty());
    }
  }
}

TEST(ErrorReply, DataOnlyWhenGiven) {
  // The expected text lists the members in sorted key order, and the "data" member appears only
  // when a value is passed for it.
  const Json plain = server::error_reply(nullptr, -32700, "parse error: x");
  EXPECT_EQ(plain.dump(), R"({"error":{"code":-32700,"message":"parse error: x"},"id":null,"jsonrpc":"2.0"})");
  const Json with = server::error_reply("a", -32000, "m", Json{{"kind", "Io"}, {"message", "m"}});
  EXPECT_EQ(with.dump(),
            R"({"error":{"code":-32000,"data":{"kind":"Io","message":"m"},"message":"m"},"id":"a","jsonrpc":"2.0"})");
}

using Envelope = ServerWallet;

TEST_F(Envelope, IdsComeBackAsSent) {
  struct Row {
    const char* id;    // JSON text of the id member, or null for none
    const char* want;  // the reply's id as written
  };
  const Row rows[] = {
      {"7", "7"}, {R"("abc")", R"("abc")"}, {R"({"z":1,"a":[true]})", R"({"a":[true],"z":1})"},
      {"null", "null"}, {"-2.5", "-2.5"}, {nullptr, "null"},
  };
  for (const auto& row : rows) {
    // The body is built with or without an id member; final_confirmations answers 21 for this
    // wallet.
    const std::string body = std::string(R"({"method":"final_confirmations")") +
                             (row.id ? std::string(R"(,"id":)") + row.id : std::string()) + "}";
    const Json reply = call_text(serve(), body);
    EXPECT_EQ(reply.dump(), std::string(R"({"id":)") + row.want + R"(,"jsonrpc":"2.0","result":21})") << body;
  }
}

// Each row gives the exact reply text: a missing jsonrpc member is accepted, params may be null or
// an object, and an array body (a batch) is refused as a whole with a null id.
TEST_F(Envelope, RequestShapes) {
  struct Row {
    const char* body;
    const char* want;  // the whole reply as written
  };
  const Row rows[] = {
      // No jsonrpc, no id: still served.
      {R"({"method":"final_confirmations"})", R"({"id":null,"jsonrpc":"2.0","result":21})"},
      {R"({"jsonrpc":"1.0","id":3,"method":"final_confirmations","params":null})",
       R"({"id":3,"jsonrpc":"2.0","result":21})"},
      {R"({"id":3,"method":"final_confirmations","params":[]})",
       R"j({"error":{"code":-32602,"message":"params must be an object (named parameters)"},"id":3,"jsonrpc":"2.0"})j"},
      {R"({"id":3,"method":"final_confirmations","params":"x"})",
       R"j({"error":{"code":-32602,"message":"params must be an object (named parameters)"},"id":3,"jsonrpc":"2.0"})j"},
      {R"({"id":3,"method":"final_confirmations","params":0})",
       R"j({"error":{"code":-32602,"message":"params must be an object (named parameters)"},"id":3,"jsonrpc":"2.0"})j"},
      {R"({"id":3,"method":"final_confirmations","params":false})",
       R"j({"error":{"code":-32602,"message":"params must be an object (named parameters)"},"id":3,"jsonrpc":"2.0"})j"},
      {R"({"id":4,"method":42})",
       R"({"error":{"code":-32600,"message":"invalid request: no method"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":null,"params":[]})",
       R"({"error":{"code":-32600,"message":"invalid request: no method"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4})", R"({"error":{"code":-32600,"message":"invalid request: no method"},"id":4,"jsonrpc":"2.0"})"},
      {R"([{"id":1,"method":"rescan"},{"id":2,"method":"rescan"}])",
       R"({"error":{"code":-32600,"message":"invalid request: no method"},"id":null,"jsonrpc":"2.0"})"},
      {R"("getinfo")", R"({"error":{"code":-32600,"message":"invalid request: no method"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"Send"})",
       R"({"error":{"code":-32601,"message":"method not found: Send"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tx_status"})",
       R"({"error":{"code":-32602,"message":"invalid params: txid is required"},"id":5,"jsonrpc":"2.0"})"},
  };
  // The batch row holds two rescans, so the tip still being there at the end shows that no request
  // inside the array ran.
  tip();  // a scan tip a rescan would clear
  for (const auto& row : rows) EXPECT_EQ(call_text(serve(), row.body).dump(), row.want) << row.body;
  EXPECT_TRUE(served().data().sapling->tip) << "a request of a batch ran";
}

TEST_F(Envelope, WalletErrorsCarryKindAndMessage) {
  // A refusal without extra values: kind and message only.
  records::WalletData d = data();
  // The wallet becomes watch-only: its own viewing key is kept and the seed is removed, so it can
  // no longer sign.
  auto ufvk = w().keys().encode_ufvk(extest::kTestnet);
  ASSERT_TRUE(ufvk);
  d.seed_phrase.clear();
  d.watch_only = records::WatchOnlyData{util::secret_text(*ufvk), "ufvk", 0};
  make(std::move(d));
  const Json error = error_of(
      call(serve(), "send", R"({"request_id":"w-1","payments":[{"address":"x","amount":1}]})"));
  ASSERT_TRUE(error.is_object());
  EXPECT_EQ(error.value("code", 0), -32000);
  const std::string message = error.value("message", "");
  // rfind from position 0 checks that the message starts with this prefix.
  EXPECT_EQ(message.rfind("watch-only wallet: ", 0), 0u) << message;
  // The error's data repeats the message next to the kind name.
  EXPECT_EQ(error.value("data", Json()), (Json{{"kind", "WatchOnly"}, {"message", message}}));

  // The operation's own refusal of a kind text, passed on unchanged.
  const Json kind = error_of(call(serve(), "new_deposit_address", R"({"kind":"Transparent"})"));
  // The refusal from new_deposit_address, with its InvalidAddress kind, is passed on unchanged,
  // and it names the kind in lower case.
  EXPECT_EQ(kind.dump(),
            R"({"code":-32000,"data":{"kind":"InvalidAddress","message":"invalid address: unknown address kind )"
            R"(transparent: use sapling or unified"},"message":"invalid address: unknown address kind transparent: )"
            R"(use sapling or unified"})");
  // A refused request leaves no deposit address behind.
  EXPECT_TRUE(served().data().exchange.addresses.empty());
}

}  // namespace
