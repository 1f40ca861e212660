// The wallet's one error type and the small text helpers many modules share.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "chainspec/network.hpp"

namespace util {

// The variants in their fixed order; the names are sent to exchange clients.
enum class ErrorKind : uint8_t {
  WrongPassphrase,
  FileExists,
  WalletInUse,
  FileNotFound,
  CorruptWalletFile,
  UnsupportedWalletVersion,
  InvalidSeedPhrase,
  InvalidKey,
  InvalidAddress,
  ShieldedNotSupported,
  WrongNetwork,
  MainnetNotSupported,
  InvalidAmount,
  AmountBelowDust,
  InsufficientFunds,
  FeeCapExceeded,
  TooManyInputs,
  PreviewStale,
  NodeUnreachable,
  NodeBusy,
  InvalidNodeUrl,
  NoPublicNode,
  NotSynced,
  CookieUnreadable,
  NodeNetworkMismatch,
  NonLoopbackRpc,
  Rpc,
  ParamsDownload,
  Io,
  Refused,
  ShieldedOnly,
  OrchardOnly,
  WatchOnly,
  Internal,
};

inline constexpr size_t kErrorKindCount = 34;

// What a NotSynced error finds the wallet not ready to do, as its message
// names it: a payment ("not ready to send: ..."), a sync that cannot go on,
// for commands that send nothing ("not ready to sync: ..."), or a listing of
// the wallet's deposits ("not ready to list deposits: ...").
enum class NotReadyTo : uint8_t { Send, Sync, ListDeposits };

// A value type: the kind plus whatever the kind carries.
//  - text: the carried text; for FileExists, WalletInUse and FileNotFound the
//    path's bytes; for WrongNetwork the other network's text; for
//    NodeNetworkMismatch the node's chain name; for Rpc the node's message.
//  - network: WrongNetwork, NoPublicNode, NodeNetworkMismatch.
//  - a, b: amounts, counts and versions in the order of the message.
//  - code: the node's error code of Rpc.
//  - not_ready_to: NotSynced, what waits for the wallet.
struct WalletError {
  ErrorKind kind = ErrorKind::Internal;
  std::string text;
  chainspec::Network network = chainspec::Network::Testnet;
  uint64_t a = 0;
  uint64_t b = 0;
  int64_t code = 0;
  NotReadyTo not_ready_to = NotReadyTo::Send;

  // The message users and exchange clients read.
  std::string message() const;
  // The variant's name, e.g. "ParamsDownload".
  std::string_view name() const;

  bool operator==(const WalletError&) const = default;

  // One constructor per variant.
  static WalletError wrong_passphrase() { return make(ErrorKind::WrongPassphrase); }
  static WalletError file_exists(std::string path) { return with_text(ErrorKind::FileExists, std::move(path)); }
  static WalletError wallet_in_use(std::string path) { return with_text(ErrorKind::WalletInUse, std::move(path)); }
  static WalletError file_not_found(std::string path) { return with_text(ErrorKind::FileNotFound, std::move(path)); }
  static WalletError corrupt(std::string t) { return with_text(ErrorKind::CorruptWalletFile, std::move(t)); }
  static WalletError unsupported_version(uint32_t v) {
    WalletError e = make(ErrorKind::UnsupportedWalletVersion);
    e.a = v;
    return e;
  }
  static WalletError invalid_seed_phrase(std::string t) { return with_text(ErrorKind::InvalidSeedPhrase, std::move(t)); }
  static WalletError invalid_key(std::string t) { return with_text(ErrorKind::InvalidKey, std::move(t)); }
  static WalletError invalid_address(std::string t) { return with_text(ErrorKind::InvalidAddress, std::move(t)); }
  static WalletError shielded_not_supported(std::string t) { return with_text(ErrorKind::ShieldedNotSupported, std::move(t)); }
  static WalletError wrong_network(std::string other, chainspec::Network wallet) {
    WalletError e = with_text(ErrorKind::WrongNetwork, std::move(other));
    e.network = wallet;
    return e;
  }
  static WalletError mainnet_not_supported() { return make(ErrorKind::MainnetNotSupported); }
  static WalletError invalid_amount(std::string t) { return with_text(ErrorKind::InvalidAmount, std::move(t)); }
  static WalletError amount_below_dust(uint64_t amount, uint64_t threshold) { return with_ab(ErrorKind::AmountBelowDust, amount, threshold); }
  static WalletError insufficient_funds(uint64_t need, uint64_t spendable) { return with_ab(ErrorKind::InsufficientFunds, need, spendable); }
  static WalletError fee_cap_exceeded(uint64_t fee, uint64_t cap) { return with_ab(ErrorKind::FeeCapExceeded, fee, cap); }
  static WalletError too_many_inputs(uint64_t max) { return with_ab(ErrorKind::TooManyInputs, max, 0); }
  static WalletError preview_stale(std::string t) { return with_text(ErrorKind::PreviewStale, std::move(t)); }
  static WalletError node_unreachable(std::string t) { return with_text(ErrorKind::NodeUnreachable, std::move(t)); }
  static WalletError node_busy(std::string t) { return with_text(ErrorKind::NodeBusy, std::move(t)); }
  static WalletError invalid_node_url(std::string t) { return with_text(ErrorKind::InvalidNodeUrl, std::move(t)); }
  static WalletError no_public_node(chainspec::Network n) {
    WalletError e = make(ErrorKind::NoPublicNode);
    e.network = n;
    return e;
  }
  static WalletError not_synced(std::string t) { return with_text(ErrorKind::NotSynced, std::move(t)); }
  // The sync's own NotSynced: the node's chain does not let it go on.
  static WalletError sync_not_ready(std::string t) {
    WalletError e = not_synced(std::move(t));
    e.not_ready_to = NotReadyTo::Sync;
    return e;
  }
  // A deposit listing's own NotSynced.
  static WalletError listing_not_ready(std::string t) {
    WalletError e = not_synced(std::move(t));
    e.not_ready_to = NotReadyTo::ListDeposits;
    return e;
  }
  static WalletError cookie_unreadable(std::string t) { return with_text(ErrorKind::CookieUnreadable, std::move(t)); }
  static WalletError node_network_mismatch(std::string chain, chainspec::Network wallet) {
    WalletError e = with_text(ErrorKind::NodeNetworkMismatch, std::move(chain));
    e.network = wallet;
    return e;
  }
  static WalletError non_loopback_rpc(std::string t) { return with_text(ErrorKind::NonLoopbackRpc, std::move(t)); }
  static WalletError rpc(int64_t code, std::string msg) {
    WalletError e = with_text(ErrorKind::Rpc, std::move(msg));
    e.code = code;
    return e;
  }
  static WalletError params_download(std::string t) { return with_text(ErrorKind::ParamsDownload, std::move(t)); }
  static WalletError io(std::string t) { return with_text(ErrorKind::Io, std::move(t)); }
  static WalletError refused(std::string t) { return with_text(ErrorKind::Refused, std::move(t)); }
  static WalletError shielded_only(std::string t) { return with_text(ErrorKind::ShieldedOnly, std::move(t)); }
  static WalletError orchard_only(std::string t) { return with_text(ErrorKind::OrchardOnly, std::move(t)); }
  static WalletError watch_only(std::string t) { return with_text(ErrorKind::WatchOnly, std::move(t)); }
  static WalletError internal(std::string t) { return with_text(ErrorKind::Internal, std::move(t)); }

