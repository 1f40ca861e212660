// A hostile node on this machine: answers that are built to cost memory,
// never end, lead elsewhere or flood the messages. Every one ends in a
// clear error, and the process survives it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "util/text.hpp"

using namespace rpctest;
using util::ErrorKind;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A loopback HTTP server whose every connection is handed, after its
// request was read, to a script that writes whatever it likes. Scripts that
// stall wait on `stopping`.
class RawServer {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit RawServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~RawServer() {
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t connections() const { return connections_.load(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        if (read_request(fd)) script_(fd, stopping_);
        ::shutdown(fd, SHUT_WR);
      });
    }
  }

  // The head and the body of one request (Content-Length).
  bool read_request(int fd) {
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || req.size() < need) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      req.append(buf, static_cast<size_t>(n));
      const size_t head = req.find("\r\n\r\n");
      if (need == std::string::npos && head != std::string::npos) {
        size_t body = 0;
        const std::string lower = util::ascii_lower(req.substr(0, head));
        if (auto at = lower.find("content-length:"); at != std::string::npos)
          body = std::stoul(lower.substr(at + 15));
        need = head + 4 + body;
      }
    }
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(req));
    return true;
  }

  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
};

void wait_for_stop(const std::atomic<bool>& stopping) {
  while (!stopping) std::this_thread::sleep_for(10ms);
}

// A 200 answer of `body` with its length.
RawServer::Script answer(std::string body) {
  return [body = std::move(body)](int fd, const std::atomic<bool>&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
}

// {"id":1,"result":[item,item,...]} with `count` items, written piece by
// piece: the server never holds the whole answer.
RawServer::Script streamed_array(std::string item, size_t count) {
  return [item = std::move(item), count](int fd, const std::atomic<bool>& stopping) {
    const std::string head = R"({"id":1,"result":[)", tail = "]}";
    const size_t length = head.size() + count * (item.size() + 1) - 1 + tail.size();
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + head)) return;
    const size_t per_chunk = std::max<size_t>(1, (size_t{1} << 16) / (item.size() + 1));
    std::string chunk;
    for (size_t i = 0; i < per_chunk; ++i) chunk += item + ",";
    size_t left = count - 1;  // items followed by a comma
    while (left > 0 && !stopping) {
      const size_t n = std::min(left, per_chunk);
      if (!send_all(fd, std::string_view(chunk).substr(0, n * (item.size() + 1)))) return;
      left -= n;
    }
    send_all(fd, item + tail);
  };
}

records::RpcConfig own_node(const std::string& url, uint64_t timeout_secs = 5) {
  records::RpcConfig c;
  c.url = url;
  c.timeout_secs = timeout_secs;
  c.mode = records::NodeMode::OwnNode;
  return c;
}

