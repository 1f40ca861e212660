// The exchange server's HTTP side: the token file, the checked bind, the
// accept loop, one thread per connection and the response writer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "exchange/server/server.hpp"
#include "storage/atomic_write.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

namespace server {

using util::WalletError;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- Fd ---------------------------------------------------------------------

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- Addresses --------------------------------------------------------------

namespace {

// The address as the system takes it; false when the host is no IP address
// of the given family.
bool to_sockaddr(const SocketAddress& a, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  if (a.ipv6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    if (inet_pton(AF_INET6, a.host.c_str(), &s->sin6_addr) != 1) return false;
    len = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    if (inet_pton(AF_INET, a.host.c_str(), &s->sin_addr) != 1) return false;
    len = sizeof(sockaddr_in);
  }
  return true;
}

std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& s) {
  char text[INET6_ADDRSTRLEN] = {};
  SocketAddress a;
  if (s.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&s);
    if (!inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return std::nullopt;
    a.port = ntohs(v4->sin_port);
  } else if (s.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&s);
    if (!inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return std::nullopt;
    a.port = ntohs(v6->sin6_port);
    a.ipv6 = true;
  } else {
    return std::nullopt;
  }
  a.host = text;
  return a;
}

// Any 127.x.y.z, or exactly ::1 (an IPv4-mapped address is not loopback
// here: the server would then listen on the IPv6 side).
bool is_loopback(const SocketAddress& a) {
  if (a.ipv6) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, a.host.c_str(), &v6) != 1) return false;
    static const in6_addr kLoopback = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&v6, &kLoopback, sizeof v6) == 0;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, a.host.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

std::string SocketAddress::to_text() const {
  std::string h = host;
  sockaddr_storage s;
  socklen_t len = 0;
  if (to_sockaddr(*this, s, len)) {
    if (auto canonical = from_sockaddr(s)) h = canonical->host;
  }
  if (ipv6) return "[" + h + "]:" + std::to_string(port);
  return h + ":" + std::to_string(port);
}

util::Result<SocketAddress> Listener::local_address() const {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&s), &len) != 0)
    return util::fail(WalletError::from_io(errno));
  auto a = from_sockaddr(s);
  if (!a) return util::fail(WalletError::io("the listening socket has no IP address"));
  return *a;
}

// ---- Token file -------------------------------------------------------------

namespace {

// No token file is anywhere near this large; a bigger one (or an endless
// device) is refused instead of read into memory.
constexpr size_t kMaxTokenFileBytes = 1 << 20;

}  // namespace

util::Result<util::SecretText> load_or_create_token(const std::filesystem::path& path) {
  const std::string shown = path.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err != ENOENT) return util::fail(WalletError::io(shown + ": " + WalletError::from_io(err).text));
    std::array<uint8_t, kTokenBytes> raw{};
    ::randombytes_buf(raw.data(), raw.size());
    std::string hex = util::to_hex(raw);
    util::SecretText token = util::secret_text(hex);
    util::wipe(hex);
    util::wipe(raw.data(), raw.size());
    util::SecretText line = token;
    line.push_back('\n');
    auto written = storage::write_atomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()),
                                                                         line.size()));
    if (!written) return util::fail(written.error());
    return token;
  }
  Fd file(fd);
  util::SecretText text;
  std::array<char, 4096> buf{};
  util::WipeOnExit<std::array<char, 4096>> wipe_buf{buf};
  for (;;) {
    const ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(WalletError::io(shown + ": " + WalletError::from_io(errno).text));
    }
    if (n == 0) break;
    util::append_bytes(text, buf.data(), static_cast<size_t>(n));
    if (text.size() > kMaxTokenFileBytes)
      return util::fail(WalletError::io(shown + ": the token file is larger than 1 MiB"));
  }
  const std::string_view all = util::view(text);
  if (util::utf8_valid_prefix(all) != all.size())
    return util::fail(WalletError::io(shown + ": the token file is not UTF-8 text"));
  const std::string_view trimmed = util::trim_unicode(all);
  if (trimmed.empty()) return util::fail(WalletError::internal(shown + " is empty"));
  return util::secret_text(trimmed);
}

