// How low a rescan must start. A rescan forgets what the wallet saw of the
// chain below its start: a payment mined there, or one that spends notes
// received there, is never seen mined again, the sync lets it go as expired
// unmade once the chain passes its expiry, and the exchange reads "expired"
// and pays it a second time. So a reset of the scan may not start above the
// lowest block a scan must cover to see each payment the wallet still
// answers for.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "wallet/wallet.hpp"

namespace wallet {

namespace {

// The lowest block of the wallet's notes that the payment spends: the notes
// the scan saw it spend, and, while it is pending, those whose nullifiers it
// names. A rescan must see those notes: it recognises a payment that sends
// nothing back to the wallet only by its spending them.
std::optional<uint32_t> lowest_spent_note(const records::WalletData& data, const std::string& txid,
                                          const records::PendingTx* pending) {
  if (!data.sapling || !data.sapling->tip) return std::nullopt;
  std::optional<uint32_t> lowest;
  auto take = [&](const auto& notes) {
    for (const auto& n : notes) {
      const bool spent_here = n.spent_in ? *n.spent_in == txid
                                         : pending && !n.nullifier.empty() &&
                                               std::find(pending->nullifiers.begin(), pending->nullifiers.end(),
                                                         n.nullifier) != pending->nullifiers.end();
      if (spent_here) lowest = std::min(lowest.value_or(n.height), n.height);
    }
  };
  take(data.sapling->tip->notes);
  take(data.sapling->tip->orchard_notes);
  return lowest;
}

// The lowest block a rescan may start at and still see the payment:
// - the lowest of the notes it spends, when the wallet knows them (it can
//   only be mined above them, and a scan from there sees them spent);
// - else the block it is mined in, once that is final;
// - else, not mined or not final, the lower of that block and what its
//   expiry allows: it was built for a target height of at least
//   expiry - kExpiryDelta, and a reorganisation may mine it up to the
//   window lower still.
// Never below block 1, which is also the answer for an expiry of 0 (no
// expiry at all) with nothing else known.
uint32_t lowest_block(const records::WalletData& data, const std::string& txid, uint32_t expiry,
                      const records::PendingTx* pending) {
  if (const auto note = lowest_spent_note(data, txid, pending)) return std::max<uint32_t>(*note, 1);
  const std::optional<uint32_t> mined = mined_height(data, txid);
  const uint32_t safe = data.sapling && data.sapling->tip ? std::min(data.sapling->tip->height, data.transparent.height) : 0;
  if (mined && uint64_t{*mined} + (kFinalConfirmations - 1) <= safe) return std::max<uint32_t>(*mined, 1);
  int64_t lowest = expiry == 0 ? 1 : int64_t{expiry} - chainspec::kExpiryDelta - kReorgWindow;
  if (mined) lowest = std::min<int64_t>(lowest, *mined);
  return static_cast<uint32_t>(std::max<int64_t>(lowest, 1));
}

}  // namespace

util::Status Wallet::check_rescan_start(uint32_t start) const {
  std::optional<std::pair<uint32_t, const std::string*>> floor;
  auto take = [&](const std::string& txid, uint32_t expiry, const records::PendingTx* pending) {
    const uint32_t lowest = lowest_block(data_, txid, expiry, pending);
    if (!floor || lowest < floor->first) floor.emplace(lowest, &txid);
  };

  // Every payment not yet final, nor given up.
  for (const auto& p : data_.pending) take(p.txid, p.expiry_height, &p);
  // Every withdrawal and shield a rescan could turn to "expired": mined, or
  // still reading "pending". One that reads "expired" already (unmined, the
  // scan at or past its expiry and the window) does not constrain, nor does
  // a rejected one, which the node refused when it was sent.
  const uint32_t scanned = data_.sapling && data_.sapling->tip ? data_.sapling->tip->height : 0;
  for (const auto& [id, send] : data_.exchange.sends) {
    if (send.rejected) continue;
    const bool reads_expired = send.expiry_height != 0 && !mined_height(data_, send.txid) &&
                               uint64_t{scanned} >= uint64_t{send.expiry_height} + kReorgWindow;
    if (reads_expired) continue;
    const auto p = std::find_if(data_.pending.begin(), data_.pending.end(),
                                [&](const records::PendingTx& x) { return x.txid == send.txid; });
    take(send.txid, send.expiry_height, p == data_.pending.end() ? nullptr : &*p);
  }

  if (!floor || start <= floor->first) return {};
  const std::string lowest = std::to_string(floor->first);
  return util::fail(util::WalletError::refused("cannot rescan from block " + std::to_string(start) + ": payment " +
                                               *floor->second + " is seen only by a scan from block " + lowest +
                                               " or lower; rescan from block " + lowest + " or lower"));
}

}  // namespace wallet
