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

// The lowest block a reorganisation may mine a transaction in, seen from a
// scan that stands at `tip`: the window below the next block.
uint32_t reorg_low(uint32_t tip) { return tip + 1 > kReorgWindow ? tip + 1 - kReorgWindow : 1; }

// A floor worked out from the scan state as it stands, for a record
// without a floor the wallet vouches for (one written before floors were
// kept, or a provisional one):
// - the lowest of the notes it spends, when the scan holds them (it can
//   only be mined above them, and a scan from there sees them spent); until
//   that note is final, a reorganisation may mine it again as low as the
//   window below the scan's tip;
// - else the block it is mined in, once that is final;
// - else, mined but not final, the lower of that block and what its expiry
//   allows: it was built for a target height of at least expiry -
//   kExpiryDelta, and a reorganisation may mine it up to the window lower
//   still;
// - else the scan does not hold it: neither its notes nor its block. The
//   scan may have been emptied by a reset that has not finished, and the
//   notes it spends may lie anywhere below its expiry; that reset was
//   checked against the scan state it discarded, so the scan's start is the
//   one bound left. The floor is no higher than that start, and provisional:
//   it is worked out again once the scan holds the transaction.
// The allowance for a reorganisation never takes a floor below the scan's
// start (a note below it, in a file damaged so, keeps its own block): a
// note mined below the wallet's first block is out of every scan from
// there, the regular one included. Never below block 1, which is also the
// answer for an expiry of 0 (no expiry at all) with nothing else known.
ScanFloor floor_from_scan(const records::WalletData& data, const std::string& txid, uint32_t expiry,
                          std::optional<uint32_t> lowest_note) {
  const uint32_t start = scan_start(data);
  if (lowest_note) {
    const uint32_t note = std::max<uint32_t>(*lowest_note, 1);
    const uint32_t tip = scanned_height(data);
    if (uint64_t{note} + (kFinalConfirmations - 1) <= tip) return {note, false};
    return {std::max(std::min(note, reorg_low(tip)), std::min(note, start)), false};
  }
  const std::optional<uint32_t> mined = mined_height(data, txid);
  if (mined && uint64_t{*mined} + (kFinalConfirmations - 1) <= safe_height(data))
    return {std::max<uint32_t>(*mined, 1), false};
  int64_t lowest = expiry == 0 ? 1 : int64_t{expiry} - chainspec::kExpiryDelta - kReorgWindow;
  if (mined) return {static_cast<uint32_t>(std::max<int64_t>(std::min<int64_t>(lowest, *mined), 1)), false};
  lowest = std::min<int64_t>(lowest, start);
  return {static_cast<uint32_t>(std::max<int64_t>(lowest, 1)), true};
}

// The record keeps a floor the wallet vouches for: set when it was signed,
// made exact once final, or worked out from a scan that held it.
template <class Record>
bool floor_kept(const Record& r) {
  return r.scan_floor != 0 && !r.scan_floor_provisional;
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

// As send_reads_expired, for a withdrawal whose floor is `floor`; `mined`
// is whether it is mined when the caller knows it already. A scan that
// shows it mined outranks everything else, the flag of one given up
// included (an earlier version's, or one a reorganisation deeper than the
// window mined after all).
bool reads_expired(const records::WalletData& data, const records::SendRecord& send, uint32_t floor,
                   std::optional<bool> mined) {
  if (mined ? *mined : mined_height(data, send.txid).has_value()) return false;
  if (send.expired) return true;
  if (send.rejected || send.expiry_height == 0) return false;
  if (uint64_t{scanned_height(data)} < uint64_t{send.expiry_height} + kReorgWindow) return false;
  // A final one never expires (its raw transaction is dropped once it is
  // final), and one the scan cannot see is not judged.
  if (floor != 0 && (send.raw_hex.empty() || scan_start(data) > floor)) return false;
  return true;
}

}  // namespace

uint32_t floor_at_signing(std::optional<uint32_t> lowest_note, uint32_t target, uint32_t start) {
  const uint32_t low = target > kReorgWindow ? target - kReorgWindow : 1;
  const uint32_t reorg = lowest_note ? std::min(*lowest_note, low) : low;
  const uint32_t first = lowest_note ? std::min(*lowest_note, start) : start;
  return std::max<uint32_t>({reorg, first, 1});
}

bool expired_flag_stands(const records::WalletData& data, const records::SendRecord& send) {
  return send.expired && !mined_height(data, send.txid);
}