// ---- Bind -------------------------------------------------------------------

namespace {

constexpr int kListenBacklog = 128;

}  // namespace

util::Result<Listener> bind(const ServerConfig& config) {
  if (!is_loopback(config.listen) && !config.allow_non_loopback)
    return util::fail(WalletError::non_loopback_rpc(
        config.listen.to_text() + ": the exchange server listens on 127.0.0.1 unless --allow-non-loopback is given"));
  if (config.token.size() < kMinTokenBytes)
    return util::fail(WalletError::internal("the auth token must be at least 16 characters"));
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!to_sockaddr(config.listen, addr, len))
    return util::fail(WalletError::io(config.listen.host + ": not an IP address"));
  Listener l;
  l.fd = Fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd.valid()) return util::fail(WalletError::from_io(errno));
  const int one = 1;
  if (::setsockopt(l.fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return util::fail(WalletError::from_io(errno));
  if (::bind(l.fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0)
    return util::fail(WalletError::from_io(errno));
  if (::listen(l.fd.get(), kListenBacklog) != 0) return util::fail(WalletError::from_io(errno));
  return l;
}

// ---- Responses --------------------------------------------------------------

std::string_view status_text(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

util::Status write_response(int socket, uint16_t status, const Json& body) {
  std::string text;
  try {
    // Text that is not UTF-8 is written with replacement characters rather
    // than emptying the whole body.
    text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    text.clear();
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_text(status)) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n" +
                    (status == 401 ? "WWW-Authenticate: Bearer\r\n" : "") + "Connection: close\r\n\r\n";
  out += text;
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL: a client gone away is an error here, never a signal.
    const ssize_t n = ::send(socket, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(WalletError::from_io(errno));
    }
    sent += static_cast<size_t>(n);
  }
  return {};
}

bool token_matches(const ServerState& state, std::string_view presented) {
  const std::string_view p = util::trim_unicode(presented);
  const std::string_view t = util::view(state.token);
  if (p.size() != t.size()) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < p.size(); ++i) diff = diff | static_cast<uint8_t>(p[i] ^ t[i]);
  return diff == 0;
}

// ---- One connection ---------------------------------------------------------

namespace {

// A read that failed (time-out, deadline, reset): the connection is closed
// without an answer.
struct ReadFailed {};

// Milliseconds left until `deadline` (rounded up), at most `cap`; 0 when it
// has passed.
int wait_ms(Clock::time_point deadline, milliseconds cap) {
  const auto now = Clock::now();
  if (now >= deadline) return 0;
  auto left = std::chrono::ceil<milliseconds>(deadline - now);
  left = std::min(left, cap);
  return static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
}

// A buffered reader over the socket that reads at most kMaxRequestBytes in
// all (past that it reports the end of input), waits at most `read_timeout`
// for any one read and never past the current deadline.
class ConnReader {
 public:
  ConnReader(int fd, milliseconds read_timeout) : fd_(fd), read_timeout_(read_timeout) {}

  void set_deadline(Clock::time_point d) { deadline_ = d; }

  // One line up to and including its line feed, or up to the end of input.
  // False on a failed read.
  bool read_line(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == len_) {
        const int got = fill();
        if (got < 0) return false;
        if (got == 0) return true;
      }
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      if (nl) return true;
    }
  }

  // Exactly `n` bytes into `out`; false when the input ends or fails first.
  bool read_exact(char* out, size_t n) {
    const size_t buffered = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, buffered);
    pos_ += buffered;
    size_t have = buffered;
    while (have < n) {
      const size_t want = std::min(n - have, budget_);
      if (want == 0) return false;
      const ssize_t got = receive(out + have, want);
      if (got <= 0) return false;
      have += static_cast<size_t>(got);
    }
    return true;
  }

 private:
  // Refills the empty buffer: the byte count, 0 at the end of input, -1 on
  // failure.
  int fill() {
    pos_ = len_ = 0;
    const size_t want = std::min(buf_.size(), budget_);
    if (want == 0) return 0;
    const ssize_t got = receive(buf_.data(), want);
    if (got > 0) len_ = static_cast<size_t>(got);
    return static_cast<int>(got);
  }

  // One read from the socket within the time limits.
  ssize_t receive(char* out, size_t want) {
    for (;;) {
      const int wait = wait_ms(deadline_, read_timeout_);
      if (wait <= 0) return -1;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      // Nothing within the read time-out or before the deadline.
      if (ready == 0) return -1;
      const ssize_t n = ::recv(fd_, out, want, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
      }
      budget_ -= static_cast<size_t>(n);
      return n;
    }
  }

  int fd_;
  milliseconds read_timeout_;
  Clock::time_point deadline_ = Clock::now();
  std::array<char, kReadBufferBytes> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
  size_t budget_ = kMaxRequestBytes;
};

