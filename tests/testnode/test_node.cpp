/*
 * Runs a loopback HTTP/1.1 server whose answers tests script, and records each request it fully
 * reads. `start` binds an ephemeral port and spawns the accept thread, and `accept_loop` gives
 * each connection its own thread running `serve_connection`. That thread parses requests, logs
 * them under `mu_` and hands them to `answer_get` or `answer_post`, which uses `answer_one` per
 * JSON-RPC call. Scripted state is copied under `mu_` and used outside it, so handlers, backends
 * and delays never hold the lock. `conn_mu_` separately guards the connection lists that `stop`
 * tears down.
 */
#include "testnode/test_node.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "util/text.hpp"

namespace testnode {

namespace {

// The text `Json::dump` gives, written without its byte-by-byte escaping of
// long plain strings (raw blocks are megabytes of hex).
void write_string(const std::string& s, std::string& out) {
  // Only when `util::printable_prefix`, given quote and backslash, spans the whole string is it
  // copied between quotes unchanged; otherwise `Json::dump` does the escaping.
  const bool plain = util::printable_prefix(s, "\"\\") == s.size();
  if (plain) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += Json(s).dump();
  }
}

// Recurses through arrays and objects so every string, keys included, goes through `write_string`;
// numbers, booleans and null fall to `Json::dump`. Keys come out in the order the map-based `Json`
// iterates them, which is sorted.
void write_json(const Json& j, std::string& out) {
  bool first = true;
  switch (j.type()) {
    case Json::value_t::array:
      out += '[';
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        write_json(e, out);
      }
      out += ']';
      break;
    case Json::value_t::object:
      out += '{';
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string(it.key(), out);
        out += ':';
        write_json(it.value(), out);
      }
      out += '}';
      break;
    case Json::value_t::string:
      write_string(j.get_ref<const std::string&>(), out);
      break;
    default:
      out += j.dump();
  }
}

std::string dump(const Json& j) {
  std::string out;
  write_json(j, out);
  return out;
}

}  // namespace

namespace {

// Any status not listed, such as 418, still gets a well-formed status line with the phrase
// "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string render(const HttpAnswer& a, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  bool has_type = false;
  for (auto& [k, v] : a.headers) {
    if (lower(k) == "content-type") has_type = true;
    out += k + ": " + v + "\r\n";
  }
  if (!has_type) out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  out += "\r\n" + a.body;
  return out;
}

// Loops because `send` may write only part of the data. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of SIGPIPE; zero or negative counts end with false.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Keeps both `error` and `result`, result null, mirroring the success shape in `answer_one`, where
// error is null.
Json error_object(const Json& id, int64_t code, const std::string& message) {
  return Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}, {"result", nullptr}};
}

}  // namespace

TestNode::TestNode() = default;
TestNode::~TestNode() { stop(); }

// A second call is a no-op. Port 0 lets the kernel pick a free port, read back through
// `getsockname`; `running_` is set before the thread starts so `accept_loop` does not exit at
// once. On bind or listen failure the socket is closed and `listen_fd_` reset.
void TestNode::start() {
  if (running_) return;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  running_ = true;
  acceptor_ = std::thread([this] { accept_loop(); });
}

