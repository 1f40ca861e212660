// A loopback JSON-RPC node for tests: an HTTP/1.1 server on 127.0.0.1 with an
// ephemeral port whose answers the test scripts, and which records every
// request it receives.
//
// Precedence of answers to a POST: queued raw HTTP answers (`push_http`),
// then the sticky raw answer (`set_http_always`), then per-method scripts
// (`on`, `set_result`, `set_error`), then the backend, then JSON-RPC error
// -32601 "Method not found". A batch is answered element by element the same
// way (raw HTTP answers apply to the whole request), then `BatchFault` bends
// the array. GET /health: the scripted health answer, else the backend's,
// else 404.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace testnode {

using Json = nlohmann::json;

// A JSON-RPC error the node answers with.
struct NodeError {
  int64_t code = 0;
  std::string message;
};

// A JSON-RPC result, or a node error.
using CallResult = std::variant<Json, NodeError>;

// What stands behind the node: a real (regtest) chain or a fake.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual CallResult call(const std::string& method, const Json& params) = 0;
  // The body of GET /health; none answers 404.
  virtual std::optional<Json> health() { return std::nullopt; }
};

// A raw HTTP answer, sent as it stands.
struct HttpAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the defaults
  std::chrono::milliseconds delay{0};                         // before answering
  bool close = false;  // close the connection without answering
};

// How a batch answer is bent before it is sent.
enum class BatchFault {
  None,
  DropLast,       // one element short
  Reverse,        // elements in reverse order (ids still right)
  DuplicateId,    // the last element carries the first element's id
  UnknownId,      // the last element carries an id nobody asked for
  MissingId,      // the last element carries no id
  AsObject,       // only the first element, as an object
};

// One request as the node received it.
struct Request {
  std::string verb;    // "POST", "GET"
  std::string target;  // "/", "/health", ...
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  Json json;  // the parsed body; null when it is no JSON
};

class TestNode {
 public:
  TestNode();
  ~TestNode();  // stops
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  // Listens on 127.0.0.1 with an ephemeral port; throws when it cannot.
  void start();
  // Closes the listener and every connection and joins the threads.
  void stop();
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string url() const;

  void set_backend(std::shared_ptr<Backend> backend);

  // Per-method scripts (sticky until replaced or cleared).
  using Handler = std::function<CallResult(const Json& params)>;
  void on(const std::string& method, Handler handler);
  void set_result(const std::string& method, Json result);
  void set_error(const std::string& method, int64_t code, std::string message);
  void clear_scripts();

  // Raw HTTP answers to the next POSTs, one each, in order.
  void push_http(HttpAnswer answer);
  // A raw HTTP answer to every POST (none: back to JSON-RPC answers).
  void set_http_always(std::optional<HttpAnswer> answer);
  // A delay before every JSON-RPC answer.
  void set_delay(std::chrono::milliseconds delay);
  void set_batch_fault(BatchFault fault);

  // GET /health: a raw answer (takes precedence), or a 200 JSON body.
  void set_health_http(std::optional<HttpAnswer> answer);
  void set_health(std::optional<Json> body);

  // A raw answer to GET of another target (e.g. a file download).
  void serve_get(const std::string& target, HttpAnswer answer);

  // Every request received, in order of arrival.
  std::vector<Request> requests() const;
  // Every call received, in order of arrival: a batch's items one by one.
  std::vector<Json> calls() const;
  // The params of every call of `method`, in order of arrival.
  std::vector<Json> params_of(std::string_view method) const;
  size_t request_count() const;
  void clear_requests();
  // Connections accepted so far.
  size_t connection_count() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve_connection(int fd);
  std::string answer_post(const Request& req, bool& close);
  std::string answer_get(const Request& req, bool& close);
  Json answer_one(const Json& request);

  mutable std::mutex mu_;
  std::shared_ptr<Backend> backend_;
  std::map<std::string, Handler> scripts_;
  std::deque<HttpAnswer> queued_;
  std::optional<HttpAnswer> always_;
  std::chrono::milliseconds delay_{0};
  BatchFault fault_ = BatchFault::None;
  std::optional<HttpAnswer> health_http_;
  std::optional<Json> health_;
  std::map<std::string, HttpAnswer> gets_;
  std::vector<Request> requests_;

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<size_t> connections_{0};
  std::thread acceptor_;
  std::mutex conn_mu_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
};

}  // namespace testnode