bool is_utf8(std::string_view s) { return util::utf8_valid_prefix(s) == s.size(); }

Json error_body(std::string_view text) {
  Json body = Json::object();
  body["error"] = std::string(text);
  return body;
}

// Reads away request bytes that have already arrived and were never read
// (a body behind a refusal, a second request), without waiting: closing a
// socket with unread input resets the connection, and a reset can destroy
// the answer before the client reads it.
void discard_input(int fd) {
  char sink[4096];
  for (size_t drained = 0; drained < kMaxRequestBytes;) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

// Ends the sending side first, so the client sees the end of the answer.
void close_after_answer(Fd& sock) {
  ::shutdown(sock.get(), SHUT_WR);
  discard_input(sock.get());
  sock.reset();
}

// The request of one connection and its answer; false when the connection
// is to be closed without one.
bool serve_request(ServerState& state, int fd, Clock::time_point accepted) {
  const ConnectionLimits& lim = state.limits;
  ConnReader reader(fd, lim.read_timeout);
  reader.set_deadline(accepted + lim.header_deadline);

  std::string line;
  if (!reader.read_line(line) || !is_utf8(line)) return false;
  const auto words = util::split_unicode_space(line);
  const std::string method(words.size() > 0 ? words[0] : std::string_view());
  const std::string path(words.size() > 1 ? words[1] : std::string_view());

  std::optional<std::string> authorization;
  std::optional<uint64_t> content_length;
  for (;;) {
    if (!reader.read_line(line) || !is_utf8(line)) return false;
    if (util::trim_unicode(line).empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = util::ascii_lower(util::trim_unicode(std::string_view(line).substr(0, colon)));
    const std::string_view value = util::trim_unicode(std::string_view(line).substr(colon + 1));
    if (name == "authorization") {
      authorization = std::string(value);
    } else if (name == "content-length") {
      content_length = util::parse_decimal(value, std::numeric_limits<uint64_t>::max());
    }
  }
  util::wipe(line);

  const bool authorized = authorization && authorization->size() >= 7 && authorization->starts_with("Bearer ") &&
                          token_matches(state, std::string_view(*authorization).substr(7));
  if (authorization) util::wipe(*authorization);
  if (!authorized) {
    (void)write_response(fd, 401, error_body("missing or wrong bearer token"));
    return true;
  }
  if (method != "POST") {
    (void)write_response(fd, 405, error_body("POST a JSON-RPC request"));
    return true;
  }
  if (path != "/") {
    (void)write_response(fd, 404, error_body("POST to /"));
    return true;
  }
  if (!content_length) {
    (void)write_response(fd, 400, error_body("Content-Length required"));
    return true;
  }
  if (*content_length > kMaxContentLength) {
    (void)write_response(fd, 413, error_body("body too large"));
    return true;
  }

  reader.set_deadline(accepted + lim.body_deadline);
  std::string body(static_cast<size_t>(*content_length), '\0');
  if (!reader.read_exact(body.data(), body.size())) return false;

  auto parsed = parse_body(body);
  const Json reply =
      parsed ? handle_request(state, *parsed) : error_reply(nullptr, -32700, "parse error: " + parsed.error());
  (void)write_response(fd, 200, reply);
  return true;
}

}  // namespace

void handle_connection(StateRef state, Fd socket) {
  const auto accepted = Clock::now();
  const ConnectionLimits& lim = state->limits;
  try {
    const int fd = socket.get();
    const int flags = ::fcntl(fd, F_GETFL);
    timeval rcv{};
    rcv.tv_sec = static_cast<time_t>(lim.read_timeout.count() / 1000);
    rcv.tv_usec = static_cast<suseconds_t>((lim.read_timeout.count() % 1000) * 1000);
    timeval snd{};
    snd.tv_sec = static_cast<time_t>(lim.write_timeout.count() / 1000);
    snd.tv_usec = static_cast<suseconds_t>((lim.write_timeout.count() % 1000) * 1000);
    const bool ready = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
                       ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) == 0 &&
                       ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) == 0;
    if (ready && serve_request(*state, fd, accepted)) close_after_answer(socket);
  } catch (...) {
    // Nothing may leave a connection thread; the connection just closes.
  }
  socket.reset();
  // The last step: the slot is free again.
  state->active_connections.fetch_sub(1);
}

