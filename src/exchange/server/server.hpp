// The exchange server: a small HTTP/1.1 server on one TCP address for a
// client on the same computer. One JSON-RPC 2.0 request per connection, a
// bearer token in the Authorization header, a thread per connection (at most
// 16 at once), and a background thread that keeps the wallet in step with the
// chain without holding the wallet's mutex while it waits for the node.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "sync/stop.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"
#include "wallet/wallet.hpp"

namespace server {

// Objects keep their members in ascending byte order of their names, which
// is the order every answer is written in.
using Json = nlohmann::json;

// ---- Configuration ----------------------------------------------------------

// An IPv4 or IPv6 address (the text inet_pton reads, IPv6 without brackets)
// and a port.
struct SocketAddress {
  std::string host;
  uint16_t port = 0;
  bool ipv6 = false;
  bool operator==(const SocketAddress&) const = default;
  // "127.0.0.1:8735" or "[::1]:8735", the address in its canonical form.
  std::string to_text() const;
};

// Time limits of one connection. The product uses the defaults; tests
// shorten them.
struct ConnectionLimits {
  // Longest wait for any one read.
  std::chrono::milliseconds read_timeout{10'000};
  // Longest wait for any one write.
  std::chrono::milliseconds write_timeout{30'000};
  // The request line and every header must have arrived this long after
  // the accept, the whole body this long after the accept; past either the
  // connection is closed without an answer.
  std::chrono::milliseconds header_deadline{10'000};
  std::chrono::milliseconds body_deadline{30'000};
};

struct ServerConfig {
  // The bearer token, as load_or_create_token returned it.
  util::SecretText token;
  // Pause between background sync rounds once caught up.
  std::chrono::seconds sync_interval{15};
  SocketAddress listen;
  // Minconf of requests that give none (raised to 1 when 0).
  uint32_t minconf = 21;
  bool allow_non_loopback = false;
  ConnectionLimits limits;
};

// ---- Constants --------------------------------------------------------------

inline constexpr size_t kTokenBytes = 32;
inline constexpr size_t kMinTokenBytes = 16;
inline constexpr uint32_t kMaxConnections = 16;
inline constexpr std::chrono::milliseconds kAcceptPause{25};
inline constexpr size_t kReadBufferBytes = 8192;
// Request line, headers and body together.
inline constexpr size_t kMaxRequestBytes = 1'064'960;
inline constexpr uint64_t kMaxContentLength = 1'048'576;
// JSON nesting deeper than this is a parse error.
inline constexpr int kMaxJsonDepth = 128;
using wallet::kFinalConfirmations;
inline constexpr std::string_view kServerVersion = "0.4.0";
// Background sync: the shielded scan's share of one round, the longest
// pause after a failed round, and how often waits look at the stop flag.
inline constexpr std::chrono::milliseconds kRoundBudget{10'000};
inline constexpr std::chrono::milliseconds kMaxFailurePause{5'000};
inline constexpr std::chrono::milliseconds kWaitStep{50};

// ---- Shared state -----------------------------------------------------------

// How the background sync is doing.
struct SyncStatus {
  uint64_t rounds = 0;
  std::optional<uint64_t> last_ok;
  std::optional<std::string> last_error;
  bool caught_up = false;
  bool operator==(const SyncStatus&) const = default;
};

using StopFlag = std::shared_ptr<chainsync::StopSignal>;

// The deposit rows the listings share (methods.hpp).
struct DepositViewSlot;

// Shared by reference counting between the accept loop, the sync thread and
// every connection thread. Lock order: wallet_mu, then status_mu.
struct ServerState {
  ServerState(wallet::Wallet w, util::SecretText token, uint32_t default_minconf, StopFlag stop,
              ConnectionLimits limits = {})
      : wallet(std::move(w)),
        stop(std::move(stop)),
        token(std::move(token)),
        default_minconf(default_minconf),
        limits(limits) {}

  std::mutex wallet_mu;
  wallet::Wallet wallet;
  // Under wallet_mu: how often the server changed the wallet (every method
  // that may change it, a rescan only when it reset the scan, and every apply
  // of a sync round), and the deposit rows as of the last change. The
  // listings take the rows under the mutex and work through them after
  // releasing it.
  uint64_t wallet_changes = 0;
  std::shared_ptr<DepositViewSlot> deposit_view;
  std::mutex status_mu;
  SyncStatus status;
  std::atomic<uint32_t> active_connections{0};
  StopFlag stop;
  // Never changed after start; read without a lock.
  const util::SecretText token;
  const uint32_t default_minconf;
  const ConnectionLimits limits;
};

using StateRef = std::shared_ptr<ServerState>;

// ---- Listener ---------------------------------------------------------------

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

struct Listener {
  Fd fd;
  // The address actually bound (the port the system chose for port 0).
  util::Result<SocketAddress> local_address() const;
};

// ---- HTTP -------------------------------------------------------------------

// The token from the file (trimmed), or a fresh one of 64 lower-case hex
// digits written there when the file does not exist.
util::Result<util::SecretText> load_or_create_token(const std::filesystem::path& path);
// Loopback check, token length check, then the bind.
util::Result<Listener> bind(const ServerConfig& config);
// Runs until the stop flag is set (nothing in the program sets it) or the
// listener breaks. Takes the wallet and the listener.
util::Status serve(Listener listener, wallet::Wallet wallet, const ServerConfig& config, StopFlag stop);
// The body of one connection thread: one request, one answer, then close.
void handle_connection(StateRef state, Fd socket);
// Constant time in the token's length.
bool token_matches(const ServerState& state, std::string_view presented);
// Head and compact body; returns the socket's write error.
util::Status write_response(int socket, uint16_t status, const Json& body);
// "200 OK" and the rest of the status texts.
std::string_view status_text(uint16_t status);

// ---- Background sync --------------------------------------------------------

// The sync thread's body; returns when the stop flag is set.
void sync_loop(StateRef state, std::chrono::milliseconds interval);

// One round of the sync thread as applied: its outcome, the wallet's number
// of transparent addresses after it (what tells a round that derived
// addresses from one that did nothing), and the wallet's scan generation
// when it was applied.
struct AppliedRound {
  util::Result<chainsync::SyncOutcome> outcome;
  size_t addresses = 0;
  uint64_t generation = 0;
};
// Snapshot, round and apply; the wallet's mutex only around the first and
// the last.
AppliedRound sync_round(ServerState& state);
// Writes an applied round into the sync status (`stuck`: the stall watch's
// error of it) and returns whether the status reads caught up now. A round
// applied before a rescan reset the scan never reads caught up: the rescan
// cleared caught_up, and only a round after it sets it again.
bool record_round(ServerState& state, const AppliedRound& round, const std::optional<util::WalletError>& stuck);

// ---- JSON-RPC envelope ------------------------------------------------------

// One JSON value of an HTTP body (nothing but white space after it, nesting
// at most kMaxJsonDepth deep), or the JSON reader's error text.
std::expected<Json, std::string> parse_body(std::string_view body);
// Exactly one reply for every request.
Json handle_request(ServerState& state, const Json& request);
Json error_reply(Json id, int64_t code, std::string_view message, std::optional<Json> data = std::nullopt);

// ---- Methods ----------------------------------------------------------------

struct MethodNotFound {};
struct InvalidParams {
  std::string text;
};
using ServerError = std::variant<util::WalletError, MethodNotFound, InvalidParams>;
using DispatchResult = std::expected<Json, ServerError>;

// Runs one method on the shared wallet.
DispatchResult dispatch(ServerState& state, std::string_view method, const Json& params);


}  // namespace server
