// Idempotent withdrawals and shields: the request id's record is saved
// before the transaction is broadcast, so a repeated request (after a
// time-out or a crash) finds it and never builds a second transaction.
#include "exchange/withdraw.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "rpc/client.hpp"
#include "util/text.hpp"

namespace exchange {

namespace {

using util::WalletError;

constexpr size_t kMaxRequestIdBytes = 128;

bool request_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

std::vector<records::Payment> normalise(std::span<const PaymentRequest> requests) {
  std::vector<records::Payment> out;
  out.reserve(requests.size());
  for (const auto& r : requests) {
    records::Payment p;
    p.to = std::string(util::trim_unicode(r.address));
    p.amount = r.amount;
    if (r.memo && !r.memo->empty()) p.memo = *r.memo;
    out.push_back(std::move(p));
  }
  return out;
}

// The exchange path never syncs inline: its caller keeps the wallet current.
// Turns the wallet's auto-sync switch off for one operation.
class NoInlineSync {
 public:
  explicit NoInlineSync(wallet::Wallet& w) : wallet_(w), was_on_(w.auto_sync()) { wallet_.set_auto_sync(false); }
  ~NoInlineSync() { wallet_.set_auto_sync(was_on_); }
  NoInlineSync(const NoInlineSync&) = delete;
  NoInlineSync& operator=(const NoInlineSync&) = delete;

