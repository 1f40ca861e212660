// The JSON-RPC client against the loopback test node.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "fixture.hpp"

using namespace rpctest;
using util::ErrorKind;
using util::WalletError;

namespace {

class Client : public NodeTest {};

TEST_F(Client, RequestShapeAndIds) {
  node.set_result("getblockcount", 7);
  auto c = client(custom());
  auto r = c.call("getblockcount", Json::array());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 7);
  ASSERT_TRUE(c.call("getblockcount", Json::array()));
  auto b = c.call_batch({{"getblockcount", Json::array()}, {"getblockcount", Json::array()},
                         {"getblockcount", Json::array({1, "x"})}});
  ASSERT_TRUE(b);

  auto reqs = node.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].verb, "POST");
  EXPECT_EQ(reqs[0].body, R"({"id":1,"jsonrpc":"2.0","method":"getblockcount","params":[]})");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["user-agent"], "vozador-ezoraz/0.4.0");
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[1].json["id"], 2);
  EXPECT_EQ(reqs[2].body,
            R"([{"id":3,"jsonrpc":"2.0","method":"getblockcount","params":[]},)"
            R"({"id":4,"jsonrpc":"2.0","method":"getblockcount","params":[]},)"
            R"({"id":5,"jsonrpc":"2.0","method":"getblockcount","params":[1,"x"]}])");
}

TEST_F(Client, CookieAuthorization) {
  node.set_result("getblockcount", 1);
  auto c = client(own(write_cookie("__cookie__:s3cr3t\n")));
  ASSERT_TRUE(c.call("getblockcount", Json::array()));
  // base64("__cookie__:s3cr3t")
  EXPECT_EQ(node.requests().at(0).headers["authorization"], "Basic X19jb29raWVfXzpzM2NyM3Q=");
  // Unicode white space at both ends is trimmed too.
  auto u = client(own(write_cookie("\u00a0u:p\u3000\n")));
  ASSERT_TRUE(u.call("getblockcount", Json::array()));
  EXPECT_EQ(node.requests().at(1).headers["authorization"], "Basic dTpw");  // base64("u:p")
}

TEST_F(Client, CookieRefusals) {
  const std::string bad = write_cookie("no colon here");
  auto c = client(own(bad));
  auto r = c.call("getblockcount", Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WalletError::cookie_unreadable(bad + ": unexpected format"));

  const std::string missing = (dir.path() / "none" / ".cookie").string();
  auto c2 = client(own(missing));
  auto r2 = c2.call("getblockcount", Json::array());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(),
            WalletError::cookie_unreadable(missing + ": No such file or directory (os error 2)"));
  EXPECT_EQ(node.request_count(), 0u) << "nothing is sent without a cookie";
}

// Only a regular file of at most 64 KiB is read as the cookie: a FIFO would
// block the client until some writer came, a device or a huge file would be
// read without end or into memory.
TEST_F(Client, CookieMustBeASmallRegularFile) {
  const std::string large = write_cookie("u:" + std::string(100 * 1024, 'p'));
  const std::string too_large = large + ": larger than 64 KiB";
  const std::string not_regular = ": not a regular file";
  struct Row {
    std::string path;
    std::string error;
  };
  const Row rows[] = {
      {"/dev/zero", "/dev/zero" + not_regular},
      {dir.path().string(), dir.path().string() + not_regular},
      {large, too_large},
  };
  for (const auto& row : rows) {
    auto c = client(own(row.path));
    auto r = c.call("getblockcount", Json::array());
    ASSERT_FALSE(r) << row.path;
    EXPECT_EQ(r.error(), WalletError::cookie_unreadable(row.error));
  }
  EXPECT_EQ(node.request_count(), 0u);
}

TEST_F(Client, CookieFifoIsRefusedWithoutWaitingForAWriter) {
  node.set_result("getblockcount", 1);
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that offers a valid cookie as soon as a reader opens the FIFO:
  // a client that waited on the FIFO would get it and send a request.
  std::thread writer([&] {
    // The client may open and close the FIFO before the write: EPIPE then,
    // not a signal.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd, "u:p", 3);
    ::close(fd);
  });
  auto c = client(own(fifo));
  auto r = c.call("getblockcount", Json::array());
  // Release the writer whichever way the call went.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (reader >= 0) ::close(reader);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WalletError::cookie_unreadable(fifo + ": not a regular file"));
  EXPECT_EQ(node.request_count(), 0u);
}

