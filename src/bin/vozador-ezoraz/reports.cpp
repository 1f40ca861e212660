// The report and address commands: addresses, balance, history, receive,
// z-address, unified-address, status, sync and rescan.
#include "bin/vozador-ezoraz/reports.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "bin/vozador-ezoraz/commands.hpp"
#include "bin/vozador-ezoraz/json_render.hpp"
#include "bin/vozador-ezoraz/terminal.hpp"
#include "chainspec/network.hpp"
#include "util/text.hpp"

namespace cli {

namespace {

// Confirmations a mined output needs before it may be spent or shielded.
constexpr uint32_t kCoinbaseMaturity = 100;
// The Testnet's NU1 height, until which its mined coins may be spent
// without shielding.
constexpr uint32_t kTestnetNu1 = 16529;

std::string tln(uint64_t zats) { return util::format_amount(zats) + " TLN"; }

// Takes the lookup's result as it came, so a failed lookup passes its own error on; only the
// address goes to standard output.
util::Status print_address(util::Result<address::AddressRow> row) {
  if (!row) return util::fail(std::move(row).error());
  print_out(row->address + "\n");
  return {};
}

}  // namespace

// ---- Texts ---------------------------------------------------------------------

std::string address_row_kind_text(uint8_t kind) {
  // Any kind other than the receive and change rows, whatever its value, reads as "Imported".
  switch (kind) {
    case address::kRowReceive: return "Receive";
    case address::kRowChange: return "Change";
    default: return "Imported";
  }
}

// Labels may come from an exchange client: shown without control characters.
std::string label_suffix(std::string_view label) { return "  [" + util::sanitize_display(label) + "]"; }
std::string number_text(uint32_t height) { return std::to_string(height); }
std::string pending_text() { return "pending"; }
std::string fee_suffix(uint64_t fee) { return " fee " + util::format_amount(fee); }
std::string nothing_yet_text() { return "nothing yet"; }

// Pads on the right; for example, "Change" with width 8 gets two spaces, and a text longer than
// the width comes back whole.
std::string pad_right(std::string_view text, size_t width) {
  std::string s(text);
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Pads on the left; for example, "pending" with width 8 becomes " pending", which right-aligns the
// history's height column.
std::string pad_left(std::string_view text, size_t width) {
  std::string s;
  if (text.size() < width) s.append(width - text.size(), ' ');
  s.append(text);
  return s;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  // The bound includes text.size(), so the last word is taken even without a trailing space: for
  // "a  b", the loop yields "a", skips the empty piece between the two spaces, yields "b", and
  // stops at start 5.
  while (start <= text.size()) {
    const size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

util::WalletError watch_only_export_refused() {
  return util::WalletError::watch_only(
      "this wallet cannot export that key (a watch-only wallet exports at most what it imported)");
}

// ---- Commands -------------------------------------------------------------------

util::Status run_addresses(wallet::Wallet& w) {
  // The note is printed and the row listing below still runs after it.
  if (w.watch_only())
    print_out(
        "A watch-only wallet has no transparent addresses. Its shielded addresses: z-address, unified-address, "
        "deposit-addresses.\n");
  for (const auto& row : w.transparent_address_rows()) {
    // The kind is padded to 8 characters, the length of "Imported", so the paths line up; rows
    // without a path end after the kind.
    std::string line = row.address + "  " + pad_right(address_row_kind_text(row.kind), 8) + " " + row.path.value_or("");
    if (row.label) line += label_suffix(*row.label);
    print_out(line + "\n");
  }
  return {};
}

namespace {

// While a deeper reorganisation stands, what a report shows may not hold on
// the node's chain: said on standard error before it.
void warn_of_fork(const wallet::Wallet& w) {
  if (const std::string text = w.fork_warning(); !text.empty()) print_err("warning: " + text + "\n");
}

}  // namespace

util::Status run_balance(wallet::Wallet& w) {
  const wallet::BalanceSummary b = VE_TRYV(w.balance_after_sync());
  warn_of_fork(w);
  const chainspec::Network net = w.network();
  if (w.watch_only()) {
    if (incoming_only(w.keys()))
      print_out(
          "Watch-only (incoming viewing key): amounts are everything RECEIVED since the birthday; spends are not "
          "visible. This wallet cannot spend.\n");
    else
      print_out("Watch-only (full viewing key): balances are exact; this wallet cannot spend.\n");
  }
  print_out("Height:            " + number_text(b.height) + "\n");
  print_out("Spendable:         " + tln(b.transparent) + "\n");
  if (const auto immature = w.immature_coinbase())
    print_out("Immature coinbase: " + tln(b.immature) + " (needs " + std::to_string(kCoinbaseMaturity) +
              " confirmations; the first can be shielded in block " + number_text(immature->second) + ")\n");
  else
    print_out("Immature coinbase: " + tln(b.immature) + " (needs " + std::to_string(kCoinbaseMaturity) +
              " confirmations)\n");
  if (b.coinbase_to_shield != 0) {
    // The Testnet hint is about the next block; at UINT32_MAX the height is kept rather than
    // wrapping to 0.
    const uint32_t after = b.height == UINT32_MAX ? b.height : b.height + 1;
    const std::string hint =
        net == chainspec::Network::Testnet && !chainspec::nu1_active_at(net, after)
            ? "Mainnet rule; on Testnet until block " + number_text(kTestnetNu1) +
                  ", --testnet-allow-unshielded-coinbase spends it directly"
            : "shield it first: vozador-ezoraz shield";
    print_out("Mined, must be shielded: " + tln(b.coinbase_to_shield) + "  (" + hint + ")\n");
  }
  print_out("Pending change:    " + tln(b.pending_change) + "\n");
  print_out("Shielded (Sapling): " + tln(b.sapling) + " spendable, " + tln(b.sapling_pending) + " pending\n");
  print_out("Shielded (Orchard): " + tln(b.orchard) + " spendable, " + tln(b.orchard_pending) + " pending\n");
  if (b.sapling_frozen != 0) {
    const uint32_t nu2 = chainspec::nu2_height(net);
    // With an NU2 height below 2, the "from block" part is left out of the frozen line.
    const std::string from = nu2 >= 2 ? " from block " + number_text(nu2) : "";
    print_out("Sapling, frozen:   " + tln(b.sapling_frozen) + " (cannot be spent: Tovalin " +
              std::string(chainspec::network_name(net)) + " is Orchard only" + from + ")\n");
  }
  // The move advice appears only while NU2 still lies ahead and some spendable Sapling balance
  // remains.
  if (const auto [ahead, nu2] = w.nu2_status_next(); ahead && b.sapling != 0)
    print_out("  Move the Sapling balance to Orchard before block " + number_text(nu2) +
              " (NU2), after which Sapling notes can never be spent: vozador-ezoraz move-to-orchard\n");
  print_out("Total:             " + tln(b.total) + "\n");
  return {};
}

util::Status run_history(const cmd::History& c, wallet::Wallet& w) {
  const auto entries = VE_TRYV(w.history_after_sync(c.limit));
  warn_of_fork(w);
  for (const auto& e : entries) {
    // Mined entries show their height; unmined ones show "pending". Both are right-aligned to 8
    // characters.
    std::string line = e.txid + " " + pad_left(e.height ? number_text(*e.height) : pending_text(), 8) + " ";
    // The magnitude of the most negative amount does not fit the signed type.
    const uint64_t magnitude = e.amount < 0 ? uint64_t{0} - static_cast<uint64_t>(e.amount)
                                            : static_cast<uint64_t>(e.amount);
    // For example, an amount of -5 is cast to 2^64-5, and 0 minus that gives 5, so the line reads
    // "-" followed by 5 zats formatted.
    line += (e.amount < 0 ? "-" : "+") + util::format_amount(magnitude) + " TLN";
    if (e.fee) line += fee_suffix(*e.fee);
    // At most one tag is added: coinbase comes before Orchard, and Orchard before plain shielded.
    if (e.coinbase)
      line += " coinbase";
    else if (e.orchard)
      line += " shielded (Orchard)";
    else if (e.shielded)
      line += " shielded";
    if (!e.addresses.empty()) {
      line += " to ";
      for (size_t i = 0; i < e.addresses.size(); ++i) {
        if (i != 0) line += ",";
        // Addresses are joined with a bare comma and no space.
        line += e.addresses[i];
      }
    }
    line += "\n";
    for (const auto& m : e.memos) line += "    memo: " + m + "\n";
    print_out(line);
  }
  return {};
}

util::Status run_receive(const cmd::Receive& c, wallet::Wallet& w) {
  // new_ chooses a fresh address over the current one; a failure returns before any warning is
  // printed.
  auto row = c.new_ ? w.new_receive_address() : w.receive_address();
  if (!row) return util::fail(std::move(row).error());
  // The warning goes to standard error, so standard output holds only the address line.
  print_err(
      "Transparent mining address, COINBASE ONLY: for block rewards from your miner or a pool. Nothing else can pay "
      "it. Payers use your unified address (unified-address). Shield mined coins into Orchard with `shield`.\n");
  return print_address(std::move(row));
}

util::Status run_z_address(const cmd::ZAddress& c, wallet::Wallet& w) {
  return print_address(c.new_ ? w.new_sapling_address() : w.sapling_address());
}

util::Status run_unified_address(const cmd::UnifiedAddress& c, wallet::Wallet& w) {
  return print_address(c.new_ ? w.new_unified_address() : w.unified_address());
}

util::Status run_status(wallet::Wallet& w) {
  const rpc::NodeStatus status = w.node_status();
  warn_of_fork(w);
  print_out("Node: " + w.data().rpc.describe() + "\n");
  print_out(status_json(status) + "\n");
  if (w.watch_only())
    print_out("Wallet: WATCH-ONLY (" + std::string(viewing_key_kind_text(incoming_only(w.keys()))) +
              " viewing key)\n");
  const auto& data = w.data();
  // "nothing yet" is shown when the wallet has no Sapling data or that data has no scanned tip.
  const std::string scanned =
      data.sapling && data.sapling->tip ? number_text(data.sapling->tip->height) : nothing_yet_text();
  // Without Sapling data, the birthday is shown as 1.
  const uint32_t birthday = data.sapling ? data.sapling->birthday : 1;
  print_out("Wallet: scanned to " + scanned + ", transparent as of " + number_text(data.transparent.height) +
            " (birthday " + number_text(birthday) + ", scan starts at block " + number_text(wallet::scan_start(data)) +
            ")\n");
  // From where its scan starts the wallet can neither see these mined nor
  // give them up.
  for (const wallet::HeldPayment& h : wallet::held_payments(data))
    print_out("Held: payment " + h.txid +
              " expired unmined where the scan cannot see it, so its coins stay locked; rescan from block " +
              number_text(h.rescan_from) + " or lower\n");
  return {};
}

namespace {

// What a sync found that the user must hear of, however it ended.
void print_sync_warnings(const chainsync::SyncOutcome& o) {
  // Each warning appears only when the sync filled it in, all on standard error, before the
  // summary line.
  if (o.mempool_error) print_err("warning: " + *o.mempool_error + "\n");
  if (o.mined_after_expired) print_err("warning: a withdrawal or shield was " + *o.mined_after_expired + "\n");
  if (o.verdicts_withdrawn) print_err("warning: " + *o.verdicts_withdrawn + "\n");
  if (o.given_up_again) print_err("warning: " + *o.given_up_again + "\n");
}

}  // namespace

util::Status run_sync(wallet::Wallet& w) {
  const chainsync::SyncOutcome o = VE_TRYV(w.sync());
  print_sync_warnings(o);
  warn_of_fork(w);
  print_out("Synced to block " + number_text(o.node_height) + ": " + std::to_string(o.new_addresses) +
            " new addresses, " + std::to_string(o.unspent_outputs) + " unspent transparent outputs\n");
  return {};
}

util::Status run_rescan(const cmd::Rescan& c, wallet::Wallet& w) {
  const chainsync::SyncOutcome o = VE_TRYV(w.rescan(c.birthday));
  print_sync_warnings(o);
  warn_of_fork(w);
  // The start block is computed from the wallet data after the rescan has returned, together with
  // the node height the rescan reached.
  print_out("Rescanned from block " + number_text(wallet::scan_start(w.data())) + " to height " +
            number_text(o.node_height) + "\n");
  return {};
}

}  // namespace cli
