// The exchange commands: deposit addresses, the address book, deposits after
// a cursor and the receipts of one address.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "address/address.hpp"
#include "bin/vozador-ezoraz/commands.hpp"
#include "bin/vozador-ezoraz/json_render.hpp"
#include "bin/vozador-ezoraz/terminal.hpp"
#include "exchange/book.hpp"
#include "exchange/deposits.hpp"
#include "exchange/server/server.hpp"
#include "util/text.hpp"

namespace cli {

namespace {

// Spaces go on the left up to width. Text already at or over width comes back unchanged and is
// never cut. For example, pad_left("7", 6) gives "     7".
std::string pad_left(std::string s, size_t width) { return s.size() >= width ? s : std::string(width - s.size(), ' ') + s; }
// Spaces go on the right, so the column after it lines up. Text longer than width shifts the rest
// of that row.
std::string pad_right(std::string s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }

}  // namespace

// An explicit --kind wins, and an unknown word is refused through parse_address_kind. Otherwise
// the kind is unified when the wallet can give a unified address, else Sapling. The new book entry
// is printed either as its bare address or as one compact JSON line.
util::Status run_deposit_address(const cmd::DepositAddress& c, wallet::Wallet& w) {
  records::AddressKind kind = records::AddressKind::Sapling;
  if (c.kind)
    kind = VE_TRYV(address::parse_address_kind(*c.kind));
  else if (w.unified_address())
    kind = records::AddressKind::Unified;
  // The view points into c.label, which outlives the call to new_deposit_address.
  std::optional<std::string_view> label;
  if (c.label) label = *c.label;
  const records::BookEntry e = VE_TRYV(exchange::new_deposit_address(w, kind, label));
  print_out((c.json ? deposit_address_json(e) : e.address) + "\n");
  return {};
}

util::Status run_deposit_addresses(const cmd::DepositAddresses& c, wallet::Wallet& w) {
  // The book is read straight from the wallet's stored data. This command neither syncs nor
  // contacts a node.
  const auto& book = w.data().exchange.addresses;
  if (c.json) {
    print_out(deposit_book_json(book) + "\n");
    return {};
  }
  std::string out;
  for (const auto& e : book) {
    // Each row is the index right-aligned in six columns and the kind padded to eight, then the
    // address. Index 3 starts the row with five spaces and "3 ".
    out += pad_left(std::to_string(e.index), 6) + " " + pad_right(std::string(records::address_kind_display(e.kind)), 8) +
           " " + e.address;
    // Labels are passed through sanitize_display before being shown. The JSON form leaves them as
    // stored.
    if (e.label) out += "  [" + util::sanitize_display(*e.label) + "]";
    out += "\n";
  }
  print_out(out);
  return {};
}

util::Status run_deposits(const cmd::Deposits& c, wallet::Wallet& w) {
  // A sync that cannot go on leaves the wallet not ready to list.
  if (auto synced = w.sync_unreported(); !synced)
    return util::fail(util::as_listing_failure(std::move(synced).error()));
  std::optional<std::string_view> cursor;
  if (c.cursor) cursor = *c.cursor;
  // The rows come from the stored state; the node is asked afterwards.
  exchange::ListingQuery q = VE_TRYV(exchange::prepare_listing(w, cursor, c.minconf, c.limit));
  // The query is moved into finish_listing, so q must not be touched afterwards.
  const exchange::DepositPage page = VE_TRYV(exchange::finish_listing(std::move(q)));
  if (c.json) {
    print_out(deposits_page_json(page) + "\n");
    return {};
  }
  std::string out;
  // A reorganisation below the cursor is reported before any rows. It gives the height and the
  // cursor to list again from.
  if (page.reorg)
    out += "REORG below the cursor (height " + std::to_string(page.reorg->cursor_height) + "): list again from " +
           page.reorg->rewind_cursor + "\n";
  for (const auto& r : page.deposits) {
    out += r.id + " " + pad_left(std::to_string(r.height), 8) + " " + pad_left(std::to_string(r.confirmations), 4) +
           " conf " + util::format_amount(r.value) + " TLN " + r.pool + " " + r.address;
    if (r.label) out += " [" + util::sanitize_display(*r.label) + "]";
    if (r.memo) out += " memo: " + *r.memo;
    out += "\n";
  }
  // With no next cursor the line still appears, ending right after "next cursor: ".
  out += "next cursor: " + page.next_cursor.value_or("") + "\n";
  if (page.more) out += "(more: ask again with the next cursor)\n";
  print_out(out);
  return {};
}

util::Status run_received(const cmd::Received& c, wallet::Wallet& w) {
  // Unlike run_deposits, a failed sync is returned here as it is, without conversion to a listing
  // failure.
  VE_TRY(w.sync_unreported());
  const exchange::ReceivedSummary s = VE_TRYV(exchange::received_by_address(w, c.address, c.minconf));
  if (c.json) {
    print_out(received_json(s) + "\n");
    return {};
  }
  // The summary fits on one line: address, index, optional sanitized label, the amount with at
  // least minconf confirmations, the pending amount and the number of deposits.
  print_out(s.address + " (index " + std::to_string(s.diversifier_index) + (s.label ? ", " + util::sanitize_display(*s.label) : "") +
            "): " + util::format_amount(s.received) + " TLN with " + std::to_string(s.minconf) + "+ confirmations, " +
            util::format_amount(s.pending) + " TLN pending, " + std::to_string(s.deposits.size()) + " deposits\n");
  return {};
}

// The += appends to the file name instead of adding a path component. "a/main.wallet" gives
// "a/main.wallet.rpc-token".
std::filesystem::path default_token_file(const std::filesystem::path& wallet_path) {
  std::filesystem::path p = wallet_path;
  p += ".rpc-token";
  return p;
}

std::string serve_start_line(chainspec::Network network, bool watch_only, const std::filesystem::path& wallet_path,
                             const server::SocketAddress& local, const std::filesystem::path& token_file,
                             uint32_t minconf) {
  // Watch-only wallets are named as such, and the text ends with a newline for print_err.
  return "Serving " + std::string(chainspec::network_name(network)) + " " + (watch_only ? "watch-only " : "") +
         "wallet " + wallet_path.string() + " on http://" + local.to_text() + " (token in " + token_file.string() +
         "); default minconf " + std::to_string(minconf) + ".\n";
}

namespace {

// Far longer than any process runs; keeps the pause representable on every
// clock.
constexpr uint64_t kLongestSyncInterval = 1ull << 32;

}  // namespace

// The configuration is filled in before bind: listen address, token, interval, minconf and the
// loopback switch. The start line is printed only after binding, so it shows the address the
// listener actually has. The wallet is moved into serve, so w must not be used after the last
// line.
util::Status run_serve(const cmd::Serve& c, wallet::Wallet& w) {
  server::ServerConfig config;
  if (c.listen) {
    config.listen = *c.listen;
  } else {
    // Without --listen the server listens on loopback, on the exchange port from the network's
    // parameters.
    config.listen.host = "127.0.0.1";
    config.listen.port = chainspec::params(w.network()).exchange_port;
  }
  const std::filesystem::path token_file = c.token_file ? *c.token_file : default_token_file(w.path());
  config.token = VE_TRYV(server::load_or_create_token(token_file));
  // The pause is clamped to between 1 second and 2^32 seconds. A --sync-interval of 0 becomes 1,
  // so sync rounds never run back to back.
  config.sync_interval = std::chrono::seconds(std::clamp<uint64_t>(c.sync_interval, 1, kLongestSyncInterval));
  config.minconf = c.minconf;
  config.allow_non_loopback = c.allow_non_loopback;
  server::Listener listener = VE_TRYV(server::bind(config));
  const server::SocketAddress local = VE_TRYV(listener.local_address());
  // Requests without a minconf use at least 1; the line names what they get.
  print_err(serve_start_line(w.network(), w.watch_only(), w.path(), local, token_file, std::max<uint32_t>(c.minconf, 1)));
  // The stop signal is shared with the server loop through the pointer.
  auto stop = std::make_shared<chainsync::StopSignal>();
  return server::serve(std::move(listener), std::move(w), config, std::move(stop));
}

}  // namespace cli
