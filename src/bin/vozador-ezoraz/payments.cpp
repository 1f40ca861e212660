// The commands that move funds: send, sweep, shield and move-to-orchard. Each
// plans through the wallet, prints the notes about the network upgrades on
// standard error, asks for confirmation unless --yes, then signs, records and
// broadcasts the transaction and prints its txid.
#include <optional>
#include <string>
#include <string_view>

#include "bin/vozador-ezoraz/commands.hpp"
#include "bin/vozador-ezoraz/preview_display.hpp"
#include "bin/vozador-ezoraz/run_end.hpp"
#include "bin/vozador-ezoraz/terminal.hpp"
#include "util/text.hpp"

namespace cli {

namespace {

using util::ErrorKind;
using util::WalletError;

// Coinbase outputs need this many confirmations before they can be spent.
constexpr uint32_t kCoinbaseMaturity = 100;

// A broadcast that failed for a reason other than the node's rejection: the
// transaction is already recorded with its raw hex, the node may have taken
// it, and the next sync sends it again. The error says so, so that nobody
// pays a second time.
WalletError recorded_but_not_broadcast(const WalletError& e, std::string_view txid) {
  const std::string note = "; transaction " + std::string(txid) +
                           " is recorded in the wallet and the next sync broadcasts it again, so do not send it again";
  // The error keeps its kind when its message ends with its text; otherwise
  // the whole message is carried as an internal error.
  WalletError out = e;
  out.text += note;
  if (out.message() == e.message() + note) return out;
  return WalletError::internal(e.message() + note);
}

// Shows the preview and asks unless `yes`; then signs, records and
// broadcasts. Returns the txid, or none when the user declined ("Cancelled."
// is printed then).
util::Result<std::optional<std::string>> confirm_and_send(wallet::Wallet& w, const wallet::Preview& preview,
                                                          bool yes) {
  if (!yes) {
    const bool confirmed = VE_TRYV(confirm_preview(preview));
    if (!confirmed) {
      print_out("Cancelled.\n");
      return std::optional<std::string>();
    }
  }
  wallet::SignedTx signed_tx = VE_TRYV(w.sign_preview(preview));
  auto sent = w.broadcast_signed(signed_tx);
  if (!sent) {
    // A rejection removed the record: nothing was paid and the node's own
    // words say why. A wallet-file write that failed (Io) comes either
    // before the node is asked or after a rejection: the node has not taken
    // the transaction, and the raw hex may not be on disk, so the error
    // stays as it is.
    const ErrorKind kind = sent.error().kind;
    if (kind == ErrorKind::Rpc || kind == ErrorKind::Io) return util::fail(std::move(sent).error());
    return util::fail(recorded_but_not_broadcast(sent.error(), signed_tx.txid));
  }
  // The payment has left: whatever fails from here on must say so.
  note_sent(signed_tx.txid);
  return std::optional<std::string>(std::move(signed_tx.txid));
}

// The common ending of send, sweep and shield: the result line with the txid.
util::Result<bool> send_and_report(wallet::Wallet& w, const wallet::Preview& preview, bool yes,
                                   std::string_view result_prefix) {
  const std::optional<std::string> txid = VE_TRYV(confirm_and_send(w, preview, yes));
  if (!txid) return false;
  print_out(std::string(result_prefix) + *txid + "\n");
  return true;
}

}  // namespace

util::Status run_send(const cmd::Send& c, wallet::Wallet& w) {
  const uint64_t amount = VE_TRYV(util::parse_amount(c.amount));
  std::optional<std::string_view> memo;
  if (c.memo) memo = *c.memo;
  const wallet::Preview preview =
      VE_TRYV(c.from_shielded ? w.send_from_shielded(c.address, amount, memo) : w.send(c.address, amount, memo));
  const std::string_view trimmed = util::trim_unicode(c.address);
  if (trimmed.size() >= 2 && trimmed.starts_with("qu") && !w.nu1_status_next().first)
    print_err("Before the network upgrade NU1 the unified address is paid through its Sapling receiver.\n");
  VE_TRY(send_and_report(w, preview, c.yes, "Sent. txid "));
  return {};
}

util::Status run_sweep(const cmd::Sweep& c, wallet::Wallet& w) {
  const wallet::Preview preview = VE_TRYV(c.from ? w.sweep_address(*c.from, c.address) : w.sweep(c.address));
  VE_TRY(send_and_report(w, preview, c.yes, "Sent. txid "));
  return {};
}

util::Status run_shield(const cmd::Shield& c, wallet::Wallet& w) {
  const std::string pool = util::ascii_lower(c.pool);
  bool to_orchard = false;
  if (pool == "orchard" || pool == "unified")
    to_orchard = true;
  else if (pool != "sapling")
    return util::fail(WalletError::internal("unknown pool " + util::quote_outside(pool) + ": use orchard or sapling"));

  auto planned = c.from ? w.shield_address(*c.from, to_orchard) : w.shield_all(to_orchard);
  if (!planned) {
    const WalletError& e = planned.error();
    if (e.kind == ErrorKind::InsufficientFunds && e.b == 0) {
      if (const auto immature = w.immature_coinbase())
        return util::fail(WalletError::refused(
            "nothing to shield yet: " + util::format_amount(immature->first) +
            " TLN of mined coins is immature (coinbase needs " + std::to_string(kCoinbaseMaturity) +
            " confirmations); the first can be shielded in block " + std::to_string(immature->second)));
    }
    return util::fail(std::move(planned).error());
  }
  const wallet::Preview& preview = *planned;
  if (to_orchard && preview.pool != "orchard")
    print_err("Before the network upgrade NU1 coins are shielded into Sapling, not Orchard.\n");
  if (const auto [nu2_ahead, nu2] = w.nu2_status_next(); nu2_ahead && preview.pool == "sapling")
    print_err("Sapling notes can be spent only until block " + std::to_string(nu2 - 1) + " (NU2 is at block " +
              std::to_string(nu2) + "): then use move-to-orchard.\n");

  const bool sent = VE_TRYV(send_and_report(w, preview, c.yes, "Shielding sent. txid "));
  if (sent) {
    if (const auto immature = w.immature_coinbase())
      print_out("Still immature: " + util::format_amount(immature->first) +
                " TLN of mined coins; shield again from block " + std::to_string(immature->second) + ".\n");
  }
  return {};
}

util::Status run_move_to_orchard(const cmd::MoveToOrchard& c, wallet::Wallet& w) {
  uint32_t count = 0;
  for (;;) {
    auto planned = w.move_to_orchard();
    if (!planned) {
      const WalletError& e = planned.error();
      if (e.kind != ErrorKind::InsufficientFunds) return util::fail(std::move(planned).error());
      if (e.b != 0)
        print_out(util::format_amount(e.b) +
                  " TLN of Sapling notes is worth less than the fee to move it, and stays in Sapling.\n");
      else if (count == 0)
        print_out("No Sapling notes to move.\n");
      if (count != 0)
        print_out(std::to_string(count) +
                  " move transaction(s) sent: the amounts are Orchard once mined (see `balance`).\n");
      return {};
    }
    const wallet::Preview& preview = *planned;
    if (const auto [nu2_ahead, nu2] = w.nu2_status_next(); nu2_ahead)
      print_err("Sapling notes can be spent until block " + std::to_string(nu2 - 1) + ": from block " +
                std::to_string(nu2) + " (NU2) the network is Orchard only. This transaction expires at block " +
                std::to_string(preview.expiry_height) + ".\n");
    const std::optional<std::string> txid = VE_TRYV(confirm_and_send(w, preview, c.yes));
    if (!txid) return {};
    ++count;
    print_out("Move sent. txid " + *txid + "\n");
  }
}

}  // namespace cli