void TestNode::stop() {
  // `exchange` lets only the first of repeated calls, the destructor's included, tear down.
  // Shutting the listener first wakes a pending `poll`, and the acceptor is joined before `close`
  // so it never uses a closed descriptor.
  if (!running_.exchange(false)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  // Connection sockets are shut down to wake threads blocked in `recv`; the threads are moved out
  // under `conn_mu_` but joined outside it, since each `serve_connection` takes `conn_mu_` on exit
  // and joining under the lock would deadlock.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(conn_mu_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(conn_threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::lock_guard lock(conn_mu_);
  conn_fds_.clear();
}

std::string TestNode::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestNode::set_backend(std::shared_ptr<Backend> backend) {
  std::lock_guard lock(mu_);
  backend_ = std::move(backend);
}
void TestNode::on(const std::string& method, Handler handler) {
  std::lock_guard lock(mu_);
  scripts_[method] = std::move(handler);
}
void TestNode::set_result(const std::string& method, Json result) {
  on(method, [result = std::move(result)](const Json&) -> CallResult { return result; });
}
void TestNode::set_error(const std::string& method, int64_t code, std::string message) {
  on(method, [code, message = std::move(message)](const Json&) -> CallResult { return NodeError{code, message}; });
}
void TestNode::clear_scripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}
void TestNode::push_http(HttpAnswer answer) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(answer));
}
void TestNode::set_http_always(std::optional<HttpAnswer> answer) {
  std::lock_guard lock(mu_);
  always_ = std::move(answer);
}
void TestNode::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}
void TestNode::set_batch_fault(BatchFault fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
}
void TestNode::set_health_http(std::optional<HttpAnswer> answer) {
  std::lock_guard lock(mu_);
  health_http_ = std::move(answer);
}
void TestNode::set_health(std::optional<Json> body) {
  std::lock_guard lock(mu_);
  health_ = std::move(body);
}
void TestNode::serve_get(const std::string& target, HttpAnswer answer) {
  std::lock_guard lock(mu_);
  gets_[target] = std::move(answer);
}
std::vector<Request> TestNode::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
// Works on the copy from `requests()`, so `mu_` is not held while flattening. A batch of three
// calls yields three entries; a non-JSON body yields one null entry.
std::vector<Json> TestNode::calls() const {
  std::vector<Json> out;
  for (const auto& r : requests()) {
    if (r.json.is_array())
      for (const auto& e : r.json) out.push_back(e);
    else
      out.push_back(r.json);
  }
  return out;
}
std::vector<Json> TestNode::params_of(std::string_view method) const {
  std::vector<Json> out;
  for (const auto& e : calls())
    if (e.is_object() && e.value("method", "") == method) out.push_back(e.value("params", Json()));
  return out;
}
size_t TestNode::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}
void TestNode::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void TestNode::accept_loop() {
  while (running_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long `stop` waits for the loop to see `running_` false;
    // timeouts and failed accepts just re-check the flag.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A connection accepted after `stop` began is closed unserved, since `stop` may already have
    // swapped out the thread list.
    if (!running_) {
      ::close(fd);
      break;
    }
    ++connections_;
    std::lock_guard lock(conn_mu_);
    conn_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

void TestNode::serve_connection(int fd) {
  // `buf` outlives each request: bytes read past one body stay for the next, so pipelined requests
  // on a keep-alive connection are parsed in order.
  std::string buf;
  char chunk[65536];
  auto read_more = [&]() -> bool {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  while (running_) {
    size_t head_end;
    // A peer that closes or fails before the blank line ending the head loses the connection
    // without an answer.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_more()) goto done;
    {
      Request req;
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // For "POST / HTTP/1.1", sp1 is 4 and sp2 is 6, giving verb "POST" and target "/".
      size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
      req.verb = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          // Lowercased names make the lookups below case-insensitive; a repeated header keeps its
          // last value, and lines without a colon are ignored.
          req.headers[lower(line.substr(0, colon))] = v;
        }
        pos = e + 2;
      }
      size_t length = 0;
      // No Content-Length means an empty body, as for most GETs.
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
      while (buf.size() < length)
        if (!read_more()) goto done;
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      // Parsing without exceptions turns an empty or non-JSON body into a discarded value, stored
      // as null so `answer_post` answers a parse error.
      req.json = Json::parse(req.body, nullptr, false);
      if (req.json.is_discarded()) req.json = nullptr;
      // `operator[]` inserts an empty "connection" entry when absent, which keeps the connection
      // alive; the recorded request then carries that entry.
      bool close = lower(req.headers["connection"]) == "close";
      {
        std::lock_guard lock(mu_);
        // Recorded before answering, so a request answered by dropping the connection is still
        // visible to the test.
        requests_.push_back(req);
      }
      std::string out = req.verb == "GET" ? answer_get(req, close) : answer_post(req, close);
      // An empty answer means a raw answer asked to drop the connection; a failed send or a close
      // request also ends the loop.
      if (out.empty() || !send_all(fd, out) || close) goto done;
    }
  }
done:
  {
    std::lock_guard lock(conn_mu_);
    // Removing the fd before closing it keeps `stop` from shutting down a descriptor number the
    // system may already have reused.
    std::erase(conn_fds_, fd);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

std::string TestNode::answer_get(const Request& req, bool& close) {
  std::optional<HttpAnswer> raw;
  std::optional<Json> body;
  std::shared_ptr<Backend> backend;
  {
    std::lock_guard lock(mu_);
    // A `serve_get` entry wins for its exact target, even "/health"; the rest is copied so
    // sleeping and the backend call run without `mu_` held.
    if (auto it = gets_.find(req.target); it != gets_.end()) return render(it->second, close);
    raw = health_http_;
    body = health_;
    backend = backend_;
  }
  if (req.target != "/health") return render(HttpAnswer{404, "not found", {}, {}, false}, close);
  if (raw) {
    if (raw->delay.count() > 0) std::this_thread::sleep_for(raw->delay);
    // Answering nothing makes `serve_connection` drop the connection.
    if (raw->close) return {};
    return render(*raw, close);
  }
  // The backend is asked only when no body is scripted; a backend returning none also gives 404.
  if (!body && backend) body = backend->health();
  if (!body) return render(HttpAnswer{404, "not found", {}, {}, false}, close);
  return render(HttpAnswer{200, body->dump(), {}, {}, false}, close);
}

Json TestNode::answer_one(const Json& request) {
  // The id is echoed even for an invalid call, and is null when the element is no object, e.g. a
  // bare number in a batch.
  Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string())
    return error_object(id, -32600, "Invalid Request");
  const std::string method = request["method"].get<std::string>();
  // Missing params become an empty array, so handlers always get a value.
  const Json params = request.value("params", Json::array());
  Handler handler;
  std::shared_ptr<Backend> backend;
  {
    std::lock_guard lock(mu_);
    // The handler is copied and run after the lock is released, so it may call the node's setters
    // without deadlocking on the non-recursive `mu_`.
    if (auto it = scripts_.find(method); it != scripts_.end()) handler = it->second;
    backend = backend_;
  }
  std::optional<CallResult> r;
  if (handler) r = handler(params);
  else if (backend) r = backend->call(method, params);
  if (!r) return error_object(id, -32601, "Method not found");
  if (auto* e = std::get_if<NodeError>(&*r)) return error_object(id, e->code, e->message);
  return Json{{"error", nullptr}, {"id", id}, {"jsonrpc", "2.0"}, {"result", std::get<Json>(*r)}};
}

std::string TestNode::answer_post(const Request& req, bool& close) {
  std::optional<HttpAnswer> raw;
  std::chrono::milliseconds delay;
  BatchFault fault;
  {
    std::lock_guard lock(mu_);
    // A queued answer is used once and removed; the sticky one is copied and stays. Either
    // replaces the whole reply, so `delay_` and the batch fault skip it.
    if (!queued_.empty()) {
      raw = std::move(queued_.front());
      queued_.pop_front();
    } else if (always_) {
      raw = always_;
    }
    delay = delay_;
    fault = fault_;
  }
  if (raw) {
    if (raw->delay.count() > 0) std::this_thread::sleep_for(raw->delay);
    if (raw->close) return {};
    return render(*raw, close);
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  // A body that was not JSON, or the literal null, gets error -32700 with a null id, still under
  // status 200.
  if (req.json.is_null()) return render(HttpAnswer{200, error_object(nullptr, -32700, "Parse error").dump(), {}, {}, false}, close);
  if (!req.json.is_array()) return render(HttpAnswer{200, dump(answer_one(req.json)), {}, {}, false}, close);
  Json out = Json::array();
  for (const auto& r : req.json) out.push_back(answer_one(r));
  // An empty batch gets an empty array and no fault. For a batch of 3: DropLast sends 2,
  // DuplicateId gives element 3 the id of element 1, AsObject sends element 1 as a bare object.
  if (!out.empty()) {
    switch (fault) {
      case BatchFault::None: break;
      case BatchFault::DropLast: out.erase(out.size() - 1); break;
      case BatchFault::Reverse: std::reverse(out.begin(), out.end()); break;
      case BatchFault::DuplicateId: out.back()["id"] = out.front()["id"]; break;
      case BatchFault::UnknownId: out.back()["id"] = 987654321; break;
      case BatchFault::MissingId: out.back().erase("id"); break;
      case BatchFault::AsObject: out = out.front(); break;
    }
  }
  // The local `dump` copies long plain string results without per-character escaping.
  return render(HttpAnswer{200, dump(out), {}, {}, false}, close);
}

}  // namespace testnode
