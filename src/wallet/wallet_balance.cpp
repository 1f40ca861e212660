// The balance by pool and kind and the maturity of mined coins.
#include <algorithm>
#include <limits>

#include "wallet/spendable.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

namespace {

// Stored amounts are each below the money limit, but a damaged file could
// hold anything: a sum stops at the largest value instead of wrapping.
void add_to(uint64_t& sum, uint64_t v) {
  sum = v > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + v;
}

template <class Notes>
uint64_t note_sum(const Notes& notes) {
  uint64_t s = 0;
  for (const auto& n : notes) add_to(s, n.value);
  return s;
}

}  // namespace

BalanceSummary Wallet::balance() const {
  BalanceSummary b;
  const auto pending = locked_outpoints(data_);
  const uint64_t next = uint64_t{data_.transparent.height} + 1;
  for (const auto& u : data_.transparent.utxos) {
    if (pending.contains(tx::outpoint_text(u))) continue;
    if (!u.coinbase) {
      add_to(b.transparent, u.satoshis);
    } else if (!mature_at(u.height, next)) {
      add_to(b.immature, u.satoshis);
    } else if (allow_unshielded_coinbase_) {
      add_to(b.transparent, u.satoshis);
    } else {
      add_to(b.coinbase_to_shield, u.satoshis);
    }
  }
  // A pending payment stays recorded until it is final; once mined, its
  // change is an unspent output or a scanned note and counts there. Change
  // that another pending payment spends counts nowhere: the spender's own
  // change is what is left of it. Which output the spender takes is not
  // known, only from which transaction: a payment to the wallet's own
  // address whose received note the next payment spends leaves the pending
  // figures without its change too. Those figures are only shown; nothing
  // is spent on their word.
  const auto& ttxs = data_.transparent.txs;
  const records::ScanPoint* tip = data_.sapling && data_.sapling->tip ? &*data_.sapling->tip : nullptr;
  const auto spent_from = pending_spent_txid_set(data_.pending);
  for (const auto& p : data_.pending) {
    if (spent_from.contains(p.txid)) continue;
    const auto t = ttxs.find(p.txid);
    if (t == ttxs.end() || !t->second.height || *t->second.height > data_.transparent.height)
      add_to(b.pending_change, p.change);
    bool scanned = false;
    if (tip) {
      const auto s = data_.sapling->txs.find(p.txid);
      scanned = s != data_.sapling->txs.end() && s->second.height && *s->second.height <= tip->height;
    }
    if (!scanned) {
      add_to(b.sapling_pending, p.shielded_change);
      add_to(b.orchard_pending, p.orchard_change);
    }
  }
  // A payment whose final verdict a scan unsettled keeps its coins locked
  // while its block is gone: its change counts as pending until a scan
  // shows it mined again.
  for (const auto& [id, send] : data_.exchange.sends) {
    if (send.withdrawn_height == 0 || mined_height(data_, send.txid)) continue;
    add_to(b.pending_change, send.change);
    add_to(b.sapling_pending, send.shielded_change);
    add_to(b.orchard_pending, send.orchard_change);
  }
  const uint64_t sapling = note_sum(spendable_sapling_notes());
  (sapling_allowed_next() ? b.sapling : b.sapling_frozen) = sapling;
  b.orchard = note_sum(spendable_orchard_notes());

  for (uint64_t v : {b.transparent, b.immature, b.coinbase_to_shield, b.pending_change, b.sapling, b.sapling_pending,
                     b.orchard, b.orchard_pending})
    add_to(b.total, v);
  b.height = data_.transparent.height;
  return b;
}

std::optional<std::pair<uint64_t, uint32_t>> Wallet::immature_coinbase() const {
  const uint64_t next = uint64_t{data_.transparent.height} + 1;
  std::optional<std::pair<uint64_t, uint32_t>> out;
  for (const auto& u : data_.transparent.utxos) {
    if (!u.coinbase || mature_at(u.height, next)) continue;
    const uint64_t ripe = std::min<uint64_t>(uint64_t{u.height} + kCoinbaseMaturity, UINT32_MAX);
    if (!out) out.emplace(0, static_cast<uint32_t>(ripe));
    add_to(out->first, u.satoshis);
    out->second = std::min(out->second, static_cast<uint32_t>(ripe));
  }
  return out;
}

}  // namespace wallet
