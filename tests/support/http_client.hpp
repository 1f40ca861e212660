// A client of the exchange server over a raw loopback socket, for the tests
// and the benchmarks: the socket calls, a strict reading of one answer, and
// a JSON-RPC client that talks as an exchange's own code would (one
// connection per request, the bearer token, then everything the server
// writes until it closes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "exchange/server/server.hpp"

namespace httpclient {

using Json = nlohmann::json;
using server::Fd;

// A socket connected to 127.0.0.1:port with time-outs on both directions;
// invalid when the connection could not be made.
inline Fd connect_loopback(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fd.reset();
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

// What the server sent until it closed (or until the limit passed), and
// whether the connection ended.
struct Received {
  std::string bytes;
  bool ended = false;
};

inline Received read_until_close(int fd, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  Received r;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.ended = true;
      return r;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
}

// One connection: sends `request` (then closes the sending side when asked)
// and reads until the server closes or `limit` passes. Nothing when no
// connection was made.
inline std::optional<Received> exchange(uint16_t port, std::string_view request, std::chrono::milliseconds limit,
                                        bool shut_write = false) {
  Fd c = connect_loopback(port, limit);
  if (!c.valid()) return std::nullopt;
  send_all(c.get(), request);
  if (shut_write) ::shutdown(c.get(), SHUT_WR);
  return read_until_close(c.get(), limit);
}

// One answer. `status` 0: no answer at all (refused, closed, timed out).
// `json` is the body only when the answer is whole: a head, then exactly
// Content-Length bytes of JSON and nothing after them; null otherwise.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  Json json;
  bool whole = false;
};

inline Answer parse_answer(const std::string& raw) {
  Answer a;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || !raw.starts_with("HTTP/1.1 ") || raw.size() < 12) return a;
  a.head = raw.substr(0, end + 4);
  a.body = raw.substr(end + 4);
  std::from_chars(raw.data() + 9, raw.data() + 12, a.status);
  const size_t cl = a.head.find("Content-Length: ");
  if (cl == std::string::npos) return a;
  size_t len = 0;
  const char* digits = a.head.data() + cl + 16;
  if (std::from_chars(digits, a.head.data() + a.head.size(), len).ec != std::errc{} || a.body.size() != len) return a;
  a.json = Json::parse(a.body, nullptr, false);
  a.whole = !a.json.is_discarded();
  if (!a.whole) a.json = nullptr;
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
    const auto r = exchange(port_, request, timeout_);
    return r ? parse_answer(r->bytes) : Answer{};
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

  // How long one request may take, from the connection to the close.
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  mutable Answer last;

 private:
  uint16_t port_ = 0;
  std::string token_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(300)};
};

}  // namespace httpclient