TEST_F(Client, Cookie401ReadsTheFileAgainOnce) {
  node.set_result("getblockcount", 1);
  const std::string path = write_cookie("u:old");
  auto c = client(own(path));
  ASSERT_TRUE(c.call("getblockcount", Json::array()));  // caches "u:old"
  write_cookie("u:new");
  node.push_http(http(401));
  ASSERT_TRUE(c.call("getblockcount", Json::array()));
  auto reqs = node.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].headers["authorization"], "Basic dTpvbGQ=");
  EXPECT_EQ(reqs[2].headers["authorization"], "Basic dTpuZXc=");
  EXPECT_TRUE(pause_list().empty());

  node.clear_requests();
  node.set_http_always(http(401));
  auto r = c.call("getblockcount", Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot read RPC cookie: node rejected the cookie (401)");
  EXPECT_EQ(node.request_count(), 2u);

  // The own node without a cookie file is also asked once more.
  node.clear_requests();
  auto bare = client(own());
  auto r2 = bare.call("getblockcount", Json::array());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), WalletError::cookie_unreadable("node rejected the cookie (401)"));
  EXPECT_EQ(node.request_count(), 2u);
  EXPECT_TRUE(pause_list().empty());
}

TEST_F(Client, Custom401IsNotRetried) {
  node.set_http_always(http(401));
  auto c = client(custom());
  auto r = c.call("getblockcount", Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WalletError::cookie_unreadable("node rejected the cookie (401)"));
  EXPECT_EQ(node.request_count(), 1u);
}

// Each row: the node's answer to every POST, the mode, and what the client
// makes of it.
struct OutcomeRow {
  const char* name;
  testnode::HttpAnswer answer;
  records::NodeMode mode;
  bool idempotent;
  ErrorKind kind;
  std::string text;  // "{node}" stands for the node's description
  size_t posts;
  std::vector<int64_t> pauses;
};

TEST_F(Client, OutcomeAndRetryTable) {
  using records::NodeMode;
  const std::string body300(300, 'x');
  const std::vector<OutcomeRow> rows = {
      {"503 custom", http(503, "upstream\tdown\n"), NodeMode::Custom, true, ErrorKind::NodeUnreachable,
       "{node}: HTTP 503 upstream down; gave up after 5 tries", 5, {1, 2, 4, 8}},
      {"502 public", http(502, ""), NodeMode::Public, true, ErrorKind::NodeUnreachable,
       "{node}: HTTP 502 ; gave up after 5 tries", 5, {1, 2, 4, 8}},
      {"504 own node", http(504, "gateway"), NodeMode::OwnNode, true, ErrorKind::NodeUnreachable,
       "{node}: HTTP 504 gateway", 1, {}},
      {"503 not idempotent", http(503, "x"), NodeMode::Custom, false, ErrorKind::NodeUnreachable,
       "{node}: HTTP 503 x", 1, {}},
      {"429 custom", http(429), NodeMode::Custom, true, ErrorKind::NodeBusy,
       "{node} is rate-limiting requests (HTTP 429); gave up after 5 tries", 5, {1, 2, 4, 8}},
      {"429 not idempotent", http(429), NodeMode::Custom, false, ErrorKind::NodeBusy,
       "{node} is rate-limiting requests (HTTP 429); gave up after 5 tries", 5, {1, 2, 4, 8}},
      {"429 own node", http(429), NodeMode::OwnNode, true, ErrorKind::NodeBusy,
       "{node} is rate-limiting requests (HTTP 429)", 1, {}},
      {"500 no JSON", http(500, "<html>boom</html>"), NodeMode::Custom, true, ErrorKind::NodeUnreachable,
       "{node}: HTTP 500: <html>boom</html>", 1, {}},
      {"404 long body", http(404, body300), NodeMode::Custom, true, ErrorKind::NodeUnreachable,
       "{node}: HTTP 404: " + std::string(200, 'x') + "…", 1, {}},
      {"200 no JSON", http(200, "hello"), NodeMode::Custom, true, ErrorKind::NodeUnreachable,
       "bad JSON from the node: ", 1, {}},
      {"302 not followed", http(302, "", {{"Location", "http://127.0.0.1:1/"}}), NodeMode::Custom, true,
       ErrorKind::NodeUnreachable, "{node}: HTTP 302 redirect not followed", 1, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    node.clear_requests();
    pauses.clear();
    node.set_http_always(row.answer);
    auto cfg = custom();
    cfg.mode = row.mode;
    auto c = client(cfg);
    auto r = row.idempotent ? c.call("getblockcount", Json::array()) : c.call_once("getblockcount", Json::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind);
    std::string want = row.text;
    if (auto at = want.find("{node}"); at != std::string::npos) want.replace(at, 6, cfg.describe());
    if (row.text.ends_with(": ") ) {
      EXPECT_TRUE(r.error().text.starts_with(want)) << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, want);
    }
    EXPECT_EQ(node.request_count(), row.posts);
    EXPECT_EQ(pause_list(), row.pauses);
  }
}

