// Kept verdicts on withdrawals and shields and the blocks they rest on, and
// the wallet's view of the chain beyond one scan: the locator, and a
// reorganisation deeper than the scan follows.
//
// A final verdict rests on the block its transaction is in, a verdict that
// gave a payment up on the block at its expiry height. Every round that
// read one chain asks the node about them: one question while nothing
// changed, since the highest block found on the node's chain vouches for
// all below it. A verdict whose block the node's chain replaced is
// withdrawn: the payment reads "pending" again, its coins stay locked, and
// the operator is told. It stands again when the node holds the block
// again, and is otherwise settled anew by a scan that sees the payment.
//
// The locator keeps hashes of the blocks the wallet's scans passed, also
// across a rescan. When the node's chain parts from them deeper than the
// scan follows, the highest block of it the node still holds is L: until a
// scan from L + 1 or lower has passed the highest block stored before, or
// the node holds that block again, rescans start at L + 1 or lower and
// nothing is given up.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sapling/scan_driver.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

namespace {

// The block a standing verdict rests on; none without one.
std::optional<std::pair<uint32_t, const std::string*>> verdict_block(const records::SendRecord& s) {
  if (s.verdict_hash.empty() || s.withdrawn_height != 0) return std::nullopt;
  if (s.final_height != 0) return std::pair(s.final_height, &s.verdict_hash);
  if (s.expired) return std::pair(s.expiry_height, &s.verdict_hash);
  return std::nullopt;
}

records::SendRecord* send_of(const SendsByTxid& sends, const chainsync::VerdictBlock& v, bool withdrawn) {
  const auto [from, to] = sends.equal_range(v.txid);
  for (auto it = from; it != to; ++it) {
    records::SendRecord& s = *it->second;
    if (withdrawn) {
      if (s.withdrawn_height == v.height && s.withdrawn_hash == v.hash) return &s;
    } else if (const auto b = verdict_block(s); b && b->first == v.height && *b->second == v.hash) {
      return &s;
    }
  }
  return nullptr;
}

// Thins the locator below its highest block; its lowest block stays, and
// every block within twice the reorganisation depth, so that the block a
// reorganisation just deeper than the wallet follows left in place is
// found exactly.
void thin_locator(std::map<uint32_t, std::string>& locator) {
  if (locator.size() < 2) return;
  const uint32_t top = locator.rbegin()->first;
  const uint32_t lowest = locator.begin()->first;
  std::erase_if(locator, [&](const auto& kv) {
    const uint32_t h = kv.first;
    return h != lowest && top - h > 2 * kReorgDepth && !sapling::keeps_hash(h, top);
  });
}

// Takes the scan state's blocks into the locator: the scan's own hashes
// where both hold one.
void take_scanned(std::map<uint32_t, std::string>& locator, const records::SaplingState& s) {
  for (const auto& [h, hash] : s.recent_hashes) locator.insert_or_assign(h, hash);
  for (const auto& p : s.history) locator.emplace(p.height, p.block_hash);
  if (s.tip) locator.insert_or_assign(s.tip->height, s.tip->block_hash);
  thin_locator(locator);
}

}  // namespace

std::optional<std::string> block_hash_at(const records::WalletData& data, uint32_t height) {
  if (!data.sapling) return std::nullopt;
  const auto& s = *data.sapling;
  if (auto it = s.note_blocks.find(height); it != s.note_blocks.end()) return it->second;
  if (auto it = s.recent_hashes.find(height); it != s.recent_hashes.end()) return it->second;
  if (s.tip && s.tip->height == height) return s.tip->block_hash;
  for (const auto& p : s.history)
    if (p.height == height) return p.block_hash;
  return std::nullopt;
}

void rest_verdict(records::SendRecord& send, std::string hash) {
  send.verdict_hash = std::move(hash);
  send.verdict_checked = false;
  send.withdrawn_height = 0;
  send.withdrawn_hash.clear();
  send.withdrawn_expired = false;
  if (send.withdrawn_rejected && !send.rejected) send.rejected = std::move(send.withdrawn_rejected);
  send.withdrawn_rejected.reset();
}