  // An operating-system error: its description, then " (os error N)".
  static WalletError from_io(int errnum);
  static WalletError from_io(const std::error_code& ec);
  // An I/O failure without an error number: its own description.
  static WalletError from_io(std::string description) { return io(std::move(description)); }

 private:
  static WalletError make(ErrorKind k) {
    WalletError e;
    e.kind = k;
    return e;
  }
  static WalletError with_text(ErrorKind k, std::string t) {
    WalletError e = make(k);
    e.text = std::move(t);
    return e;
  }
  static WalletError with_ab(ErrorKind k, uint64_t x, uint64_t y) {
    WalletError e = make(k);
    e.a = x;
    e.b = y;
    return e;
  }
};

std::string_view error_kind_name(ErrorKind k);

template <class T>
using Result = std::expected<T, WalletError>;
using Status = std::expected<void, WalletError>;

inline std::unexpected<WalletError> fail(WalletError e) { return std::unexpected<WalletError>(std::move(e)); }

// The failure of the sync a payment runs first, as the payment reports it: a
// wallet that cannot sync is not ready to send.
inline WalletError as_payment_failure(WalletError e) {
  if (e.kind == ErrorKind::NotSynced) e.not_ready_to = NotReadyTo::Send;
  return e;
}

// A failure met while listing deposits (a sync run first, or a refusal the
// wallet shares with its other answers), as the listing reports it: a wallet
// that cannot list is not ready to list deposits.
inline WalletError as_listing_failure(WalletError e) {
  if (e.kind == ErrorKind::NotSynced) e.not_ready_to = NotReadyTo::ListDeposits;
  return e;
}

// Length of the longest prefix of `bytes` that is valid UTF-8.
size_t utf8_valid_prefix(std::string_view bytes);
// Replaces each byte that is not part of valid UTF-8 with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Makes outside text safe to print: U+0009..U+000D and U+0085 become a space,
// other control characters (U+0000..U+001F, U+007F..U+009F) are dropped.
std::string sanitize_display(std::string_view text);

// The longest quote of outside text in a message, in characters.
inline constexpr size_t kMaxQuotedChars = 200;

// Outside text (node answers, file values) made fit for a message: bytes
// that are not UTF-8 as U+FFFD, passed through the display sanitiser, and
// cut after `max_chars` characters followed by "…". A hostile value can
// thus neither flood a message nor steer the terminal.
std::string quote_outside(std::string_view text, size_t max_chars = kMaxQuotedChars);

// True when every character is an ASCII hex digit (the empty text too).
bool is_hex(std::string_view text);

// Whole seconds since the Unix epoch; 0 for a clock before it.
uint64_t unix_now();

}  // namespace util

// Returns the error of a failed Result/Status from the enclosing function.
#define VE_TRY(expr)                                   \
  do {                                                 \
    auto&& ve_try_r_ = (expr);                         \
    if (!ve_try_r_) return ::util::fail(std::move(ve_try_r_).error()); \
  } while (0)

// The value of a successful Result, or return its error from the enclosing
// function (a GNU statement expression).
#define VE_TRYV(expr)                                                   \
  ({                                                                    \
    auto ve_tryv_r_ = (expr);                                           \
    if (!ve_tryv_r_) return ::util::fail(std::move(ve_tryv_r_).error()); \
    std::move(*ve_tryv_r_);                                             \
  })
