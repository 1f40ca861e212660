#include "rpc/client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "rpc/url.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"

namespace rpc {

namespace {

using util::WalletError;

// Deeper answers are refused before they are parsed: copying and walking a
// JSON tree recurses once per level. The same bound as the record reader:
// 127 levels are read, a 128th is refused.
constexpr size_t kMaxAnswerDepth = 127;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One JSON value with nothing but white space after it; the parser's error
// text, bounded and cleaned, on failure. The text is measured first: a tree
// deeper than 127 levels or costlier than `memory_limit` is never built.
std::expected<Json, std::string> parse_json(std::string_view text, size_t memory_limit) {
  const AnswerCost cost = answer_cost(text, kMaxAnswerDepth, memory_limit);
  if (cost.depth > kMaxAnswerDepth)
    return std::unexpected("nesting deeper than " + std::to_string(kMaxAnswerDepth) + " levels");
  if (cost.memory > memory_limit)
    return std::unexpected("the answer would take more than " + std::to_string(memory_limit >> 20) +
                           " MiB of memory");
  if (auto quick = detail::quick_parse(text, kMaxAnswerDepth)) return std::move(*quick);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // The parser quotes the offending token, which may be megabytes long.
    return std::unexpected(util::quote_outside(e.what()));
  }
}

// A cookie is a user name and a password: tens of bytes.
constexpr size_t kMaxCookieBytes = 64 * 1024;

// The whole cookie file. Opened without blocking, so that a FIFO at the path
// does not wait for a writer; only a regular file of at most 64 KiB is read.
util::Result<util::SecretText> read_cookie(const std::string& path) {
  auto unreadable = [&](std::string why) { return util::fail(WalletError::cookie_unreadable(path + ": " + why)); };
  auto io_error = [&](int err) { return unreadable(WalletError::from_io(err).text); };
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return io_error(errno);
  if (!S_ISREG(st.st_mode)) return unreadable("not a regular file");
  const std::string too_large = "larger than " + std::to_string(kMaxCookieBytes >> 10) + " KiB";
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxCookieBytes) return unreadable(too_large);
  util::SecretText text;
  text.reserve(static_cast<size_t>(st.st_size));
  std::array<char, 4096> buf;
  const util::WipeOnExit<std::array<char, 4096>> wipe_buf{buf};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) break;
    // The file grew after it was measured.
    if (text.size() + static_cast<size_t>(n) > kMaxCookieBytes) return unreadable(too_large);
    util::append_bytes(text, buf.data(), static_cast<size_t>(n));
  }
  return text;
}

std::string trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The pause a "retry-after" header asks for: plain decimal seconds, white
// space around, one leading '+'; none for anything else.
std::optional<uint64_t> retry_after_secs(std::string_view v) {
  std::string t = trim_ascii(v);
  std::string_view s = t;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n))
      return std::nullopt;
  }
  return n;
}

struct Reply {
  CURLcode code = CURLE_OK;
  bool out_of_memory = false;
  long status = 0;
  std::string body;
  std::optional<std::string> retry_after;
  std::string error;  // transport failure text
  bool too_large = false;
  size_t cap = 0;
  CURL* handle = nullptr;
};

void read_header_line(Reply& r, std::string_view line) {
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    if (util::ascii_iequal(line.substr(0, colon), "retry-after")) r.retry_after = trim_ascii(line.substr(colon + 1));
  } else if (line.starts_with("HTTP/")) {
    r.retry_after.reset();  // a new answer (after 100 Continue)
  }
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  const size_t len = size * n;
  if (r->body.size() + len > r->cap) {
    r->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  try {
    if (r->body.empty()) {
      // Room for the whole body at once when the node says its length (a
      // batch of blocks is megabytes); never beyond the cap.
      curl_off_t length = -1;
      if (r->handle && curl_easy_getinfo(r->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > 0 && static_cast<uint64_t>(length) <= r->cap)
        r->body.reserve(static_cast<size_t>(length));
    }
    r->body.append(data, len);
  } catch (const std::bad_alloc&) {
    // No exception may cross the HTTP library; the transfer ends instead.
    r->out_of_memory = true;
    return 0;
  }
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  const size_t len = size * n;
  try {
    read_header_line(*r, std::string_view(data, len));
  } catch (const std::bad_alloc&) {
    r->out_of_memory = true;
    return 0;
  }
  return len;
}

// Overwrites the strings of a header list before it is released.
void free_headers(curl_slist* list) {
  for (curl_slist* p = list; p; p = p->next)
    if (p->data) util::wipe(p->data, std::strlen(p->data));
  curl_slist_free_all(list);
}

bool is_connect_failure(CURLcode c) {
  return c == CURLE_COULDNT_RESOLVE_HOST || c == CURLE_COULDNT_RESOLVE_PROXY ||
         c == CURLE_COULDNT_CONNECT;
}

// A failure of one attempt and whether it goes to the retry decision.
struct AttemptFailure {
  WalletError error;
  bool to_decision = false;
  bool is_429 = false;
  std::optional<uint64_t> retry_after;
};

}  // namespace