rpc::NodeClient make_client(records::RpcConfig c, rpc::ClientTuning t = {}) {
  auto r = rpc::NodeClient::create(std::move(c), std::move(t));
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// The address space of this process, in bytes.
uint64_t address_space() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Runs `body` in a child process whose address space is limited to what
// `limit` gives (from the size it starts with). The child's exit code, or
// the negated signal that ended it.
int in_limited_child(const std::function<uint64_t(uint64_t)>& limit, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlim_t l = limit(address_space());
    const rlimit r{l, l};
    if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(90);
    int code = 3;  // an exception escaped the call
    try {
      code = body();
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The child's verdict on one call: 0 for a NodeUnreachable naming `want`.
int judge(const util::Result<std::vector<std::string>>& r, std::string_view want) {
  if (r) {
    std::fprintf(stderr, "the call succeeded with %zu entries\n", r->size());
    return 1;
  }
  std::fprintf(stderr, "%s\n", r.error().message().substr(0, 300).c_str());
  return r.error().kind == ErrorKind::NodeUnreachable && r.error().text.find(want) != std::string::npos ? 0 : 2;
}

constexpr uint64_t kTwoGiB = uint64_t{2} << 30;
constexpr size_t kUnderTheCap = size_t{120} << 20;

TEST(HostileNode, AnswersThatAmplifyInMemoryAreRefusedWithinTwoGiB) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit and a sanitiser do not mix";
  // Each answer stays under the byte cap but would take several gigabytes
  // parsed: one-letter strings, empty arrays, empty objects, one-member
  // objects.
  const std::vector<std::string> items = {R"("a")", "[]", "{}", R"({"":0})"};
  for (const auto& item : items) {
    SCOPED_TRACE(item);
    RawServer node(streamed_array(item, kUnderTheCap / (item.size() + 1)));
    const int code = in_limited_child([](uint64_t) { return kTwoGiB; }, [&] {
      auto c = make_client(own_node(node.url(), 60));
      return judge(c.get_raw_mempool(), "the answer would take more than 256 MiB of memory");
    });
    EXPECT_EQ(code, 0);
  }
}

TEST(HostileNode, RunningOutOfMemoryOnAnAnswerIsAnError) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit and a sanitiser do not mix";
  // A long hex string is cheap to parse, but this process is left only 96
  // MiB beyond what it holds: the answer cannot even be received whole.
  RawServer node(streamed_array("\"" + std::string(1 << 20, 'a') + "\"", 100));
  const int code = in_limited_child([](uint64_t now) { return now + (uint64_t{96} << 20); }, [&] {
    auto c = make_client(own_node(node.url(), 60));
    return judge(c.get_raw_mempool(), "memory");
  });
  EXPECT_EQ(code, 0);
}

TEST(HostileNode, EveryHostileAnswerEndsInAClearError) {
  const std::string big_number(1 << 20, '7');
  const std::string big_message = std::string(1 << 20, 'm') + "\x1b]0;owned\x07";
  struct Row {
    const char* name;
    RawServer::Script script;
    std::string want;  // in the error's text
  };
  const std::vector<Row> rows = {
      {"stalled body",
       [](int fd, const std::atomic<bool>& stopping) {
         send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"id\":1,");
         wait_for_stop(stopping);
       },
       "timed out"},
      {"endless header lines",
       [](int fd, const std::atomic<bool>& stopping) {
         send_all(fd, "HTTP/1.1 200 OK\r\n");
         const std::string line = "X-Filler: " + std::string(100, 'f') + "\r\n";
         while (!stopping && send_all(fd, line)) {
         }
       },
       ""},
      {"one endless header line",
       [](int fd, const std::atomic<bool>& stopping) {
         send_all(fd, "HTTP/1.1 200 OK\r\nX-Filler: ");
         const std::string filler(4096, 'f');
         while (!stopping && send_all(fd, filler)) {
         }
       },
       ""},
      {"redirect",
       [](int fd, const std::atomic<bool>&) {
         send_all(fd, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n");
       },
       "HTTP 302 redirect not followed"},
      {"deep nesting", answer(std::string(100000, '[') + std::string(100000, ']')),
       "bad JSON from the node: nesting deeper than 127 levels"},
      {"megabyte number", answer(R"({"id":1,"result":)" + big_number + "}"), "bad JSON from the node: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawServer node(row.script);
    auto c = make_client(own_node(node.url(), 2));
    auto r = c.call("getrawmempool", Json::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NodeUnreachable);
    EXPECT_NE(r.error().text.find(row.want), std::string::npos) << r.error().text;
    // Bounded, and nothing that steers a terminal.
    EXPECT_LT(r.error().message().size(), 1000u) << r.error().message().substr(0, 300);
    EXPECT_EQ(r.error().message(), util::sanitize_display(r.error().message()));
  }

  // The node's own error message: cleaned and cut, whatever its length.
  RawServer node(answer(Json{{"id", 1}, {"error", {{"code", -26}, {"message", big_message}}}}.dump()));
  auto r = make_client(own_node(node.url())).call("sendrawtransaction", Json::array({"00"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), util::WalletError::rpc(-26, std::string(200, 'm') + "\u2026"));
}

// Sets the proxy variables of the environment for one scope.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, proxy.c_str(), 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(HostileNode, TheOwnNodeAndItsCookieNeverGoThroughAProxy) {
  testnode::TestNode node;
  node.set_result("getblockcount", 5);
  node.start();
  // The "proxy" would answer as the node; it must see nothing.
  RawServer proxy(answer(R"({"id":1,"result":666})"));
  ProxyEnvironment env(proxy.url());

  testsupport::TempDir dir;
  const auto cookie = dir.path() / ".cookie";
  std::ofstream(cookie) << "__cookie__:secretpassword\n";
  auto own = own_node(node.url());
  own.cookie_path = cookie.string();
  auto with_localhost = own_node("http://localhost:" + std::to_string(node.port()));
  with_localhost.mode = records::NodeMode::Custom;

  for (const auto& cfg : {own, with_localhost}) {
    SCOPED_TRACE(cfg.url);
    auto r = make_client(cfg).call("getblockcount", Json::array());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 5);
  }
  EXPECT_EQ(proxy.connections(), 0u);
  ASSERT_EQ(node.requests().size(), 2u);
  EXPECT_TRUE(node.requests()[0].headers.contains("authorization"));
  node.stop();
}

}  // namespace