TEST_F(Client, ErrorStatusWithJsonRpcBody) {
  node.set_http_always(http(500, R"({"result":null,"error":{"code":-25,"message":"bad-txns\u0007 inputs"},"id":1})"));
  auto c = client(custom());
  auto r = c.call("sendrawtransaction", Json::array({"00"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WalletError::rpc(-25, "bad-txns inputs"));
  EXPECT_EQ(node.request_count(), 1u);
}

TEST_F(Client, RecoversAfterARetry) {
  node.set_result("getblockcount", 9);
  node.push_http(http(503));
  node.push_http(http(429, "", {{"Retry-After", " +3 "}}));
  auto c = client(custom());
  auto r = c.call("getblockcount", Json::array());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 9);
  EXPECT_EQ(pause_list(), (std::vector<int64_t>{1, 3}));
}

TEST_F(Client, RetryAfterHeader) {
  const std::vector<std::pair<std::string, int64_t>> rows = {
      {"120", 60}, {"+3", 3}, {" 7 ", 7}, {"0", 0}, {"Wed, 21 Oct 2015 07:28:00 GMT", 1},
      {"-5", 1}, {"99999999999999999999999", 1}, {"++3", 1}, {"3.5", 1},
      {"18446744073709551615", 60}, {"18446744073709551616", 1},
  };
  node.set_result("getblockcount", 1);
  for (const auto& [header, secs] : rows) {
    SCOPED_TRACE(header);
    pauses.clear();
    node.push_http(http(429, "", {{"Retry-After", header}}));
    auto c = client(custom());
    ASSERT_TRUE(c.call("getblockcount", Json::array()));
    EXPECT_EQ(pause_list(), std::vector<int64_t>{secs});
  }
}

TEST_F(Client, TransportFailures) {
  const std::string url = node.url();
  node.stop();  // nothing listens there now
  auto cfg = custom();
  auto c = client(cfg);
  auto once = c.call_once("sendrawtransaction", Json::array({"00"}));
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().kind, ErrorKind::NodeUnreachable);
  EXPECT_TRUE(once.error().text.starts_with("node at " + url + ": ")) << once.error().text;
  EXPECT_EQ(once.error().text.find("gave up"), std::string::npos);
  EXPECT_TRUE(pause_list().empty());

  auto again = c.call("getblockcount", Json::array());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text.ends_with("; gave up after 5 tries")) << again.error().text;
  EXPECT_EQ(pause_list(), (std::vector<int64_t>{1, 2, 4, 8}));
}

TEST_F(Client, SlowAnswerHitsTheTimeLimit) {
  node.set_result("getblockcount", 1);
  node.set_delay(1500ms);
  auto cfg = own();
  cfg.timeout_secs = 0;  // acts as 1 second
  auto c = client(cfg);
  auto r = c.call("getblockcount", Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NodeUnreachable);
  EXPECT_EQ(node.request_count(), 1u);
}

TEST_F(Client, StopEndsTheRequestInFlightAndTheRetries) {
  std::atomic<bool> stop{false};
  auto with_stop = [&] {
    auto t = tuning();
    t.stopped = [&stop] { return stop.load(); };
    auto r = rpc::NodeClient::create(custom(), std::move(t));
    EXPECT_TRUE(r);
    return std::move(*r);
  };
  // Not stopped: a slow answer still arrives.
  node.set_result("getblockcount", 7);
  node.set_delay(300ms);
  auto c = with_stop();
  EXPECT_EQ(c.call("getblockcount", Json::array()).value(), 7);
  // Stopped: the same slow request is cut off instead of answered.
  stop = true;
  auto cut = c.call("getblockcount", Json::array());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::NodeUnreachable);
  // Stopped: a failed attempt is not tried again and nothing pauses.
  node.set_delay(0ms);
  const size_t before = node.request_count();
  node.set_http_always(http(503, "down"));
  auto busy = c.call("getblockcount", Json::array());
  ASSERT_FALSE(busy);
  EXPECT_LE(node.request_count(), before + 1);
  EXPECT_TRUE(pause_list().empty());
}