std::vector<chainsync::VerdictBlock> verdict_blocks(const records::WalletData& data) {
  std::vector<chainsync::VerdictBlock> out;
  for (const auto& [id, s] : data.exchange.sends) {
    if (s.withdrawn_height != 0) {
      if (!s.withdrawn_hash.empty()) out.push_back({s.txid, s.withdrawn_height, s.withdrawn_hash, false, true});
    } else if (const auto b = verdict_block(s)) {
      out.push_back({s.txid, b->first, *b->second, s.verdict_checked, false});
    }
  }
  return out;
}

namespace {

// What pending payments and withdrawn verdicts hold, by the members named.
std::unordered_set<std::string> locked(const records::WalletData& data,
                                       std::vector<std::string> records::PendingTx::*pending,
                                       std::vector<std::string> records::SendRecord::*send) {
  std::unordered_set<std::string> out;
  for (const auto& p : data.pending) out.insert((p.*pending).begin(), (p.*pending).end());
  for (const auto& [id, s] : data.exchange.sends)
    if (s.withdrawn_height != 0) out.insert((s.*send).begin(), (s.*send).end());
  return out;
}

}  // namespace

std::unordered_set<std::string> locked_outpoints(const records::WalletData& data) {
  return locked(data, &records::PendingTx::inputs, &records::SendRecord::spent_inputs);
}

std::unordered_set<std::string> locked_nullifiers(const records::WalletData& data) {
  return locked(data, &records::PendingTx::nullifiers, &records::SendRecord::spent_nullifiers);
}

void seed_locator(records::WalletData& data) {
  if (!data.chain.locator.empty() || !data.sapling) return;
  take_scanned(data.chain.locator, *data.sapling);
}

SendsByTxid sends_by_txid(records::WalletData& data) {
  SendsByTxid out;
  out.reserve(data.exchange.sends.size());
  for (auto& [id, s] : data.exchange.sends) out.emplace(s.txid, &s);
  return out;
}

void Wallet::keep_spent(records::SendRecord& send, const records::PendingTx* pending) const {
  if (!send.spent_inputs.empty() || !send.spent_nullifiers.empty()) return;
  if (pending) {
    send.spent_inputs = pending->inputs;
    send.spent_nullifiers = pending->nullifiers;
    return;
  }
  // A payment final before this was kept: the scan state's spends and the
  // transparent record say what it spent.
  if (data_.sapling && data_.sapling->tip) {
    for (const auto& n : data_.sapling->tip->notes)
      if (n.spent_in == send.txid && !n.nullifier.empty()) send.spent_nullifiers.push_back(n.nullifier);
    for (const auto& n : data_.sapling->tip->orchard_notes)
      if (n.spent_in == send.txid && !n.nullifier.empty()) send.spent_nullifiers.push_back(n.nullifier);
  }
  if (const auto it = data_.transparent.txs.find(send.txid); it != data_.transparent.txs.end())
    for (const auto& [txid, index] : it->second.inputs) send.spent_inputs.push_back(txid + ":" + std::to_string(index));
}

void Wallet::drop_withdrawn_records() {
  for (const auto& [id, s] : data_.exchange.sends) {
    if (s.withdrawn_height == 0) continue;
    // The scan state may be left on the chain that replaced nothing yet
    // (its scan refused to follow): its record of the payment at the
    // replaced block goes, so nothing reads it mined or final there.
    if (data_.sapling)
      if (const auto it = data_.sapling->txs.find(s.txid);
          it != data_.sapling->txs.end() && it->second.height == s.withdrawn_height) {
        const auto hash = block_hash_at(data_, s.withdrawn_height);
        if (!hash || *hash == s.withdrawn_hash) data_.sapling->txs.erase(it);
      }
    // A transparent height is read again from the node; one read at the
    // replaced block is not the payment's any more.
    if (const auto it = data_.transparent.txs.find(s.txid); it != data_.transparent.txs.end()) {
      it->second.deep = false;
      if (it->second.height == s.withdrawn_height) it->second.height.reset();
    }
  }
}

