/*
 * Implements WalletError's names and message texts, plus the UTF-8 and display-text helpers.
 * error_kind_name indexes a name table that follows ErrorKind's order. message() builds each
 * variant's text from the fields its constructor filled, and from_io turns OS error numbers into
 * Io errors. quote_outside runs utf8_lossy, then sanitize_display, then a cut by character count,
 * so outside text reaches a message as bounded, printable UTF-8.
 */
#include "util/error.hpp"

#include <array>
#include <chrono>
#include <cstring>

namespace util {

namespace {

// The table is indexed by the ErrorKind value, so its 34 entries must stay in the enum's exact
// order. A new variant needs its name at the same position.
constexpr std::array<std::string_view, kErrorKindCount> kNames = {
    "WrongPassphrase", "FileExists", "WalletInUse", "FileNotFound", "CorruptWalletFile",
    "UnsupportedWalletVersion", "InvalidSeedPhrase", "InvalidKey", "InvalidAddress",
    "ShieldedNotSupported", "WrongNetwork", "MainnetNotSupported", "InvalidAmount",
    "AmountBelowDust", "InsufficientFunds", "FeeCapExceeded", "TooManyInputs", "PreviewStale",
    "NodeUnreachable", "NodeBusy", "InvalidNodeUrl", "NoPublicNode", "NotSynced",
    "CookieUnreadable", "NodeNetworkMismatch", "NonLoopbackRpc", "Rpc", "ParamsDownload", "Io",
    "Refused", "ShieldedOnly", "OrchardOnly", "WatchOnly", "Internal"};

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8_seq_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // Only shortest encodings are accepted. Lead bytes C0, C1 and F5..FF are refused. The second
  // byte's range narrows for E0 and F0 (overlong forms), ED (surrogates) and F4 (above U+10FFFF).
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, for example a lone trailing E2.
  if (i + n > s.size()) return 0;
  // Only the second byte has the narrowed range; later continuation bytes may be anywhere in
  // 80..BF.
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

// There is no range check, so k must be a declared ErrorKind value.
std::string_view error_kind_name(ErrorKind k) { return kNames[static_cast<size_t>(k)]; }

std::string_view WalletError::name() const { return error_kind_name(kind); }

std::string WalletError::message() const {
  using K = ErrorKind;
  auto net = [&] { return std::string(chainspec::network_name(network)); };
  auto n = [](uint64_t v) { return std::to_string(v); };
  switch (kind) {
    case K::WrongPassphrase: return "wrong passphrase (or the wallet file was modified)";
    // Paths are carried as raw bytes, so they go through utf8_lossy; most other texts are appended
    // as given.
    case K::FileExists: return "wallet file already exists: " + utf8_lossy(text);
    case K::WalletInUse: return "wallet is open in another program (GUI or CLI): " + utf8_lossy(text);
    case K::FileNotFound: return "wallet file not found: " + utf8_lossy(text);
    case K::CorruptWalletFile: return "wallet file is corrupt: " + text;
    case K::UnsupportedWalletVersion: return "unsupported wallet file version " + n(a);
    case K::InvalidSeedPhrase: return "invalid seed phrase: " + text;
    case K::InvalidKey: return "invalid key: " + text;
    case K::InvalidAddress: return "invalid address: " + text;
    case K::ShieldedNotSupported:
      return "shielded addresses are not supported by this transparent-only wallet: " + text;
    case K::WrongNetwork: return "address is for " + text + ", but this wallet is on " + net();
    case K::MainnetNotSupported:
      return "Mainnet is not supported yet: its SLIP-44 coin type is not decided";
    case K::InvalidAmount: return "invalid amount: " + text;
    case K::AmountBelowDust:
      return "amount " + n(a) + " zats is below the dust threshold of " + n(b) + " zats";
    case K::InsufficientFunds:
      return "insufficient funds: need " + n(a) + " zats, spendable " + n(b) + " zats";
    case K::FeeCapExceeded: return "fee " + n(a) + " zats exceeds the safety cap of " + n(b) + " zats";
    case K::TooManyInputs:
      return "too many inputs; at most " + n(a) + " per transaction (sweep again for the rest)";
    case K::PreviewStale: return "preview is stale: " + text + "; preview again";
    case K::NodeUnreachable: return "node unreachable: " + text;
    case K::NodeBusy: return "node busy: " + text;
    case K::InvalidNodeUrl:
      return "node URL must use https (http only on 127.0.0.1/localhost/[::1]): " + text;
    case K::NoPublicNode: return "there is no public node for " + net() + " yet; use your own node";
    case K::NotSynced:
      // This inner switch handles each NotReadyTo value. The return after it catches a value
      // outside the enum and uses the Send wording.
      switch (not_ready_to) {
        case NotReadyTo::Send: return "not ready to send: " + text;
        case NotReadyTo::Sync: return "not ready to sync: " + text;
        case NotReadyTo::ListDeposits: return "not ready to list deposits: " + text;
      }
      return "not ready to send: " + text;
    case K::CookieUnreadable: return "cannot read RPC cookie: " + text;
    case K::NodeNetworkMismatch: return "node is on chain '" + text + "', wallet is " + net();
    case K::NonLoopbackRpc:
      return "RPC URL must be a loopback address (127.0.0.1/localhost/[::1]): " + text;
    case K::Rpc: return "node RPC error " + std::to_string(code) + ": " + text;
    case K::ParamsDownload: return "could not get the Sapling parameters: " + text;
    case K::Io: return "I/O error: " + text;
    case K::Refused: return "refused: " + text;
    case K::ShieldedOnly: return text;
    case K::OrchardOnly: return text;
    case K::WatchOnly: return "watch-only wallet: " + text;
    case K::Internal: return "internal error: " + text;
  }
  // Reached only when kind holds a value outside the enum's cases.
  return "internal error: unknown error";
}

WalletError WalletError::from_io(int errnum) {
  char buf[256];
  // GNU strerror_r returns the description (possibly not in buf).
  const char* desc = strerror_r(errnum, buf, sizeof buf);
  return io(std::string(desc) + " (os error " + std::to_string(errnum) + ")");
}

WalletError WalletError::from_io(const std::error_code& ec) {
  // Only the system and generic categories carry OS error numbers. A code from any other category
  // would mean something else, so that category's own message is used instead.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return from_io(ec.value());
  return io(ec.message());
}

size_t utf8_valid_prefix(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t n = utf8_seq_len(bytes, i);
    // Stops at the first invalid sequence. For "ab\xFF" the result is 2.
    if (n == 0) break;
    i += n;
  }
  return i;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = utf8_seq_len(bytes, i);
    if (n == 0) {
      // Each invalid byte gets its own U+FFFD, and scanning resumes at the next byte. A cut-off E2
      // 82 therefore becomes two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string sanitize_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      // Tab, LF, VT, FF and CR become a space so that words stay apart; the other C0 controls and
      // DEL are dropped.
      if (c >= 0x09 && c <= 0x0D) out += ' ';
      ++i;
      continue;
    }
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        // NEL is a line break, so it becomes a space; the rest of C1 is dropped. A C2 that is the
        // text's last byte is copied unchanged.
        if (d == 0x85) out += ' ';
        i += 2;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::string quote_outside(std::string_view text, size_t max_chars) {
  // Only a bounded head is looked at: at most 4 bytes a character, with
  // room for control characters that the sanitiser drops.
  const size_t head = max_chars * 4 + 4096;
  // cut is set as soon as the head is shortened, so "…" is appended even when the shortened head
  // holds fewer than max_chars characters.
  bool cut = text.size() > head;
  std::string clean = sanitize_display(utf8_lossy(text.substr(0, std::min(text.size(), head))));
  size_t chars = 0, i = 0;
  // Worked example: max_chars 3 on "héllo" stops after "hél" (4 bytes). i is 4 while clean has 6
  // bytes, so the text is cut to 4 bytes and "…" is appended.
  while (i < clean.size() && chars < max_chars) {
    i += utf8_seq_len(clean, i);  // valid UTF-8 by now: never 0
    ++chars;
  }
  if (i < clean.size()) {
    clean.resize(i);
    cut = true;
  }
  if (cut) clean += "\u2026";
  return clean;
}

bool is_hex(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

uint64_t unix_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  // duration_cast truncates toward zero to whole seconds.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace util
