// The exchange server over a real loopback socket: the refusals and their
// order, the request reader, the response head, the connection limit and
// the slow clients.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "server_http/http_support.hpp"

namespace httptest {
namespace {

const std::string kTok(kToken);
const std::string kCall = R"({"id":1,"method":"final_confirmations"})";
const Json kCallReply = Json::parse(R"({"id":1,"jsonrpc":"2.0","result":21})");

std::string request(std::string_view method, std::string_view path, const std::vector<std::string>& headers,
                    std::string_view body) {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

std::string auth(std::string_view t = kToken) { return "Authorization: Bearer " + std::string(t); }
std::string length(size_t n) { return "Content-Length: " + std::to_string(n); }

// A well-formed request with the right token.
std::string good_request(const std::string& body = kCall) {
  return request("POST", "/", {auth(), length(body.size())}, body);
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

Json error_body(std::string_view text) { return Json{{"error", std::string(text)}}; }

class ServerHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program does: a client gone away is a write error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    tw = offline_wallet();
  }

  void start(server::ConnectionLimits limits = roomy_limits()) {
    srv = std::make_unique<RunningServer>(std::move(*tw->w), test_config(limits));
  }

  Answer ask(std::string_view raw, bool shut_write = false) {
    const Received r = exchange_raw(srv->port(), raw, shut_write);
    EXPECT_TRUE(r.ended);
    Answer reply = parse_answer(r.bytes);
    EXPECT_TRUE(reply.whole) << r.bytes;
    return reply;
  }

  // Asks until the answer is not "busy" (connection threads that are
  // ending still hold their slots for a moment).
  Answer ask_when_free(std::string_view raw) {
    Answer r;
    for (int i = 0; i < 250; ++i) {
      r = parse_answer(exchange_raw(srv->port(), raw).bytes);
      if (r.status != 503) break;
      std::this_thread::sleep_for(20ms);
    }
    return r;
  }

  // Opens 16 silent connections and a 17th: true when the 17th was refused
  // as busy and none of the 16 was, i.e. every slot was free.
  bool all_slots_free() {
    std::vector<Fd> held;
    for (uint32_t i = 0; i < server::kMaxConnections; ++i) held.push_back(connect_loopback(srv->port()));
    Fd extra = connect_loopback(srv->port());
    const Answer r = parse_answer(read_until_close(extra.get(), 2s).bytes);
    if (r.status != 503) return false;
    // Connections are taken in order, so each of the 16 got its answer, if
    // any, before the 17th got its.
    for (const auto& h : held) {
      pollfd p{h.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) return false;
    }
    return true;
  }

  std::unique_ptr<testsupport::TempWallet> tw;
  std::unique_ptr<RunningServer> srv;
};

struct Case {
  const char* name;
  std::string raw;
  int status;
  Json body;                 // the exact body, or for a parse error:
  bool parse_error = false;  // -32700 with id null
  bool shut_write = false;   // the client closes its sending side after the request
};

TEST_F(ServerHttp, AnswersEachRequestWithItsStatusAndBody) {
  start();
  std::string wrong = kTok;
  wrong.back() = wrong.back() == 'f' ? 'e' : 'f';
  const std::string one_mib = kCall + std::string(server::kMaxContentLength - kCall.size(), ' ');
  const Json unauthorized = error_body("missing or wrong bearer token");
  const Json no_method =
      Json::parse(R"({"error":{"code":-32600,"message":"invalid request: no method"},"id":null,"jsonrpc":"2.0"})");

  const std::vector<Case> cases = {
      // The bearer token.
      {"no authorization", request("POST", "/", {length(kCall.size())}, kCall), 401, unauthorized},
      {"lower-case scheme", request("POST", "/", {"Authorization: bearer " + kTok, length(kCall.size())}, kCall), 401,
       unauthorized},
      {"one wrong byte", request("POST", "/", {auth(wrong), length(kCall.size())}, kCall), 401, unauthorized},
      {"shorter token", request("POST", "/", {auth(kTok.substr(0, 31)), length(kCall.size())}, kCall), 401,
       unauthorized},
      {"longer token", request("POST", "/", {auth(kTok + "0"), length(kCall.size())}, kCall), 401, unauthorized},
      {"scheme only", request("POST", "/", {"Authorization: Bearer", length(kCall.size())}, kCall), 401, unauthorized},
      {"token followed by spaces", request("POST", "/", {auth(kTok + "   "), length(kCall.size())}, kCall), 200,
       kCallReply},
      {"a later authorization replaces an earlier one",
       request("POST", "/", {auth(), auth(wrong), length(kCall.size())}, kCall), 401, unauthorized},
      // The order of the checks: token, method, path, length, size.
      {"wrong token on GET", request("GET", "/", {auth(wrong)}, ""), 401, unauthorized},
      {"GET", request("GET", "/", {auth()}, ""), 405, error_body("POST a JSON-RPC request")},
      {"lower-case post", request("post", "/", {auth(), length(kCall.size())}, kCall), 405,
       error_body("POST a JSON-RPC request")},
      {"GET to another path", request("GET", "/rpc", {auth()}, ""), 405, error_body("POST a JSON-RPC request")},
      {"path /rpc", request("POST", "/rpc", {auth(), length(kCall.size())}, kCall), 404, error_body("POST to /")},
      {"path with a query", request("POST", "/?a=1", {auth(), length(kCall.size())}, kCall), 404,
       error_body("POST to /")},
      {"no Content-Length", request("POST", "/", {auth()}, ""), 400, error_body("Content-Length required")},
      {"Content-Length abc", request("POST", "/", {auth(), "Content-Length: abc"}, ""), 400,
       error_body("Content-Length required")},
      {"Content-Length -1", request("POST", "/", {auth(), "Content-Length: -1"}, ""), 400,
       error_body("Content-Length required")},
      {"the last Content-Length decides",
       request("POST", "/", {auth(), length(kCall.size()), "Content-Length: x"}, kCall), 400,
       error_body("Content-Length required")},
      {"no Content-Length before a missing path", request("POST", "/x", {auth()}, ""), 404, error_body("POST to /")},
      {"Content-Length 1048577", request("POST", "/", {auth(), length(server::kMaxContentLength + 1)}, ""), 413,
       error_body("body too large")},
      {"Content-Length 1048577 with its body sent",
       request("POST", "/", {auth(), length(server::kMaxContentLength + 1)},
               std::string(server::kMaxContentLength + 1, ' ')),
       413, error_body("body too large")},
      {"Content-Length 1048576", request("POST", "/", {auth(), length(one_mib.size())}, one_mib), 200, kCallReply},
      // The reader.
      {"header names in any case",
       request("POST", "/", {"AUTHORIZATION: Bearer " + kTok, "content-LENGTH: " + std::to_string(kCall.size())},
               kCall),
       200, kCallReply},
      {"space around names and values",
       request("POST", "/",
               {"  authorization  :   Bearer " + kTok + "  ", "Content-Length:" + std::to_string(kCall.size())}, kCall),
       200, kCallReply},
      {"bare line feeds",
       "POST / HTTP/1.1\nAuthorization: Bearer " + kTok + "\n" + length(kCall.size()) + "\n\n" + kCall, 200,
       kCallReply},
      {"lines without a colon are ignored", request("POST", "/", {"junk", auth(), length(kCall.size())}, kCall), 200,
       kCallReply},
      {"no HTTP version", "POST /\r\n" + auth() + "\r\n" + length(kCall.size()) + "\r\n\r\n" + kCall, 200, kCallReply},
      {"two requests in one connection", good_request() + good_request(), 200, kCallReply},
      {"nothing sent, sending side closed", "", 401, unauthorized, false, true},
      // The body.
      {"empty body", good_request(""), 200, Json(), true},
      {"not JSON", good_request("not json"), 200, Json(), true},
      {"trailing bytes after the value", good_request(kCall + " x"), 200, Json(), true},
      {"129 levels deep", good_request(nested_arrays(129)), 200, Json(), true},
      {"128 levels deep", good_request(nested_arrays(128)), 200, no_method},
      {"a batch", good_request("[" + kCall + "," + kCall + "]"), 200, no_method},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer r = ask(c.raw, c.shut_write);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.head.find("WWW-Authenticate: Bearer\r\n") != std::string::npos, c.status == 401) << r.head;
    if (c.parse_error) {
      EXPECT_EQ(r.json["error"]["code"], -32700) << r.body;
      EXPECT_TRUE(r.json["id"].is_null());
      EXPECT_TRUE(r.json["error"]["message"].get<std::string>().starts_with("parse error: ")) << r.body;
      EXPECT_FALSE(r.json["error"].contains("data"));
    } else {
      EXPECT_EQ(r.json, c.body);
    }
  }
}

TEST_F(ServerHttp, WritesTheExactHeadAndACompactSortedBody) {
  start();
  const std::string denied = R"({"error":"missing or wrong bearer token"})";
  EXPECT_EQ(exchange_raw(srv->port(), "", /*shut_write=*/true).bytes,
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(denied.size()) + "\r\nWWW-Authenticate: Bearer\r\nConnection: close\r\n\r\n" + denied);
  const std::string result = R"({"id":{"a":[1,2],"b":null},"jsonrpc":"2.0","result":21})";
  const std::string call = R"({"method":"final_confirmations","id":{"b":null,"a":[1, 2]}})";
  EXPECT_EQ(exchange_raw(srv->port(), good_request(call)).bytes,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(result.size()) +
                "\r\nConnection: close\r\n\r\n" + result);
}

TEST_F(ServerHttp, ClosesWithoutAnAnswer) {
  start();
  struct Silent {
    const char* name;
    std::string raw;
    bool shut_write;
  };
  const std::vector<Silent> cases = {
      {"request line not UTF-8",
       "POST /\xff HTTP/1.1\r\n" + auth() + "\r\n" + length(kCall.size()) + "\r\n\r\n" + kCall, false},
      {"header not UTF-8", request("POST", "/", {auth(), "X-Note: caf\xe9", length(kCall.size())}, kCall), false},
      {"header not UTF-8 after the last one used",
       request("POST", "/", {auth(), length(kCall.size()), "X: \xc3"}, kCall), false},
      {"short body, then the sending side closed", request("POST", "/", {auth(), length(10)}, "abc"), true},
      {"headers never ended, then the sending side closed", "POST / HTTP/1.1\r\n" + auth() + "\r\n" + length(3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Received r = exchange_raw(srv->port(), c.raw, c.shut_write);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.bytes, "");
  }
}

TEST_F(ServerHttp, ClosesAShortBodyOnceTheReadTimesOut) {
  auto limits = roomy_limits();
  limits.read_timeout = 300ms;
  start(limits);
  // The client keeps its side open and sends nothing more.
  const Received r = exchange_raw(srv->port(), request("POST", "/", {auth(), length(10)}, "abc"));
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.bytes, "");
}

// A client that sends one byte at a time, each well within the read
// time-out, until the server closes or it runs out of bytes; whether the
// server closed first, and what it sent.
Received dribble(uint16_t port, const std::string& prefix, const std::string& slow) {
  Fd c = connect_loopback(port);
  EXPECT_TRUE(c.valid());
  send_all(c.get(), prefix);
  Received r;
  for (char ch : slow) {
    pollfd p{c.get(), POLLIN, 0};
    if (::poll(&p, 1, 40) > 0 || !send_all(c.get(), std::string_view(&ch, 1))) {
      r = read_until_close(c.get(), 2s);
      return r;
    }
  }
  return r;  // never cut off
}

TEST_F(ServerHttp, CutsOffSlowClientsAtTheirDeadlineWhileServingOthers) {
  auto limits = roomy_limits();
  limits.read_timeout = 3s;
  limits.header_deadline = 300ms;
  limits.body_deadline = 600ms;
  start(limits);
  // About 6 s of bytes, far past both deadlines, never a pause near the
  // read time-out.
  const std::string slow(150, 'a');
  std::thread head_client([&] {
    const Received r = dribble(srv->port(), "POST / HTTP/1.1\r\nX-Slow: ", slow);
    EXPECT_TRUE(r.ended) << "the headers were never cut off";
    EXPECT_EQ(r.bytes, "");
  });
  std::thread body_client([&] {
    const Received r = dribble(srv->port(), request("POST", "/", {auth(), length(slow.size())}, ""), slow);
    EXPECT_TRUE(r.ended) << "the body was never cut off";
    EXPECT_EQ(r.bytes, "");
  });
  // Meanwhile others are served.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(good_request()).json, kCallReply);
  head_client.join();
  body_client.join();
}

TEST_F(ServerHttp, RefusesASeventeenthConnectionAsBusyAndServesAgainAfterOneCloses) {
  start();
  std::vector<Fd> held;
  for (uint32_t i = 0; i < server::kMaxConnections; ++i) held.push_back(connect_loopback(srv->port()));
  {
    const Received r = exchange_raw(srv->port(), good_request());
    const std::string busy = R"({"error":"busy"})";
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.bytes, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(busy.size()) + "\r\nConnection: close\r\n\r\n" + busy);
  }
  // One of the sixteen finishes its request.
  send_all(held[3].get(), good_request());
  EXPECT_EQ(parse_answer(read_until_close(held[3].get()).bytes).json, kCallReply);
  held[3].reset();
  // Its thread ends just after its answer; then a new client is served.
  const Answer r = ask_when_free(good_request());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, kCallReply);
}