Wallet::WatchApplied Wallet::apply_watch(const chainsync::ChainWatchReport& watch) {
  WatchApplied out;
  const SendsByTxid sends = sends_by_txid(data_);
  std::unordered_map<std::string_view, const records::PendingTx*> pending;
  if (!watch.withdraw.empty())
    for (const auto& p : data_.pending) pending.emplace(p.txid, &p);
  for (const auto& v : watch.withdraw) {
    records::SendRecord* s = send_of(sends, v, false);
    if (!s) continue;
    const auto p = pending.find(s->txid);
    keep_spent(*s, p == pending.end() ? nullptr : p->second);
    s->withdrawn_height = v.height;
    s->withdrawn_hash = v.hash;
    s->withdrawn_expired = s->expired;
    s->final_height = 0;
    s->expired = false;
    s->verdict_hash.clear();
    s->verdict_checked = false;
    if (s->rejected) s->withdrawn_rejected = std::exchange(s->rejected, std::nullopt);
    out.withdrawn.push_back(s->txid + " (block " + std::to_string(v.height) + ")");
    out.changed = true;
  }
  for (const auto& v : watch.stand_again) {
    records::SendRecord* s = send_of(sends, v, true);
    if (!s) continue;
    if (s->withdrawn_expired) s->expired = true;
    else s->final_height = v.height;
    rest_verdict(*s, v.hash);
    s->verdict_checked = true;
    out.changed = true;
  }
  for (const auto& v : watch.checked)
    if (records::SendRecord* s = send_of(sends, v, false); s && !s->verdict_checked) {
      s->verdict_checked = true;
      out.changed = true;
    }

  auto& chain = data_.chain;
  if (watch.compared && chain.compare) {
    chain.compare = false;
    out.changed = true;
  }
  if (watch.trim_above && !chain.fork) {
    chain.locator.erase(chain.locator.upper_bound(*watch.trim_above), chain.locator.end());
    out.changed = true;
  }
  if (watch.deep_fork && !chain.locator.empty()) {
    const uint32_t l = *watch.deep_fork;
    if (!chain.fork) {
      const auto& [top, hash] = *chain.locator.rbegin();
      chain.fork = records::DeepFork{l, top, hash};
    } else {
      chain.fork->last_shared = std::min(chain.fork->last_shared, l);
    }
    chain.last_fork = chain.fork;
    // What lies above L may be mined anywhere above it on the node's
    // chain: every payment not settled is seen only by a scan from L + 1.
    const uint32_t from = chain.fork->last_shared + 1;
    for (auto& p : data_.pending)
      if (p.window_from > from) p.window_from = from;
    for (auto& [id, s] : data_.exchange.sends)
      if (s.final_height == 0 && !s.expired && s.window_from > from) s.window_from = from;
    // And a transparent height above L is read again.
    for (auto& [txid, rec] : data_.transparent.txs)
      if (rec.height && *rec.height > chain.fork->last_shared) rec.deep = false;
    out.changed = true;
  }
  return out;
}

bool Wallet::follow_chain(const sapling::ChainDiff& diff, bool scan_ran, bool top_held) {
  auto& chain = data_.chain;
  if (!data_.sapling) return false;
  const records::ChainWatch before = chain;
  if (chain.fork) {
    const records::DeepFork& fork = *chain.fork;
    const uint64_t from = uint64_t{fork.last_shared} + 1;
    const auto& s = *data_.sapling;
    const bool passed = scan_knows_from(data_, from) && s.tip && s.tip->height >= fork.top_height;
    if (!diff.refused && (passed || (scan_ran && top_held))) {
      // Settled: the locator is taken from the chain just scanned, above
      // the blocks both chains share.
      chain.locator.erase(chain.locator.upper_bound(fork.last_shared), chain.locator.end());
      take_scanned(chain.locator, s);
      chain.fork.reset();
    }
  } else if (!chain.compare && !diff.refused) {
    // Whatever the scan kept of this round is of the node's chain (a
    // refused one kept nothing).
    if (diff.shared) chain.locator.erase(chain.locator.upper_bound(*diff.shared), chain.locator.end());
    take_scanned(chain.locator, *data_.sapling);
  }
  return !(chain == before);
}

}  // namespace wallet