 private:
  wallet::Wallet& wallet_;
  bool was_on_;
};

// The sync thread may not have seen a reorganisation that replaced the
// wallet's tip yet: the payment is then previewed and built after a sync,
// on the node's chain, instead of on anchors the node has dropped (it would
// refuse the transaction, and the request id would keep that refusal).
util::Status follow_reorganisation(wallet::Wallet& wallet) {
  VE_TRY(wallet.sync_if_tip_left());
  return {};
}

// A stored record answered again: its transaction is sent once more while
// it is pending, and the record comes back unchanged.
records::SendRecord replay(const wallet::Wallet& wallet, const records::SendRecord& record) {
  rebroadcast_if_pending(wallet, record);
  return record;
}

}  // namespace

util::Result<std::string> check_request_id(std::string_view text) {
  const std::string_view id = util::trim_unicode(text);
  const bool ok = !id.empty() && id.size() <= kMaxRequestIdBytes &&
                  std::all_of(id.begin(), id.end(), request_id_char);
  if (!ok) return util::fail(WalletError::invalid_amount("request_id: 1 to 128 characters of A-Z a-z 0-9 - _ . :"));
  return std::string(id);
}

util::Result<records::SendRecord> withdraw(wallet::Wallet& wallet, std::string_view request_id,
                                           std::span<const PaymentRequest> requests) {
  if (wallet.watch_only()) return util::fail(wallet::watch_only_refusal("a withdrawal needs a spending key"));
  const std::string id = VE_TRYV(check_request_id(request_id));
  // No payment and no answer about one while a deeper reorganisation stands.
  if (auto refused = wallet.fork_refusal()) return util::fail(std::move(*refused));
  std::vector<records::Payment> payments = normalise(requests);

  const auto& sends = wallet.data().exchange.sends;
  if (const auto it = sends.find(id); it != sends.end()) {
    if (it->second.shield)
      return util::fail(WalletError::refused("request_id " + util::quote_outside(id) + " was already used for a shield"));
    if (it->second.payments != payments)
      return util::fail(WalletError::refused("request_id " + util::quote_outside(id) + " was already used for different payments"));
    return replay(wallet, it->second);
  }

  const NoInlineSync no_sync(wallet);
  VE_TRY(follow_reorganisation(wallet));
  const wallet::Preview preview = VE_TRYV(wallet.prepare_withdrawal(payments));
  const wallet::SignedTx signed_tx = VE_TRYV(wallet.sign_preview(preview));
  return record_and_broadcast(wallet, id, std::move(payments), false, preview.fee, signed_tx);
}

util::Result<records::SendRecord> shield(wallet::Wallet& wallet, std::string_view request_id,
                                         std::optional<uint32_t> max_inputs) {
  if (wallet.watch_only()) return util::fail(wallet::watch_only_refusal("shielding needs a spending key"));
  const std::string id = VE_TRYV(check_request_id(request_id));
  if (auto refused = wallet.fork_refusal()) return util::fail(std::move(*refused));

  const auto& sends = wallet.data().exchange.sends;
  if (const auto it = sends.find(id); it != sends.end()) {
    if (!it->second.shield)
      return util::fail(WalletError::refused("request_id " + util::quote_outside(id) + " was already used for a withdrawal"));
    return replay(wallet, it->second);
  }

  const NoInlineSync no_sync(wallet);
  VE_TRY(follow_reorganisation(wallet));
  const wallet::Preview preview =
      VE_TRYV(wallet.shield(std::nullopt, true, max_inputs.value_or(kDefaultShieldInputs)));
  const wallet::SignedTx signed_tx = VE_TRYV(wallet.sign_preview(preview));
  return record_and_broadcast(wallet, id, {}, true, preview.fee, signed_tx);
}

util::Result<records::SendRecord> record_and_broadcast(wallet::Wallet& wallet, std::string_view request_id,
                                                       std::vector<records::Payment> payments, bool shield,
                                                       uint64_t fee, const wallet::SignedTx& signed_tx) {
  records::SendRecord record;
  record.request_id = std::string(request_id);
  record.txid = signed_tx.txid;
  record.payments = std::move(payments);
  record.shield = shield;
  record.fee = fee;
  record.expiry_height = signed_tx.expiry_height;
  record.created = util::unix_now();
  record.raw_hex = signed_tx.raw_hex;
  record.window_from = signed_tx.window_from;
  record.lowest_note = signed_tx.lowest_note;

  auto& sends = wallet.data().exchange.sends;
  std::optional<records::SendRecord> replaced;
  if (const auto it = sends.find(record.request_id); it != sends.end()) replaced = it->second;
  sends.insert_or_assign(record.request_id, record);

  records::PendingTx* filled = nullptr;
  for (auto& p : wallet.data().pending) {
    if (p.txid != signed_tx.txid || !p.raw_hex.empty()) continue;
    p.raw_hex = signed_tx.raw_hex;
    filled = &p;
    break;
  }

  // Nothing leaves the wallet before the record is on disk. When the save
  // fails, memory goes back to what the file holds: a record or a raw
  // transaction known only in memory could be sent by the sync's
  // rebroadcast or a replay, and after a restart the same request id would
  // pay again with a second transaction.
  if (auto saved = wallet.save(); !saved) {
    if (replaced)
      sends.insert_or_assign(record.request_id, std::move(*replaced));
    else
      sends.erase(record.request_id);
    if (filled) filled->raw_hex.clear();
    // Nothing will send the signed transaction now: its coins are free
    // again, and a repeated request builds a new one.
    wallet.release_unsent(signed_tx.txid);
    (void)wallet.save();
    return util::fail(std::move(saved).error());
  }

  const util::Result<std::string> outcome = wallet::broadcast_tx(signed_tx, wallet.data().rpc);
  const bool rejected = !outcome && outcome.error().kind == util::ErrorKind::Rpc;
  if (rejected) {
    // Set before the pending record is settled, so that one save stores
    // both; when that save fails the rejection still stands in memory and
    // goes to disk with the next save.
    record.rejected = outcome.error().message();
    sends.insert_or_assign(record.request_id, record);
  }
  VE_TRY(wallet.record_broadcast(signed_tx, outcome));
  if (rejected) return util::fail(outcome.error());
  // Any other failure leaves the transaction pending, for the sync's
  // rebroadcast or a replay to send again.
  return record;
}

void rebroadcast_if_pending(const wallet::Wallet& wallet, const records::SendRecord& record) {
  if (record.raw_hex.empty()) return;
  if (withdrawal_status(wallet, record.txid).status != "pending") return;
  auto client = rpc::NodeClient::create(wallet.data().rpc);
  if (!client) return;
  (void)client->send_raw_transaction(record.raw_hex, record.txid);
}

WithdrawalStatus withdrawal_status(const wallet::Wallet& wallet, std::string_view txid) {
  WithdrawalStatus s;
  s.txid = util::ascii_lower(util::trim_unicode(txid));
  const records::WalletData& data = wallet.data();
  const std::optional<records::SaplingState>& scan = data.sapling;
  const uint32_t scanned = scan && scan->tip ? scan->tip->height : 0;

  const records::SendRecord* sent = nullptr;
  for (const auto& [id, r] : data.exchange.sends) {
    if (r.txid != s.txid) continue;
    sent = &r;
    s.request_id = r.request_id;
    s.expiry_height = r.expiry_height;
    s.error = r.rejected;
    break;
  }

  // Once final, its record keeps its block, whatever later resets do.
  if (sent && sent->final_height != 0) {
    const uint32_t h = sent->final_height;
    s.status = "mined";
    s.height = h;
    s.confirmations = std::max<uint32_t>(scanned >= h ? scanned - h + 1 : 0, kFinalConfirmations);
    s.final = true;
    return s;
  }
  // The same reading that settles the payment says whether it is final.
  if (const std::optional<uint32_t> h = wallet::mined_height(data, s.txid)) {
    s.status = "mined";
    s.height = *h;
    s.confirmations = *h > scanned ? 1 : scanned - *h + 1;
    s.final = wallet::final_height(data, s.txid) == h;
    if (s.final) s.confirmations = std::max<uint32_t>(s.confirmations, kFinalConfirmations);
    return s;
  }
  for (const auto& p : data.pending) {
    if (p.txid != s.txid) continue;
    s.status = "pending";
    s.expiry_height = p.expiry_height;
    return s;
  }
  if (sent) {
    // An unsettled one reads "pending" whatever the node said when it was
    // sent: the chain held it once. Given up after that, it reads "expired".
    if (sent->withdrawn_height != 0)
      s.status = "pending";
    else if (sent->rejected && !sent->expired)
      s.status = "rejected";
    else if (wallet::send_reads_expired(data, *sent))
      s.status = "expired";
    else
      s.status = "pending";
    return s;
  }
  s.status = "unknown";
  return s;
}

}  // namespace exchange
