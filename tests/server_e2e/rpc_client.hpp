// A JSON-RPC client of the exchange server over a raw loopback socket, as an
// exchange's own code would talk to it: one connection per request, the
// bearer token, then everything the server writes until it closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace servertest {

using Json = nlohmann::json;

// What came back: the HTTP status, the body, and the body as JSON (null when
// it is none). `status` 0: no answer at all (refused, closed, timed out).
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  Json json;
};

// A connected socket to 127.0.0.1:port with time-outs on both directions;
// -1 when the connection could not be made.
inline int connect_loopback(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything until the peer closes (or the receive time-out passes).
inline std::string read_to_end(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Splits a raw HTTP answer into status, head and body.
inline Answer parse_answer(const std::string& raw) {
  Answer a;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.rfind("HTTP/1.1 ", 0) != 0) return a;
  a.head = raw.substr(0, end + 4);
  a.body = raw.substr(end + 4);
  a.status = std::atoi(raw.c_str() + 9);
  a.json = Json::parse(a.body, nullptr, false);
  if (a.json.is_discarded()) a.json = nullptr;
  return a;
}

// The raw HTTP text of one POST / with the token and the body.
inline std::string post_text(std::string_view token, std::string_view body) {
  std::string r = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ";
  r += token;
  r += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

class RpcClient {
 public:
  RpcClient() = default;
  RpcClient(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

  // One raw request text, one answer.
  Answer raw(std::string_view request) const {
    const int fd = connect_loopback(port_, timeout_);
    if (fd < 0) return {};
    Answer a;
    if (send_all(fd, request)) a = parse_answer(read_to_end(fd));
    ::close(fd);
    return a;
  }

  // One JSON-RPC request with named parameters; any thread may send one.
  Answer post(std::string_view method, const Json& params = Json::object()) const {
    static std::atomic<uint64_t> next_id{1};
    Json req = {{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", method}, {"params", params}};
    return raw(post_text(token_, req.dump()));
  }

  // The `result` of a request that must succeed, or null (the caller's
  // expectations then fail with the answer in `last`). One thread only.
  Json call(std::string_view method, const Json& params = Json::object()) const {
    last = post(method, params);
    if (last.status != 200 || !last.json.is_object() || !last.json.contains("result")) return nullptr;
    return last.json["result"];
  }

  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  mutable Answer last;

 private:
  uint16_t port_ = 0;
  std::string token_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(120)};
};

}  // namespace servertest