TEST_F(ServerHttp, SurvivesHundredsOfClientsThatLeaveBeforeTheirAnswer) {
  start();
  for (int i = 0; i < 300; ++i) {
    Fd c = connect_loopback(srv->port());
    ASSERT_TRUE(c.valid());
    send_all(c.get(), good_request());
    // Reset rather than close: the answer then meets a dead socket.
    const linger abort_close{1, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  }
  // Once this is answered, all 300 were taken.
  EXPECT_EQ(ask_when_free(good_request()).json, kCallReply);
  // Every connection thread ends and gives its slot back.
  bool free = false;
  for (int i = 0; i < 100 && !free; ++i) {
    free = all_slots_free();
    if (!free) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(free);
  // (The probe's own connections end as it lets them go.)
  EXPECT_EQ(ask_when_free(good_request()).json, kCallReply);
  EXPECT_TRUE(srv->stop());
}

TEST_F(ServerHttp, KeepsAcceptingOnceDescriptorsAreFreeAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build's UBSan checks the dynamic type behind a virtual
  // call by first testing that its memory can be read, through a pipe it
  // opens; with every descriptor taken it cannot, and it reports each such
  // call in the server's threads as a fault.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
  start();
  // The clients' sockets are made while descriptors remain.
  std::vector<Fd> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<Fd> fillers;  // every free descriptor below the limit
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.emplace_back(fd);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const auto& c : clients) ASSERT_EQ(::connect(c.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  // The server cannot take them while no descriptor is free.
  std::this_thread::sleep_for(300ms);
  for (const auto& c : clients) {
    pollfd p{c.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
  }

  fillers.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  for (const auto& c : clients) {
    send_all(c.get(), good_request());
    EXPECT_EQ(parse_answer(read_until_close(c.get()).bytes).json, kCallReply);
  }
  EXPECT_TRUE(srv->stop());
}

TEST_F(ServerHttp, EndsWhenTheStopFlagIsSet) {
  start();
  EXPECT_EQ(ask(good_request()).json, kCallReply);
  EXPECT_TRUE(srv->stop());
  // The listener is closed.
  EXPECT_FALSE(connect_loopback(srv->port()).valid());
}

TEST(ServerAccept, AListenerThatCannotAcceptEndsServeWithIoAndSetsTheStopFlag) {
  auto tw = offline_wallet();
  server::Listener broken;
  // A socket that was never put into the listening state.
  broken.fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto stop = std::make_shared<chainsync::StopSignal>();
  const auto r = server::serve(std::move(broken), std::move(*tw->w), test_config(), stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, util::ErrorKind::Io);
  EXPECT_TRUE(stop->is_set());
}

TEST(ServerResponse, WritesWithoutASignalToAClientThatLeft) {
  // With the default disposition a signal would end the child.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::_Exit(3);
        ::close(sv[1]);
        const auto r = server::write_response(sv[0], 200, Json{{"a", 1}});
        std::_Exit(r ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ServerResponse, ReplacesTextThatIsNotUtf8InsteadOfEmptyingTheBody) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  ASSERT_TRUE(server::write_response(a.get(), 200, Json{{"error", "caf\xe9"}}));
  a.reset();
  const std::string bytes = read_until_close(b.get()).bytes;
  EXPECT_TRUE(bytes.ends_with("\r\n\r\n{\"error\":\"caf\xef\xbf\xbd\"}")) << bytes;
}

TEST(ServerResponse, StatusTexts) {
  const std::vector<std::pair<uint16_t, std::string_view>> cases = {
      {200, "OK"},          {400, "Bad Request"}, {401, "Unauthorized"},         {404, "Not Found"},
      {405, "Method Not Allowed"}, {413, "Payload Too Large"}, {503, "Service Unavailable"}, {500, "Error"},
      {201, "Error"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(server::status_text(code), text) << code;
}

}  // namespace
}  // namespace httptest