// ---- Accept loop ------------------------------------------------------------

namespace {

// The busy answer to a connection over the limit, written by the accept
// loop itself. The socket is made non-blocking so that a client that reads
// nothing can never hold up the loop; the short answer fits the fresh
// socket's send buffer.
void refuse_busy(Fd sock) {
  const int flags = ::fcntl(sock.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK);
  (void)write_response(sock.get(), 503, error_body("busy"));
  close_after_answer(sock);
}

// Accept failures after which the listener still works: an interrupted
// call, a connection that went away before it was taken, and the pending
// network errors that accept(2) reports for the new connection.
bool retry_at_once(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory: the listener works again once some are
// given back.
bool retry_after_pause(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

constexpr milliseconds kResourcePause{100};

// The sync interval in milliseconds; one too long to count in them waits
// until the stop.
milliseconds interval_ms(std::chrono::seconds s) {
  if (s >= std::chrono::duration_cast<std::chrono::seconds>(milliseconds::max())) return milliseconds::max();
  return std::chrono::duration_cast<milliseconds>(s);
}

}  // namespace

util::Status serve(Listener listener, wallet::Wallet wallet, const ServerConfig& config, StopFlag stop) {
  if (!stop) stop = std::make_shared<chainsync::StopSignal>();
  wallet.set_auto_sync(false);
  auto state = std::make_shared<ServerState>(std::move(wallet), config.token, std::max<uint32_t>(config.minconf, 1),
                                             stop, config.limits);

  std::thread sync_thread;
  try {
    sync_thread = std::thread([state, interval = interval_ms(config.sync_interval)] { sync_loop(state, interval); });
  } catch (const std::exception& e) {
    return util::fail(WalletError::internal(std::string("cannot start the background sync thread: ") + e.what()));
  }
  // Every way out stops the sync thread and waits for it.
  auto finish = [&](util::Status result) -> util::Status {
    stop->set();
    if (sync_thread.joinable()) sync_thread.join();
    listener.fd.reset();
    return result;
  };

  const int lfd = listener.fd.get();
  const int lflags = ::fcntl(lfd, F_GETFL);
  if (lflags < 0 || ::fcntl(lfd, F_SETFL, lflags | O_NONBLOCK) != 0)
    return finish(util::fail(WalletError::from_io(errno)));

  for (;;) {
    if (stop->is_set()) return finish({});
    // Waits for a connection at most the accept pause, so that the stop
    // flag is seen within it.
    pollfd p{lfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kAcceptPause.count()));
    if (ready == 0) continue;
    if (ready < 0 && errno != EINTR) stop->wait_for(kAcceptPause);

    const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || retry_at_once(err)) continue;
      if (retry_after_pause(err)) {
        stop->wait_for(kResourcePause);
        continue;
      }
      return finish(util::fail(WalletError::from_io(err)));
    }
    Fd sock(c);
    if (state->active_connections.load() >= kMaxConnections) {
      refuse_busy(std::move(sock));
      continue;
    }
    state->active_connections.fetch_add(1);
    const int raw = sock.release();
    try {
      std::thread([state, raw] { handle_connection(state, Fd(raw)); }).detach();
    } catch (const std::exception&) {
      // No thread: the slot is given back and the connection closed.
      ::close(raw);
      state->active_connections.fetch_sub(1);
    }
  }
}

}  // namespace server
