/*
 * Tests the wallet's text helpers through input and expected-output tables. They cover the name
 * and message of each WalletError kind and the conversions that rename not-ready errors for
 * listing or sending. They also cover cleaning and length-bounding text for display, the hex
 * check, Unicode space trimming and splitting, and the printable-prefix scan. Error comparisons
 * use WalletError equality, so a case passes only if both kind and message match.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "util/error.hpp"
#include "util/text.hpp"

using util::WalletError;
using chainspec::Network;

// The table must hold exactly one row per kind, in kind order. The static_assert ties the row
// count to kErrorKindCount, so adding a kind without a row does not compile. The loop checks that
// each row's kind equals its index, so a reordered row fails.
TEST(WalletErrorText, EveryVariant) {
  struct Row {
    WalletError e;
    const char* name;
    const char* message;
  };
  // shielded_only and orchard_only rows expect their argument back unchanged as the whole message,
  // with no prefix.
  const Row rows[] = {
      {WalletError::wrong_passphrase(), "WrongPassphrase", "wrong passphrase (or the wallet file was modified)"},
      {WalletError::file_exists("/w/a.wallet"), "FileExists", "wallet file already exists: /w/a.wallet"},
      {WalletError::wallet_in_use("/w"), "WalletInUse", "wallet is open in another program (GUI or CLI): /w"},
      {WalletError::file_not_found("/w"), "FileNotFound", "wallet file not found: /w"},
      {WalletError::corrupt("x"), "CorruptWalletFile", "wallet file is corrupt: x"},
      {WalletError::unsupported_version(7), "UnsupportedWalletVersion", "unsupported wallet file version 7"},
      {WalletError::invalid_seed_phrase("x"), "InvalidSeedPhrase", "invalid seed phrase: x"},
      {WalletError::invalid_key("x"), "InvalidKey", "invalid key: x"},
      {WalletError::invalid_address("x"), "InvalidAddress", "invalid address: x"},
      {WalletError::shielded_not_supported("x"), "ShieldedNotSupported",
       "shielded addresses are not supported by this transparent-only wallet: x"},
      {WalletError::wrong_network("Mainnet", Network::Testnet), "WrongNetwork",
       "address is for Mainnet, but this wallet is on Testnet"},
      {WalletError::mainnet_not_supported(), "MainnetNotSupported",
       "Mainnet is not supported yet: its SLIP-44 coin type is not decided"},
      {WalletError::invalid_amount("x"), "InvalidAmount", "invalid amount: x"},
      {WalletError::amount_below_dust(5, 54), "AmountBelowDust", "amount 5 zats is below the dust threshold of 54 zats"},
      {WalletError::insufficient_funds(10, 3), "InsufficientFunds", "insufficient funds: need 10 zats, spendable 3 zats"},
      {WalletError::fee_cap_exceeded(9, 8), "FeeCapExceeded", "fee 9 zats exceeds the safety cap of 8 zats"},
      {WalletError::too_many_inputs(50), "TooManyInputs",
       "too many inputs; at most 50 per transaction (sweep again for the rest)"},
      {WalletError::preview_stale("x"), "PreviewStale", "preview is stale: x; preview again"},
      {WalletError::node_unreachable("x"), "NodeUnreachable", "node unreachable: x"},
      {WalletError::node_busy("x"), "NodeBusy", "node busy: x"},
      {WalletError::invalid_node_url("x"), "InvalidNodeUrl",
       "node URL must use https (http only on 127.0.0.1/localhost/[::1]): x"},
      {WalletError::no_public_node(Network::Mainnet), "NoPublicNode",
       "there is no public node for Mainnet yet; use your own node"},
      {WalletError::not_synced("x"), "NotSynced", "not ready to send: x"},
      {WalletError::cookie_unreadable("x"), "CookieUnreadable", "cannot read RPC cookie: x"},
      {WalletError::node_network_mismatch("main", Network::Regtest), "NodeNetworkMismatch",
       "node is on chain 'main', wallet is Regtest"},
      {WalletError::non_loopback_rpc("x"), "NonLoopbackRpc",
       "RPC URL must be a loopback address (127.0.0.1/localhost/[::1]): x"},
      {WalletError::rpc(-26, "bad"), "Rpc", "node RPC error -26: bad"},
      {WalletError::params_download("x"), "ParamsDownload", "could not get the Sapling parameters: x"},
      {WalletError::io("x"), "Io", "I/O error: x"},
      {WalletError::refused("x"), "Refused", "refused: x"},
      {WalletError::shielded_only("Only shielded."), "ShieldedOnly", "Only shielded."},
      {WalletError::orchard_only("Only Orchard."), "OrchardOnly", "Only Orchard."},
      {WalletError::watch_only("x"), "WatchOnly", "watch-only wallet: x"},
      {WalletError::internal("x"), "Internal", "internal error: x"},
  };
  // std::size works on the array at compile time, so a mismatch is caught before any test runs.
  static_assert(std::size(rows) == util::kErrorKindCount);
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(static_cast<size_t>(rows[i].e.kind), i) << rows[i].name;
    EXPECT_EQ(rows[i].e.name(), rows[i].name);
    EXPECT_EQ(rows[i].e.message(), rows[i].message);
  }
}

// A NotSynced names what waits; a listing's (and a sync's a listing ran)
// names the listing, and other kinds pass unchanged.
TEST(WalletErrorText, NotSyncedNamesWhatWaits) {
  // sync_not_ready and listing_not_ready share a kind with not_synced but differ only in the word
  // after "not ready to".
  EXPECT_EQ(WalletError::sync_not_ready("x").message(), "not ready to sync: x");
  EXPECT_EQ(WalletError::listing_not_ready("x").message(), "not ready to list deposits: x");
  // as_listing_failure renames both the sync and the send variants to the listing text. Any other
  // kind, shown here with internal, comes back equal to its input.
  EXPECT_EQ(util::as_listing_failure(WalletError::sync_not_ready("x")).message(), "not ready to list deposits: x");
  EXPECT_EQ(util::as_listing_failure(WalletError::not_synced("x")).message(), "not ready to list deposits: x");
  EXPECT_EQ(util::as_listing_failure(WalletError::internal("x")), WalletError::internal("x"));
  // as_payment_failure maps the listing text back to the send text.
  EXPECT_EQ(util::as_payment_failure(WalletError::listing_not_ready("x")).message(), "not ready to send: x");
}

TEST(WalletErrorText, PathWithInvalidUtf8) {
  // The lone 0xFF byte is not valid UTF-8 and comes out as U+FFFD, encoded EF BF BD, with the
  // bytes around it kept.
  EXPECT_EQ(WalletError::file_not_found("/tmp/a\xFF" "b").message(), "wallet file not found: /tmp/a\xEF\xBF\xBD" "b");
}

TEST(WalletErrorText, FromIo) {
  // An errno value gives the system's text followed by "(os error N)". A string argument is used
  // as given after the "I/O error: " prefix.
  EXPECT_EQ(WalletError::from_io(ENOENT).message(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(WalletError::from_io(std::string("short read")).message(), "I/O error: short read");
}

// Tab, CR, LF, VT and FF each become one space, so CRLF gives two spaces and no run is collapsed.
// ESC, DEL, NUL and C1 controls are dropped, except U+0085, which becomes a space. The rest of
// ESC's sequence stays as visible text. Other non-ASCII characters pass unchanged.
TEST(SanitizeDisplay, ControlCharacters) {
  struct Row {
    std::string in, want;
  };
  const Row rows[] = {
      {"", ""},
      {"a\tb", "a b"},
      {"a\r\nb", "a  b"},
      {"a\x0b\x0c" "b", "a  b"},
      {"x\x1b[31my", "x[31my"},
      {"x\x7fy", "xy"},
      {std::string("x\0y", 3), "xy"},
      {"x\xC2\x85y", "x y"},       // U+0085 next line
      {"x\xC2\x80\xC2\x9Fy", "xy"},  // other C1 controls
      {"caf\xC3\xA9\xC2\xA0!", "caf\xC3\xA9\xC2\xA0!"},  // accents and U+00A0 kept
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},  // U+2028 kept
      {"  two  spaces ", "  two  spaces "},
  };
  for (const auto& r : rows) EXPECT_EQ(util::sanitize_display(r.in), r.want) << r.in;
}

// Cleans as sanitize_display does, then keeps at most 200 characters and appends U+2026 if more
// remained. Characters are counted as code points, not bytes: 201 copies of the two-byte é keep
// 200 of them (400 bytes) plus the ellipsis. Three hundred dropped BEL bytes before "ok" add no
// ellipsis, yet a megabyte of ESC bytes still yields the ellipsis alone.
TEST(QuoteOutside, CleansAndBounds) {
  std::string e201, e200;
  for (int i = 0; i < 201; ++i) e201 += "\u00e9";
  for (int i = 0; i < 200; ++i) e200 += "\u00e9";
  // Dropped control characters do not count against the bound.
  const std::string controls = std::string(300, '\x07') + "ok";
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"chain \x1b[31mmain\r\n", "chain [31mmain  "},
      {"a\xff\xc2\x9b" "b", "a\ufffdb"},  // an invalid byte; a C1 control (U+009B) dropped
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x') + "\u2026"},
      {e201, e200 + "\u2026"},
      {controls, "ok"},
      {std::string(1 << 20, '9'), std::string(200, '9') + "\u2026"},
      {std::string(1 << 20, '\x1b'), "\u2026"},  // nothing displayable, but cut all the same
  };
  // Only the first 40 bytes are printed on failure, so the megabyte rows do not flood the log.
  for (const auto& [in, want] : rows) EXPECT_EQ(util::quote_outside(in), want) << in.substr(0, 40);
}

TEST(IsHex, Table) {
  // The empty string counts as hex, and both letter cases are accepted.
  EXPECT_TRUE(util::is_hex(""));
  EXPECT_TRUE(util::is_hex("0123456789abcdefABCDEF"));
  // Spaces, non-hex letters and a two-byte non-ASCII sequence are all rejected, so only ASCII 0-9,
  // a-f and A-F pass.
  for (const char* s : {" ", "x", "g", "12 ", "\xD9\xA1"}) EXPECT_FALSE(util::is_hex(s)) << s;
}

// Checks that the clock returns seconds since the epoch, not zero or a small count.
TEST(UnixNow, IsRecent) { EXPECT_GT(util::unix_now(), 1700000000u); }

TEST(UnicodeSpace, TrimAndSplit) {
  // Multi-byte Unicode spaces at either end are trimmed along with ASCII space.
  EXPECT_EQ(util::trim_unicode("\xE2\x80\x83 a b\xE3\x80\x80"), "a b");
  EXPECT_EQ(util::trim_unicode(" \t\n"), "");
  // U+00A0 and a double newline both separate words, and empty pieces between separators are not
  // returned.
  auto w = util::split_unicode_space("  one\xC2\xA0two\n\nthree ");
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], "one");
  EXPECT_EQ(w[1], "two");
  EXPECT_EQ(w[2], "three");
  // U+200B (zero width space) is not white space.
  EXPECT_EQ(util::split_unicode_space("a\xE2\x80\x8B" "b").size(), 1u);
}

// printable_prefix returns the length of the leading run of bytes 0x20 to 0x7E. NUL, 0x1F, DEL,
// 0x80 and 0xFF end it. A quote and a backslash end it only when passed in the optional stop set.
// Each stopper is placed at offsets 0 to 20 of a 21-byte text: "\x7f" after five 'a' gives 5,
// while '"' there gives 21 without the stop set.
TEST(Text, PrintablePrefixStopsAtTheFirstOtherByteWhereverItSits) {
  // Each stopping byte at every place of a text longer than two words.
  const std::string stoppers[] = {std::string(1, '\0'), "\x1f", "\x7f", "\x80", "\xff", "\"", "\\"};
  for (const auto& b : stoppers) {
    for (size_t at = 0; at <= 20; ++at) {
      const std::string text = std::string(at, 'a') + b + std::string(20 - at, '~');
      const bool stop = b != "\"" && b != "\\";
      EXPECT_EQ(util::printable_prefix(text), stop ? at : text.size()) << at;
      EXPECT_EQ(util::printable_prefix(text, "\"\\"), at) << at;
    }
  }
  EXPECT_EQ(util::printable_prefix(""), 0u);
  // Space and tilde are the two ends of the printable range, so all 19 bytes count.
  EXPECT_EQ(util::printable_prefix(" ~ 0123456789abcdef"), 19u);
}
