// Where the chain view holds a transaction mined, and the pending records
// of payments that were not made: those whose raw transaction never
// reached the wallet file (released at once, or at the next open), and the
// notes the owner reads to tell the user.
#include <algorithm>
#include <string>
#include <utility>

#include "wallet/wallet.hpp"

namespace wallet {

std::optional<uint32_t> mined_height(const records::WalletData& data, const std::string& txid) {
  if (data.sapling)
    if (const auto it = data.sapling->txs.find(txid); it != data.sapling->txs.end() && it->second.height)
      return it->second.height;
  if (const auto it = data.transparent.txs.find(txid); it != data.transparent.txs.end() && it->second.height)
    return it->second.height;
  return std::nullopt;
}

std::optional<uint32_t> final_height(const records::WalletData& data, const std::string& txid) {
  if (data.sapling && data.sapling->tip)
    if (const auto it = data.sapling->txs.find(txid); it != data.sapling->txs.end() && it->second.height &&
                                                       uint64_t{*it->second.height} + kReorgDepth <=
                                                           data.sapling->tip->height)
      return it->second.height;
  if (const auto it = data.transparent.txs.find(txid);
      it != data.transparent.txs.end() && it->second.deep && it->second.height)
    return it->second.height;
  return std::nullopt;
}

void Wallet::note_unmade(const records::PendingTx& p, bool never_sent, std::string reason) {
  if (unmade_.size() >= kMaxUnmadeNotes) unmade_.erase(unmade_.begin());
  unmade_.push_back(UnmadePayment{p.txid, p.to, p.amount, never_sent, std::move(reason)});
}

void Wallet::note_unmade(const records::SendRecord& s, std::string reason) {
  uint64_t amount = 0;
  for (const auto& p : s.payments) amount += p.amount;
  records::PendingTx p;
  p.txid = s.txid;
  p.to = s.payments.empty() ? std::string() : s.payments.front().to;
  p.amount = amount;
  note_unmade(p, false, std::move(reason));
}

void Wallet::release_unsent(std::string_view txid) {
  auto& pending = data_.pending;
  const auto it = std::find_if(pending.begin(), pending.end(), [&](const records::PendingTx& p) {
    return p.txid == txid && p.raw_hex.empty();
  });
  if (it == pending.end()) return;
  note_unmade(*it, true, {});
  pending.erase(it);
}

bool Wallet::settle_unsent() {
  bool changed = false;
  std::vector<records::PendingTx> kept;
  kept.reserve(data_.pending.size());
  for (auto& p : data_.pending) {
    // A transaction the chain view holds mined reached a node, whatever its
    // record says.
    if (p.raw_hex.empty() && !mined_height(data_, p.txid)) {
      // The exchange stores a withdrawal's raw transaction in its record
      // before anything is sent: that transaction may be out.
      for (const auto& [id, send] : data_.exchange.sends) {
        if (send.txid != p.txid || send.raw_hex.empty()) continue;
        p.raw_hex = send.raw_hex;
        break;
      }
      changed = true;
      if (p.raw_hex.empty()) {
        note_unmade(p, true, {});
        continue;
      }
    }
    kept.push_back(std::move(p));
  }
  data_.pending = std::move(kept);
  return changed;
}

}  // namespace wallet