bool send_reads_expired(const records::WalletData& data, const records::SendRecord& send) {
  return reads_expired(data, send, send.scan_floor, std::nullopt);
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
  b.pending.assign(data.pending.size(), ScanFloor{});
  b.send_floor.assign(data.exchange.sends.size(), ScanFloor{});
  b.send_expired.assign(data.exchange.sends.size(), false);
  auto take = [&](uint32_t floor, const std::string& txid) {
    if (!b.lowest || floor < b.lowest->first) b.lowest.emplace(floor, &txid);
  };

  // Records without a floor the wallet vouches for are worked out from the
  // scan, in one pass over the notes for all of them; the others are read as
  // they stand.
  TxidSet unkept;
  std::unordered_set<std::string_view> nullifiers;
  TxidSet in_pending;
  in_pending.reserve(data.pending.size());
  for (const auto& p : data.pending) {
    in_pending.insert(p.txid);
    if (floor_kept(p)) continue;
    unkept.insert(p.txid);
    nullifiers.insert(p.nullifiers.begin(), p.nullifiers.end());
  }
  std::vector<std::pair<size_t, const records::SendRecord*>> unkept_sends;
  size_t at = 0;
  for (const auto& [id, send] : data.exchange.sends) {
    const size_t i = at++;
    if (!floor_kept(send)) {
      unkept.insert(send.txid);
      unkept_sends.emplace_back(i, &send);
      continue;
    }
    b.send_floor[i] = {send.scan_floor, false};
    // One with a pending record reads "pending" whatever its expiry says.
    b.send_expired[i] = !in_pending.contains(send.txid) && reads_expired(data, send, send.scan_floor, std::nullopt);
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

  std::unordered_map<std::string_view, ScanFloor> pending_floor;  // by txid
  at = 0;
  for (const auto& p : data.pending) {
    ScanFloor floor{p.scan_floor, false};
    if (!floor_kept(p)) {
      std::optional<uint32_t> note = lookup(spent_notes, p.txid);
      for (const auto& nf : p.nullifiers) note = lower(note, lookup(unspent_notes, nf));
      floor = floor_from_scan(data, p.txid, p.expiry_height, note);
    }
    b.pending[at++] = floor;
    const auto [it, added] = pending_floor.emplace(p.txid, floor);
    if (!added && floor.floor < it->second.floor) it->second = floor;
    take(floor.floor, p.txid);
  }
  for (const auto& [i, send] : unkept_sends) {
    const auto pending = pending_floor.find(send->txid);
    const std::optional<uint32_t> note = lookup(spent_notes, send->txid);
    b.send_floor[i] = pending != pending_floor.end() ? pending->second
                                                     : floor_from_scan(data, send->txid, send->expiry_height, note);
    // The scan holds notes spent by it only when it holds it mined. One
    // written before floors were kept is judged as the version that wrote
    // it judged it, without a floor.
    b.send_expired[i] = pending == pending_floor.end() &&
                        reads_expired(data, *send, send->scan_floor, note ? std::optional<bool>(true) : std::nullopt);
    if (!send->rejected && !b.send_expired[i]) take(b.send_floor[i].floor, send->txid);
  }
  return b;
}

bool provisional_floors(const records::WalletData& data) {
  return std::any_of(data.pending.begin(), data.pending.end(),
                     [](const records::PendingTx& p) { return p.scan_floor_provisional; }) ||
         std::any_of(data.exchange.sends.begin(), data.exchange.sends.end(),
                     [](const auto& kv) { return kv.second.scan_floor_provisional; });
}

bool Wallet::keep_payment_bounds(const PaymentBounds& b) {
  bool changed = false;
  const auto keep = [&](auto& record, const ScanFloor& f) {
    if (record.scan_floor == f.floor && record.scan_floor_provisional == f.provisional) return;
    record.scan_floor = f.floor;
    record.scan_floor_provisional = f.provisional;
    changed = true;
  };
  size_t i = 0;
  for (auto& p : data_.pending) keep(p, b.pending[i++]);
  i = 0;
  for (auto& [id, send] : data_.exchange.sends) {
    keep(send, b.send_floor[i]);
    const bool expired = b.send_expired[i] || expired_flag_stands(data_, send);
    changed |= expired != send.expired;
    send.expired = expired;
    ++i;
  }
  return changed;
}

// Followed from the block a refusal names, a rescan loses sight of what
// lies below it until a rescan from lower; the refusal says so.
constexpr std::string_view kOutOfView =
    "; notes and deposits below the block a rescan starts at stay out of view, not lost, until a rescan from lower";

util::Status Wallet::check_rescan_start(uint32_t start, const PaymentBounds& b) const {
  if (!b.lowest || start <= b.lowest->first) return {};
  const std::string lowest = std::to_string(b.lowest->first);
  return util::fail(util::WalletError::refused("cannot rescan from block " + std::to_string(start) + ": payment " +
                                               *b.lowest->second + " is seen only by a scan from block " + lowest +
                                               " or lower; rescan from block " + lowest + " or lower" +
                                               std::string(kOutOfView)));
}

}  // namespace wallet