TEST_F(Client, AnswerSizeIsCapped) {
  node.set_result("getblock", std::string(5000, 'a'));
  auto t = tuning();
  t.max_answer_bytes = 4096;
  auto c = std::move(*rpc::NodeClient::create(custom(), t));
  auto r = c.call("getblock", Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NodeUnreachable);
  EXPECT_NE(r.error().text.find("answer larger than 4096 bytes"), std::string::npos);
  EXPECT_EQ(node.request_count(), 1u) << "an oversized answer is not asked for again";

  // Also when the node sends no length up front.
  node.set_http_always(http(500, std::string(5000, ' ')));
  auto r2 = c.call("getblock", Json::array());
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().text.find("answer larger than"), std::string::npos);
}

TEST_F(Client, DeepAnswerIsRefused) {
  node.set_http_always(http(200, std::string(100000, '[') + std::string(100000, ']')));
  auto c = client(own());
  auto r = c.call("getblock", Json::array());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("bad JSON from the node: ")) << r.error().text;

  // 127 levels are read (the answer object and 126 arrays), a 128th is refused.
  const std::vector<std::pair<size_t, bool>> rows = {{126, true}, {127, false}};
  for (const auto& [arrays, ok] : rows) {
    SCOPED_TRACE(arrays);
    node.set_http_always(
        http(200, R"({"id":1,"result":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}"));
    auto d = c.call("getblock", Json::array());
    EXPECT_EQ(d.has_value(), ok);
    if (!ok) {
      EXPECT_TRUE(d.error().text.starts_with("bad JSON from the node: ")) << d.error().text;
    }
  }
}

TEST_F(Client, AnswersAreSanitised) {
  node.set_result("getblock", Json{{"a\u0007key", "x\u0007y"}, {"list", {"p\tq", 5, "ok\u0085!", "\u009b"}}});
  auto c = client(custom());
  auto r = c.call("getblock", Json::array());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"a\u0007key", "xy"}, {"list", {"p q", 5, "ok !", ""}}}));
}

TEST(ParseAnswer, ErrorForms) {
  using rpc::parse_answer;
  EXPECT_EQ(parse_answer(Json{{"error", {{"code", -5}, {"message", "no\u0001 such"}}}}).error(),
            WalletError::rpc(-5, "no such"));
  EXPECT_EQ(parse_answer(Json{{"error", {{"code", 18446744073709551615ull}}}}).error(),
            WalletError::rpc(0, "unknown"));
  EXPECT_EQ(parse_answer(Json{{"error", {{"code", 1.5}, {"message", 3}}}}).error(), WalletError::rpc(0, "unknown"));
  EXPECT_EQ(parse_answer(Json{{"error", "boom"}}).error(), WalletError::rpc(0, "unknown"));
  EXPECT_EQ(*parse_answer(Json{{"error", nullptr}, {"result", 4}}), 4);
  EXPECT_EQ(*parse_answer(Json{{"id", 1}}), nullptr);
  EXPECT_EQ(*parse_answer(Json::array({1})), nullptr);
}

TEST(ErrorExcerpt, CutsAtTwoHundredCharacters) {
  EXPECT_EQ(rpc::error_excerpt("  short\n"), "short");
  EXPECT_EQ(rpc::error_excerpt("\u00a0 short\u3000\u2003"), "short");
  std::string accents;
  for (int i = 0; i < 201; ++i) accents += "é";
  std::string want;
  for (int i = 0; i < 200; ++i) want += "é";
  EXPECT_EQ(rpc::error_excerpt(accents), want + "…");
  EXPECT_EQ(rpc::error_excerpt(std::string(200, 'z')), std::string(200, 'z'));
}

TEST_F(Client, BatchesOfFifty) {
  node.on("getblockhash", [](const Json& p) -> testnode::CallResult { return "h" + std::to_string(p[0].get<int>()); });
  auto c = client(custom());
  std::vector<std::pair<std::string, Json>> items;
  for (int i = 0; i < 120; ++i) items.emplace_back("getblockhash", Json::array({i}));
  auto r = c.call_batch(items);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(*(*r)[i], "h" + std::to_string(i));
  auto reqs = node.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].json.size(), 50u);
  EXPECT_EQ(reqs[1].json.size(), 50u);
  EXPECT_EQ(reqs[2].json.size(), 20u);

  node.clear_requests();
  auto one = c.call_batch({{"getblockhash", Json::array({3})}});
  ASSERT_TRUE(one);
  EXPECT_TRUE(node.requests().at(0).json.is_object()) << "a batch of one is a plain request";
  EXPECT_TRUE(c.call_batch({})->empty());
}