struct NodeClient::Impl {
  records::RpcConfig settings;
  ClientTuning tuning;
  std::string post_url;
  std::string health_url;
  std::atomic<uint64_t> next_id{1};
  std::mutex auth_mu;
  util::SecretText auth_cache;  // "Basic ..." once read
  bool retries_enabled = true;
  std::atomic<bool> batching_enabled{true};
  bool keep_connections = true;
  bool loopback = false;   // the node's host is a loopback address
  bool plain_http = false;

  std::mutex pool_mu;
  std::vector<CURL*> idle;  // easy handles with their connection caches

  ~Impl() {
    util::wipe(auth_cache);
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  std::string describe() const { return settings.describe(); }

  CURL* take_handle() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    if (!keep_connections) {
      curl_easy_cleanup(h);
      return;
    }
    std::lock_guard lock(pool_mu);
    if (idle.size() < 100) idle.push_back(h);
    else curl_easy_cleanup(h);
  }

  // Aborts the transfer once the stop function answers true.
  static int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stopped = static_cast<const std::function<bool()>*>(data);
    return (*stopped)() ? 1 : 0;
  }

  // One HTTP exchange: POST `body` when given, else GET. Redirects are never
  // followed: the URL rule was checked on this URL only.
  Reply perform(const std::string& url, const std::string* body, const util::SecretText* auth) {
    Reply r;
    r.cap = tuning.max_answer_bytes;
    CURL* h = take_handle();
    if (!h) {
      r.code = CURLE_FAILED_INIT;
      r.error = "cannot start an HTTP request";
      return r;
    }
    r.handle = h;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const uint64_t secs = std::clamp<uint64_t>(settings.timeout_secs, 1, 86'400 * 365);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(secs * 1000));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.cap));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
    // Proxies named by the environment (http_proxy, ALL_PROXY, ...): a node
    // on this machine is never reached through one, and a credential never
    // travels to one in clear text (https is tunnelled and stays sealed).
    if (loopback || (plain_http && auth && !auth->empty())) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (!keep_connections) {
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_slist* headers = nullptr;
    if (body) {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      headers = curl_slist_append(headers, "Expect:");
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (auth && !auth->empty()) {
      util::SecretText line = util::secret_text("Authorization: ");
      line.insert(line.end(), auth->begin(), auth->end());
      line.push_back('\0');
      headers = curl_slist_append(headers, line.data());
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    if (tuning.stopped) {
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &tuning.stopped);
    }
    r.code = curl_easy_perform(h);
    if (tuning.stopped) {
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, nullptr);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    if (r.code == CURLE_FILESIZE_EXCEEDED) r.too_large = true;
    if (r.code != CURLE_OK) r.error = errbuf[0] ? errbuf : curl_easy_strerror(r.code);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    free_headers(headers);
    r.handle = nullptr;
    // A handle whose transfer failed may hold a half-read connection.
    if (r.code != CURLE_OK) {
      curl_easy_cleanup(h);
    } else {
      give_back(h);
    }
    return r;
  }

  // The authorization value for one attempt (empty: none is sent).
  util::Result<util::SecretText> auth_value(bool fresh) {
    if (settings.mode != records::NodeMode::OwnNode || !settings.cookie_path) return util::SecretText{};
    std::lock_guard lock(auth_mu);
    if (fresh || auth_cache.empty()) {
      const std::string& path = *settings.cookie_path;
      const util::SecretText text = VE_TRYV(read_cookie(path));
      const std::string_view all = util::view(text);
      const std::string_view trimmed = util::trim_unicode(all);
      const size_t b = static_cast<size_t>(trimmed.data() - all.data());
      const size_t e = b + trimmed.size();
      if (std::find(text.begin() + b, text.begin() + e, ':') == text.begin() + e)
        return util::fail(WalletError::cookie_unreadable(path + ": unexpected format"));
      const size_t enc_len = sodium_base64_encoded_len(e - b, sodium_base64_VARIANT_ORIGINAL);
      util::SecretText value = util::secret_text("Basic ");
      const size_t prefix = value.size();
      value.resize(prefix + enc_len);
      sodium_bin2base64(value.data() + prefix, enc_len, reinterpret_cast<const unsigned char*>(text.data() + b),
                        e - b, sodium_base64_VARIANT_ORIGINAL);
      value.resize(prefix + enc_len - 1);  // without the NUL
      util::wipe(auth_cache);
      auth_cache = std::move(value);
    }
    return util::SecretText(auth_cache.begin(), auth_cache.end());
  }

  void pause(std::chrono::milliseconds d) {
    if (tuning.pause) tuning.pause(d);
    else std::this_thread::sleep_for(d);
  }
};

NodeClient::NodeClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NodeClient::NodeClient(NodeClient&&) noexcept = default;
NodeClient& NodeClient::operator=(NodeClient&&) noexcept = default;
NodeClient::~NodeClient() = default;

util::Result<NodeClient> NodeClient::create(records::RpcConfig settings, ClientTuning tuning) {
  VE_TRY(check_node_url(settings));
  auto parsed = parse_url(settings.url);
  if (!parsed) return util::fail(bad_url_error(settings));
  init_curl_once();
  auto impl = std::make_unique<Impl>();
  // Requests go to the address the rule was checked on: the URL as this
  // parser read it (for an ordinary URL the same text, without a fragment).
  impl->post_url = parsed->request_url();
  std::string base = settings.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto health = parse_url(base + "/health");
  impl->health_url = health ? health->request_url() : impl->post_url;
  impl->retries_enabled = settings.mode != records::NodeMode::OwnNode;
  impl->keep_connections = !settings.url.starts_with("http://");
  impl->loopback = is_loopback_host(*parsed);
  impl->plain_http = parsed->scheme == "http";
  impl->settings = std::move(settings);
  impl->tuning = std::move(tuning);
  return NodeClient(std::move(impl));
}

const records::RpcConfig& NodeClient::settings() const { return impl_->settings; }
std::string NodeClient::describe() const { return impl_->describe(); }

Json NodeClient::request(std::string_view method, Json params) {
  const uint64_t id = impl_->next_id.fetch_add(1);
  // nlohmann::json keeps object keys sorted, which is the order the node
  // expects: "id", "jsonrpc", "method", "params".
  Json req = Json::object();
  req["id"] = id;
  req["jsonrpc"] = "2.0";
  req["method"] = std::string(method);
  req["params"] = std::move(params);
  return req;
}

util::Result<Json> NodeClient::post(const Json& body, bool idempotent) {
  return detail::guard_memory(*this, [&] { return post_unguarded(body, idempotent); });
}

util::Result<Json> NodeClient::post_unguarded(const Json& body, bool idempotent) {
  Impl& s = *impl_;
  const std::string text = body.dump();
  const std::string node = s.describe();
  unsigned attempt = 0;
  bool reread = false;
  bool fresh = false;
  for (;;) {
    util::SecretText auth = VE_TRYV(s.auth_value(fresh));
    fresh = false;
    Reply r = s.perform(s.post_url, &text, &auth);
    util::wipe(auth);

    AttemptFailure f;
    if (r.out_of_memory) return util::fail(detail::out_of_memory(node));
    if (r.too_large) {
      // Not worth asking again: the node is broken or hostile.
      return util::fail(WalletError::node_unreachable(
          node + ": answer larger than " + std::to_string(s.tuning.max_answer_bytes) + " bytes"));
    }
    if (r.code != CURLE_OK) {
      f.error = WalletError::node_unreachable(node + ": " + util::sanitize_display(r.error));
      f.to_decision = idempotent || is_connect_failure(r.code);
    } else if (r.status >= 300 && r.status < 400) {
      return util::fail(WalletError::node_unreachable(node + ": HTTP " + std::to_string(r.status) +
                                                      " redirect not followed"));
    } else if (r.status < 400) {
      auto v = parse_json(r.body, s.tuning.max_answer_memory);
      if (!v) return util::fail(WalletError::node_unreachable("bad JSON from the node: " + v.error()));
      return std::move(*v);
    } else if (r.status == 401) {
      if (s.settings.mode == records::NodeMode::OwnNode && !reread) {
        reread = true;
        fresh = true;
        continue;
      }
      return util::fail(WalletError::cookie_unreadable("node rejected the cookie (401)"));
    } else if (r.status == 429) {
      f.error = WalletError::node_busy(node + " is rate-limiting requests (HTTP 429)");
      f.to_decision = true;
      f.is_429 = true;
      if (r.retry_after) f.retry_after = retry_after_secs(*r.retry_after);
    } else if (r.status == 502 || r.status == 503 || r.status == 504) {
      f.error = WalletError::node_unreachable(node + ": HTTP " + std::to_string(r.status) + " " +
                                              error_excerpt(r.body));
      f.to_decision = idempotent;
    } else {
      auto v = parse_json(r.body, s.tuning.max_answer_memory);
      if (v) return std::move(*v);
      return util::fail(WalletError::node_unreachable(node + ": HTTP " + std::to_string(r.status) + ": " +
                                                      error_excerpt(r.body)));
    }

    if (!f.to_decision) return util::fail(std::move(f.error));
    const bool stopped = s.tuning.stopped && s.tuning.stopped();
    const bool retry = !stopped && s.retries_enabled && attempt <= 3 && (idempotent || f.is_429);
    if (!retry) {
      if (attempt > 0) f.error.text += "; gave up after " + std::to_string(attempt + 1) + " tries";
      return util::fail(std::move(f.error));
    }
    uint64_t secs = f.retry_after ? *f.retry_after : (uint64_t{1} << attempt);
    secs = std::min<uint64_t>(secs, 60);
    s.pause(std::chrono::seconds(secs));
    // A stop during the pause sends nothing more: the failure stands.
    if (s.tuning.stopped && s.tuning.stopped()) {
      if (attempt > 0) f.error.text += "; gave up after " + std::to_string(attempt + 1) + " tries";
      return util::fail(std::move(f.error));
    }
    ++attempt;
  }
}

util::Result<Json> NodeClient::call(std::string_view method, Json params) {
  return detail::guard_memory(*this, [&]() -> util::Result<Json> {
    Json req = request(method, std::move(params));
    Json answer = VE_TRYV(post(req, true));
    return parse_answer(std::move(answer));
  });
}

util::Result<Json> NodeClient::call_once(std::string_view method, Json params) {
  return detail::guard_memory(*this, [&]() -> util::Result<Json> {
    Json req = request(method, std::move(params));
    Json answer = VE_TRYV(post(req, false));
    return parse_answer(std::move(answer));
  });
}

util::Result<BatchResults> NodeClient::call_batch(const std::vector<std::pair<std::string, Json>>& items) {
  return detail::guard_memory(*this, [&] { return call_batch_unguarded(items); });
}

util::Result<BatchResults> NodeClient::call_batch_unguarded(const std::vector<std::pair<std::string, Json>>& items) {
  BatchResults out;
  out.reserve(items.size());
  for (size_t start = 0; start < items.size(); start += kBatchLimit) {
    const size_t end = std::min(items.size(), start + kBatchLimit);
    auto singles = [&] {
      for (size_t i = start; i < end; ++i) out.push_back(call(items[i].first, items[i].second));
    };
    if (end - start == 1 || !impl_->batching_enabled.load()) {
      singles();
      continue;
    }
    Json batch = Json::array();
    std::vector<uint64_t> ids;
    for (size_t i = start; i < end; ++i) {
      Json req = request(items[i].first, items[i].second);
      ids.push_back(req["id"].get<uint64_t>());
      batch.push_back(std::move(req));
    }
    Json answer = VE_TRYV(post(batch, true));
    if (!answer.is_array() || answer.size() != ids.size()) {
      impl_->batching_enabled.store(false);
      singles();
      continue;
    }
    std::map<uint64_t, Json> by_id;
    std::set<uint64_t> ambiguous;
    for (auto& el : answer) {
      if (!el.is_object()) continue;
      auto it = el.find("id");
      if (it == el.end() || !it->is_number_integer()) continue;
      if (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() < 0) continue;
      const uint64_t id = it->get<uint64_t>();
      // An id answered twice cannot tell which answer is the request's:
      // neither is used.
      if (by_id.contains(id)) ambiguous.insert(id);
      by_id[id] = std::move(el);
    }
    for (uint64_t id : ambiguous) by_id.erase(id);
    for (uint64_t id : ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) {
        out.push_back(util::fail(WalletError::internal("batch answer without a matching id")));
      } else {
        out.push_back(parse_answer(it->second));
        by_id.erase(it);
      }
    }
  }
  return out;
}

util::Result<std::optional<NodeHealth>> NodeClient::health() {
  return detail::guard_memory(*this, [&] { return health_unguarded(); });
}

util::Result<std::optional<NodeHealth>> NodeClient::health_unguarded() {
  Impl& s = *impl_;
  const std::string node = s.describe();
  Reply r = s.perform(s.health_url, nullptr, nullptr);
  if (r.out_of_memory) return util::fail(detail::out_of_memory(node));
  if (r.too_large)
    return util::fail(WalletError::node_unreachable(
        node + ": answer larger than " + std::to_string(s.tuning.max_answer_bytes) + " bytes"));
  if (r.code != CURLE_OK)
    return util::fail(WalletError::node_unreachable(node + ": " + util::sanitize_display(r.error)));
  if (r.status == 429) return util::fail(WalletError::node_busy(node + " is rate-limiting requests (HTTP 429)"));
  if (r.status >= 500 && r.status <= 599 && s.settings.mode == records::NodeMode::Public)
    return util::fail(WalletError::node_unreachable(node + ": /health HTTP " + std::to_string(r.status)));
  // Redirects are not followed.
  if (r.status >= 300 && r.status < 400)
    return util::fail(WalletError::node_unreachable(node + ": /health HTTP " + std::to_string(r.status) +
                                                    " redirect not followed"));
  if (r.status >= 400) return std::optional<NodeHealth>{};
  auto v = parse_json(r.body, s.tuning.max_answer_memory);
  if (!v) return util::fail(WalletError::node_unreachable("bad /health answer: " + v.error()));
  auto first_u32 = [&](std::initializer_list<const char*> keys) -> std::optional<uint32_t> {
    if (!v->is_object()) return std::nullopt;
    for (const char* k : keys) {
      auto it = v->find(k);
      if (it == v->end()) continue;
      // The first non-negative integer decides; one beyond 32 bits does not
      // fit and leaves the member empty.
      uint64_t n;
      if (it->is_number_unsigned()) n = it->get<uint64_t>();
      else if (it->is_number_integer() && it->get<int64_t>() >= 0) n = static_cast<uint64_t>(it->get<int64_t>());
      else continue;
      if (n > UINT32_MAX) return std::nullopt;
      return static_cast<uint32_t>(n);
    }
    return std::nullopt;
  };
  NodeHealth h;
  h.height = first_u32({"height", "blocks", "node_height"});
  h.peers = first_u32({"peers", "peer_count", "connections"});
  if (v->is_object()) {
    auto it = v->find("synced");
    if (it != v->end() && it->is_boolean()) h.synced = it->get<bool>();
  }
  h.network_height = first_u32({"peer_best_height", "network_height"});
  return std::optional<NodeHealth>(h);
}

namespace {

// The Rpc error of an answer object whose "error" is not null; none for an
// answer without one.
std::optional<WalletError> answer_error(const Json& answer) {
  auto err = answer.find("error");
  if (err == answer.end() || err->is_null()) return std::nullopt;
  if (!err->is_object()) return WalletError::rpc(0, "unknown");
  int64_t code = 0;
  auto c = err->find("code");
  if (c != err->end()) {
    if (c->is_number_unsigned()) {
      const uint64_t u = c->get<uint64_t>();
      code = u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
    } else if (c->is_number_integer()) {
      code = c->get<int64_t>();
    }
  }
  std::string message = "unknown";
  auto m = err->find("message");
  // Sanitised like every node text, and bounded: it ends up in messages.
  if (m != err->end() && m->is_string()) message = util::quote_outside(m->get_ref<const std::string&>());
  return WalletError::rpc(code, std::move(message));
}

}  // namespace

util::WalletError detail::out_of_memory(std::string_view node) {
  return WalletError::node_unreachable(std::string(node) + ": not enough memory for the node's answer");
}

util::Result<Json> parse_answer(const Json& answer) {
  if (!answer.is_object()) return Json(nullptr);
  if (auto e = answer_error(answer)) return util::fail(std::move(*e));
  auto res = answer.find("result");
  Json out = res == answer.end() ? Json(nullptr) : *res;
  sanitize_answer(out);
  return out;
}

util::Result<Json> parse_answer(Json&& answer) {
  if (!answer.is_object()) return Json(nullptr);
  if (auto e = answer_error(answer)) return util::fail(std::move(*e));
  auto res = answer.find("result");
  Json out = res == answer.end() ? Json(nullptr) : std::move(*res);
  sanitize_answer(out);
  return out;
}

AnswerCost answer_cost(std::string_view text, size_t depth_limit, size_t memory_limit) {
  // What each piece costs once parsed, with the allocator's overhead: a
  // value's slot in its array (with the array's spare capacity), a string
  // on the heap (its characters when they outgrow the in-place buffer), an
  // array or object header, an object member's tree node.
  constexpr size_t kSlot = 32, kString = 48, kArray = 48, kObject = 64, kMember = 96, kInPlace = 15;
  AnswerCost c;
  size_t depth = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char ch = text[i];
    switch (ch) {
      case '"': {
        const size_t start = ++i;
        // The closing quote: the next one that no backslash escapes. Each
        // byte is looked at a bounded number of times.
        size_t quote = std::min(text.find('"', i), n);
        for (;;) {
          const void* slash = i < quote ? std::memchr(text.data() + i, '\\', quote - i) : nullptr;
          if (!slash) {
            i = quote;
            break;
          }
          i = static_cast<size_t>(static_cast<const char*>(slash) - text.data()) + 2;
          if (i >= n) break;
          if (i > quote) quote = std::min(text.find('"', i), n);
        }
        const size_t len = std::min(i, n) - start;
        c.memory += kSlot + kString + (len > kInPlace ? len + 1 + 16 : 0);
        break;
      }
      case '[':
      case '{':
        c.memory += kSlot + (ch == '[' ? kArray : kObject);
        c.depth = std::max(c.depth, ++depth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ':':
        c.memory += kMember;
        break;
      case ',':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        // A number or literal: one slot for the whole token.
        c.memory += kSlot;
        while (i + 1 < n && text[i + 1] != ',' && text[i + 1] != ']' && text[i + 1] != '}' && text[i + 1] != ':' &&
               text[i + 1] != ' ' && text[i + 1] != '\n' && text[i + 1] != '\r' && text[i + 1] != '\t')
          ++i;
        break;
    }
    if (c.depth > depth_limit || c.memory > memory_limit) break;
  }
  return c;
}

void sanitize_answer(Json& value) {
  // Iterative, so a deep answer cannot exhaust the stack.
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      bool dirty = false;
      // Past the printable ASCII start (raw blocks are megabytes of hex),
      // then byte by byte.
      size_t i = util::printable_prefix(s);
      for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F ||
            (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(s[i + 1]) <= 0x9F)) {
          dirty = true;
          break;
        }
      }
      if (dirty) *v = util::sanitize_display(s);
    } else if (v->is_array() || v->is_object()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

std::string error_excerpt(std::string_view body) {
  std::string clean = util::sanitize_display(util::utf8_lossy(body));
  // Trim white space (ASCII and the other Unicode spaces that can remain).
  clean = std::string(util::trim_unicode(clean));
  size_t chars = 0, i = 0;
  while (i < clean.size()) {
    const auto c = static_cast<unsigned char>(clean[i]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    if (chars == 200) return clean.substr(0, i) + "…";
    i += len;
    ++chars;
  }
  return clean;
}

}  // namespace rpc
