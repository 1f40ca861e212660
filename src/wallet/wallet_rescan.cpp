// How low a rescan must start, and what a payment record keeps so that no
// reset of the scan loses it. A rescan forgets what the wallet saw of the
// chain below its start: a payment mined there, or one that spends notes
// received there, is never seen mined again, the sync would let it go as
// expired unmade once the chain passes its expiry, and the exchange would
// read "expired" and pay it a second time. So each payment record keeps its
// scan floor, the lowest block a scan must cover to see it, and a reset of
// the scan may not start above the floor of a payment the wallet still
// answers for. The floor is kept with the record, not read from the scan
// state of the moment: a reset discards that state, and a rescan that has
// not finished yet must bound the next one as the full state did.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "chainspec/network.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

uint32_t scan_start(const records::WalletData& data) {
  return data.sapling ? std::max<uint32_t>(data.sapling->birthday, 1) : 1;
}

namespace {

using TxidSet = std::unordered_set<std::string_view>;
using HeightByKey = std::unordered_map<std::string_view, uint32_t>;

uint32_t scanned_height(const records::WalletData& data) {
  return data.sapling && data.sapling->tip ? data.sapling->tip->height : 0;
}

uint32_t safe_height(const records::WalletData& data) {
  return data.sapling && data.sapling->tip ? std::min(data.sapling->tip->height, data.transparent.height) : 0;
}

void take_lowest(HeightByKey& map, std::string_view key, uint32_t height) {
  const auto [it, added] = map.emplace(key, height);
  if (!added) it->second = std::min(it->second, height);
}

template <class F>
void for_each_note(const records::WalletData& data, F f) {
  if (!data.sapling || !data.sapling->tip) return;
  for (const auto& n : data.sapling->tip->notes) f(n.height, n.nullifier, n.spent_in);
  for (const auto& n : data.sapling->tip->orchard_notes) f(n.height, n.nullifier, n.spent_in);
}

// The floor of a record written before floors were kept, from the scan
// state as it stands:
// - the lowest of the notes it spends, when the scan knows them (it can
//   only be mined above them, and a scan from there sees them spent);
// - else the block it is mined in, once that is final;
// - else, not mined or not final, the lower of that block and what its
//   expiry allows: it was built for a target height of at least
//   expiry - kExpiryDelta, and a reorganisation may mine it up to the
//   window lower still.
// Never below block 1, which is also the answer for an expiry of 0 (no
// expiry at all) with nothing else known.
uint32_t floor_from_scan(const records::WalletData& data, const std::string& txid, uint32_t expiry,
                         std::optional<uint32_t> lowest_note) {
  if (lowest_note) return std::max<uint32_t>(*lowest_note, 1);
  const std::optional<uint32_t> mined = mined_height(data, txid);
  if (mined && uint64_t{*mined} + (kFinalConfirmations - 1) <= safe_height(data)) return std::max<uint32_t>(*mined, 1);
  int64_t lowest = expiry == 0 ? 1 : int64_t{expiry} - chainspec::kExpiryDelta - kReorgWindow;
  if (mined) lowest = std::min<int64_t>(lowest, *mined);
  return static_cast<uint32_t>(std::max<int64_t>(lowest, 1));
}

std::optional<uint32_t> lookup(const HeightByKey& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

std::optional<uint32_t> lower(std::optional<uint32_t> a, std::optional<uint32_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// As send_reads_expired; `mined` is whether it is mined when the caller
// knows it already.
bool reads_expired(const records::WalletData& data, const records::SendRecord& send, std::optional<bool> mined) {
  if (send.expired) return true;
  if (send.rejected || send.expiry_height == 0) return false;
  if (uint64_t{scanned_height(data)} < uint64_t{send.expiry_height} + kReorgWindow) return false;
  if (send.scan_floor != 0) {
    // A final one never expires (its raw transaction is dropped once it is
    // final), and one the scan cannot see is not judged.
    if (send.raw_hex.empty() || scan_start(data) > send.scan_floor) return false;
  }
  return !(mined ? *mined : mined_height(data, send.txid).has_value());
}

}  // namespace

uint32_t floor_at_signing(std::optional<uint32_t> lowest_note, uint32_t target) {
  const uint32_t reorg_low = target > kReorgWindow ? target - kReorgWindow : 1;
  return std::max<uint32_t>(lowest_note ? std::min(*lowest_note, reorg_low) : reorg_low, 1);
}

bool send_reads_expired(const records::WalletData& data, const records::SendRecord& send) {
  return reads_expired(data, send, std::nullopt);
}

std::unordered_map<std::string_view, uint32_t> lowest_spent_notes(const records::WalletData& data,
                                                                  const std::unordered_set<std::string_view>& txids) {
  HeightByKey out;
  if (txids.empty()) return out;
  for_each_note(data, [&](uint32_t height, const std::string&, const std::optional<std::string>& spent_in) {
    if (spent_in && txids.contains(*spent_in)) take_lowest(out, *spent_in, height);
  });
  return out;
}

std::unordered_set<std::string_view> scanned_nullifiers(const records::WalletData& data) {
  std::unordered_set<std::string_view> out;
  for_each_note(data, [&](uint32_t, const std::string& nullifier, const std::optional<std::string>&) {
    if (!nullifier.empty()) out.insert(nullifier);
  });
  return out;
}

Wallet::PaymentBounds Wallet::payment_bounds() const {
  const records::WalletData& data = data_;
  PaymentBounds b;
  b.pending.assign(data.pending.size(), 0);
  b.send_floor.assign(data.exchange.sends.size(), 0);
  b.send_expired.assign(data.exchange.sends.size(), false);
  auto take = [&](uint32_t floor, const std::string& txid) {
    if (!b.lowest || floor < b.lowest->first) b.lowest.emplace(floor, &txid);
  };

  // Records without a kept floor are worked out from the scan, in one pass
  // over the notes for all of them; the others are read as they stand.
  TxidSet unkept;
  std::unordered_set<std::string_view> nullifiers;
  TxidSet in_pending;
  in_pending.reserve(data.pending.size());
  for (const auto& p : data.pending) {
    in_pending.insert(p.txid);
    if (p.scan_floor != 0) continue;
    unkept.insert(p.txid);
    nullifiers.insert(p.nullifiers.begin(), p.nullifiers.end());
  }
  std::vector<std::pair<size_t, const records::SendRecord*>> unkept_sends;
  size_t at = 0;
  for (const auto& [id, send] : data.exchange.sends) {
    const size_t i = at++;
    if (send.scan_floor == 0) {
      unkept.insert(send.txid);
      unkept_sends.emplace_back(i, &send);
      continue;
    }
    b.send_floor[i] = send.scan_floor;
    // One with a pending record reads "pending" whatever its expiry says.
    b.send_expired[i] = !in_pending.contains(send.txid) && reads_expired(data, send, std::nullopt);
    // A rejected one was refused by the node when it was sent; one that
    // reads "expired" cannot be turned by a rescan.
    if (!send.rejected && !b.send_expired[i]) take(send.scan_floor, send.txid);
  }

  HeightByKey spent_notes;    // by the txid spending them
  HeightByKey unspent_notes;  // by nullifier
  if (!unkept.empty()) {
    spent_notes.reserve(unkept.size());
    for_each_note(data, [&](uint32_t height, const std::string& nullifier, const std::optional<std::string>& spent_in) {
      if (spent_in) {
        if (unkept.contains(*spent_in)) take_lowest(spent_notes, *spent_in, height);
      } else if (!nullifier.empty() && nullifiers.contains(nullifier)) {
        take_lowest(unspent_notes, nullifier, height);
      }
    });
  }

  HeightByKey pending_floor;  // by txid
  at = 0;
  for (const auto& p : data.pending) {
    uint32_t floor = p.scan_floor;
    if (floor == 0) {
      std::optional<uint32_t> note = lookup(spent_notes, p.txid);
      for (const auto& nf : p.nullifiers) note = lower(note, lookup(unspent_notes, nf));
      floor = floor_from_scan(data, p.txid, p.expiry_height, note);
    }
    b.pending[at++] = floor;
    take_lowest(pending_floor, p.txid, floor);
    take(floor, p.txid);
  }
  for (const auto& [i, send] : unkept_sends) {
    const std::optional<uint32_t> pending = lookup(pending_floor, send->txid);
    const std::optional<uint32_t> note = lookup(spent_notes, send->txid);
    b.send_floor[i] = pending ? *pending : floor_from_scan(data, send->txid, send->expiry_height, note);
    // The scan holds notes spent by it only when it holds it mined.
    b.send_expired[i] = !pending && reads_expired(data, *send, note ? std::optional<bool>(true) : std::nullopt);
    if (!send->rejected && !b.send_expired[i]) take(b.send_floor[i], send->txid);
  }
  return b;
}

void Wallet::keep_payment_bounds(const PaymentBounds& b) {
  size_t i = 0;
  for (auto& p : data_.pending) p.scan_floor = b.pending[i++];
  i = 0;
  for (auto& [id, send] : data_.exchange.sends) {
    send.scan_floor = b.send_floor[i];
    if (b.send_expired[i]) send.expired = true;
    ++i;
  }
}

util::Status Wallet::check_rescan_start(uint32_t start) const { return check_rescan_start(start, payment_bounds()); }

util::Status Wallet::check_rescan_start(uint32_t start, const PaymentBounds& b) const {
  if (!b.lowest || start <= b.lowest->first) return {};
  const std::string lowest = std::to_string(b.lowest->first);
  return util::fail(util::WalletError::refused("cannot rescan from block " + std::to_string(start) + ": payment " +
                                               *b.lowest->second + " is seen only by a scan from block " + lowest +
                                               " or lower; rescan from block " + lowest + " or lower"));
}

}  // namespace wallet