TEST_F(Client, BatchAnswersMatchedById) {
  node.on("getblockhash", [](const Json& p) -> testnode::CallResult {
    if (p[0] == 1) return testnode::NodeError{-8, "out of range"};
    return "h" + std::to_string(p[0].get<int>());
  });
  struct Row {
    testnode::BatchFault fault;
    bool first_missing;
    bool last_missing;
  };
  // An id answered twice matches neither request: the first request must
  // not silently take the last request's answer.
  for (auto [fault, first_missing, last_missing] :
       {Row{testnode::BatchFault::None, false, false}, Row{testnode::BatchFault::Reverse, false, false},
        Row{testnode::BatchFault::DuplicateId, true, true}, Row{testnode::BatchFault::UnknownId, false, true},
        Row{testnode::BatchFault::MissingId, false, true}}) {
    SCOPED_TRACE(static_cast<int>(fault));
    node.set_batch_fault(fault);
    node.clear_requests();
    auto c = client(custom());
    auto r = c.call_batch({{"getblockhash", Json::array({0})}, {"getblockhash", Json::array({1})},
                           {"getblockhash", Json::array({2})}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    if (first_missing) {
      EXPECT_EQ((*r)[0].error(), WalletError::internal("batch answer without a matching id"));
    } else {
      EXPECT_EQ(*(*r)[0], "h0");
    }
    EXPECT_EQ((*r)[1].error(), WalletError::rpc(-8, "out of range"));
    if (last_missing) {
      EXPECT_EQ((*r)[2].error(), WalletError::internal("batch answer without a matching id"));
    } else {
      EXPECT_EQ(*(*r)[2], "h2");
    }
    EXPECT_EQ(node.request_count(), 1u);
  }
}

TEST_F(Client, UnusableBatchAnswerSwitchesToSingleCalls) {
  node.on("getblockhash", [](const Json& p) -> testnode::CallResult { return "h" + std::to_string(p[0].get<int>()); });
  for (auto fault : {testnode::BatchFault::DropLast, testnode::BatchFault::AsObject}) {
    node.set_batch_fault(fault);
    node.clear_requests();
    auto c = client(custom());
    std::vector<std::pair<std::string, Json>> items;
    for (int i = 0; i < 3; ++i) items.emplace_back("getblockhash", Json::array({i}));
    auto r = c.call_batch(items);
    ASSERT_TRUE(r);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*(*r)[i], "h" + std::to_string(i));
    auto reqs = node.requests();
    ASSERT_EQ(reqs.size(), 4u);  // the batch, then three single calls with new ids
    EXPECT_EQ(reqs[1].json["id"], 4);
    EXPECT_TRUE(reqs[3].json.is_object());
    // The client stays on single calls.
    node.clear_requests();
    ASSERT_TRUE(c.call_batch(items));
    EXPECT_EQ(node.request_count(), 3u);
  }
}

TEST_F(Client, BatchTransportFailureFailsTheWholeCall) {
  node.set_http_always(http(503));
  auto cfg = own();
  auto c = client(cfg);
  auto r = c.call_batch({{"getblockhash", Json::array({0})}, {"getblockhash", Json::array({1})}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NodeUnreachable);
}

TEST_F(Client, TwoThreadsShareOneClient) {
  node.set_result("getblockcount", 5);
  auto c = client(own(write_cookie("u:p")));
  auto work = [&] {
    for (int i = 0; i < 40; ++i) {
      if (i % 4 == 0) {
        auto r = c.call_batch({{"getblockcount", Json::array()}, {"getblockcount", Json::array()}});
        EXPECT_TRUE(r && (*r)[0] && (*r)[1]);
      } else {
        EXPECT_TRUE(c.call("getblockcount", Json::array()));
      }
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  std::set<uint64_t> ids;
  size_t count = 0;
  for (const auto& req : node.requests()) {
    EXPECT_EQ(req.headers.at("authorization"), "Basic dTpw");
    auto add = [&](const Json& o) {
      ids.insert(o["id"].get<uint64_t>());
      ++count;
    };
    if (req.json.is_array())
      for (auto& o : req.json) add(o);
    else
      add(req.json);
  }
  EXPECT_EQ(ids.size(), count) << "request ids never repeat";
  EXPECT_EQ(count, 2u * (30 + 10 * 2));
}

}  // namespace
