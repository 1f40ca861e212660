// Where a scan must start to see the wallet's payments, and when a payment
// is given up.
//
// The scan knows the wallet's payments by their ids: a transaction of the
// wallet is recorded in the block it is mined in, whatever notes it spends
// or pays. A payment built for block T can be mined only from T less the
// reorganisation window up to its expiry height, on any chain the node may
// still move to; that window is its bound. A scan that starts at or below
// the bound, and has known the ids since then, sees the payment mined
// wherever it is mined. So no reset starts above the bound of a payment
// the wallet still answers for, and a payment is given up only once such a
// scan has passed its expiry by the window without seeing it.
//
// Records signed before the scan knew ids, whose window reaches below the
// block from which it has known them, are judged as they were before: the
// earlier scan may have passed their block without recording it, so they are
// given up only while the scan holds every note they spend.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "chainspec/network.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

uint32_t scan_start(const records::WalletData& data) { return data.sapling ? data.sapling->first_block() : 1; }

uint32_t window_below(uint32_t block) { return block > kReorgDepth ? block - kReorgDepth : 1; }

namespace {

uint32_t scanned_height(const records::WalletData& data) {
  return data.sapling && data.sapling->tip ? data.sapling->tip->height : 0;
}

uint32_t safe_height(const records::WalletData& data) {
  return data.sapling && data.sapling->tip ? std::min(data.sapling->tip->height, data.transparent.height) : 0;
}

uint32_t lookup_from(const records::WalletData& data) {
  return data.sapling && data.sapling->lookup_from != 0 ? data.sapling->lookup_from : scan_start(data);
}

// A record without a window was built for a block no lower than its expiry
// height less kExpiryDelta; one without an expiry may be mined anywhere.
template <class Record>
uint32_t recorded_window(const Record& r) {
  if (r.window_from != 0) return r.window_from;
  if (r.expiry_height == 0) return 1;
  return r.expiry_height > chainspec::kExpiryDelta ? window_below(r.expiry_height - chainspec::kExpiryDelta) : 1;
}

// While a reorganisation deeper than the wallet follows stands, a payment
// may be mined anywhere above L on the node's chain.
template <class Record>
uint32_t window_of(const records::WalletData& data, const Record& r) {
  const uint32_t window = recorded_window(r);
  if (const auto& fork = data.chain.fork; fork) {
    // L not known: anywhere.
    const uint32_t l = fork->shared_known() ? fork->last_shared : 0;
    if (l < window) return l + 1;
  }
  return window;
}

// The scan, started where it stands, would see the payment mined on any
// chain the node may still move to: it starts at or below the payment's
// window and has known ids over the whole window. A record signed with the
// lookup is always known by id: its transaction did not exist before.
template <class Record>
bool scan_covers(const records::WalletData& data, const Record& r) {
  const uint32_t window = window_of(data, r);
  return scan_start(data) <= window && (r.window_from != 0 || window >= lookup_from(data));
}

}  // namespace

bool scan_knows_from(const records::WalletData& data, uint64_t block) {
  return scan_start(data) <= block && lookup_from(data) <= block;
}

uint32_t payment_window(const records::PendingTx& p) { return recorded_window(p); }
uint32_t payment_window(const records::SendRecord& s) { return recorded_window(s); }

bool scan_judges(const records::WalletData& data, const records::PendingTx& p,
                 const std::unordered_set<std::string_view>* held_nullifiers) {
  if (scan_covers(data, p)) return true;
  if (p.window_from != 0 || !held_nullifiers) return false;
  return std::all_of(p.nullifiers.begin(), p.nullifiers.end(),
                     [&](const std::string& nf) { return held_nullifiers->contains(nf); });
}

bool keep_final_over_given_up(records::SendRecord& send) {
  if (send.final_height == 0 || !send.expired) return false;
  send.expired = false;
  send.mined_after_expired = true;
  send.alarm_untold = true;
  return true;
}

bool send_unjudged(const records::SendRecord& send) {
  return send.expired && send.final_height == 0 && send.window_from == 0;
}

bool send_reads_expired(const records::WalletData& data, const records::SendRecord& send) {
  if (send.final_height != 0 || send.withdrawn_height != 0 || mined_height(data, send.txid)) return false;
  // Given up by a scan that knew it by id from its window on (this
  // version writes the window with the mark). A mark without one, as an
  // earlier release's writer leaves it, reads "pending" until such a scan
  // has judged it again: a scan from above its block cannot see it mined.
  if (send.expired) return !send_unjudged(send);
  // This version says "expired" only of what it gave up. A record of an
  // earlier version without a pending record is read as that version read
  // it: unmined past its expiry and the window, not final (its raw
  // transaction is dropped once final), and, with a floor, where the scan
  // starts at or below it.
  if (send.window_from != 0 || send.rejected || send.expiry_height == 0 || send.raw_hex.empty()) return false;
  if (uint64_t{scanned_height(data)} < uint64_t{send.expiry_height} + kReorgDepth) return false;
  return send.scan_floor == 0 || scan_start(data) <= send.scan_floor;
}

bool scan_judges(const records::WalletData& data, const records::SendRecord& send) {
  // An unsettled one was signed long before the scan, which must know ids
  // over its whole window; so was one whose given-up mark lost its window.
  if (send.withdrawn_height != 0 || send_unjudged(send)) return scan_knows_from(data, window_of(data, send));
  // One without a window (a final one whose block and window an earlier
  // release's writer dropped) is judged over the lowest window its expiry
  // allows, as a pending record without one is.
  return scan_covers(data, send);
}

std::unordered_set<std::string_view> scanned_nullifiers(const records::WalletData& data) {
  std::unordered_set<std::string_view> out;
  if (!data.sapling || !data.sapling->tip) return out;
  for (const auto& n : data.sapling->tip->notes)
    if (!n.nullifier.empty()) out.insert(n.nullifier);
  for (const auto& n : data.sapling->tip->orchard_notes)
    if (!n.nullifier.empty()) out.insert(n.nullifier);
  return out;
}

std::optional<RescanBound> lowest_bound(const records::WalletData& data) {
  std::optional<RescanBound> lowest;
  auto take = [&](uint32_t block, const std::string& txid) {
    if (!lowest || block < lowest->block) lowest = RescanBound{block, txid};
  };
  for (const auto& p : data.pending) take(window_of(data, p), p.txid);
  // A final one reads "mined" from its record, and one given up stays so.
  // One the node refused may still have reached others (a node in between
  // may have relayed it), so it bounds as well until its expiry is past;
  // an unsettled one bounds whatever the node said of it.
  const uint32_t scanned = scanned_height(data);
  for (const auto& [id, send] : data.exchange.sends) {
    if (send.final_height != 0 || send_reads_expired(data, send)) continue;
    if (send.rejected && send.withdrawn_height == 0 &&
        (send.expiry_height == 0 || uint64_t{scanned} >= uint64_t{send.expiry_height} + kReorgDepth))
      continue;
    take(window_of(data, send), send.txid);
  }
  return lowest;
}

namespace {

// A withdrawal or shield without a pending record that still reads
// "pending" past its expiry and the window at `safe`, and that the scan
// cannot judge: neither final, nor shown mined, nor refused by the node,
// nor reading "expired". Among them the record of a file an earlier
// version saved after the payment was final or given up, having dropped
// what it did not know (the block it was final in, its window).
bool send_held(const records::WalletData& data, const records::SendRecord& send, uint32_t safe) {
  if (send.final_height != 0 || (send.rejected && send.withdrawn_height == 0)) return false;
  if (send.expiry_height == 0 || uint64_t{safe} < uint64_t{send.expiry_height} + kReorgDepth) return false;
  if (mined_height(data, send.txid) || send_reads_expired(data, send)) return false;
  return !scan_judges(data, send);
}

}  // namespace

std::vector<HeldPayment> held_payments(const records::WalletData& data) {
  std::vector<HeldPayment> out;
  const uint32_t safe = safe_height(data);
  std::optional<std::unordered_set<std::string_view>> held;
  // Each payment once: a pending record speaks for the withdrawal it made,
  // and the first record of a txid for its status.
  std::unordered_set<std::string_view> named;
  for (const auto& p : data.pending) {
    if (!named.insert(p.txid).second) continue;
    if (p.expiry_height == 0 || uint64_t{safe} < uint64_t{p.expiry_height} + kReorgDepth) continue;
    if (mined_height(data, p.txid)) continue;
    if (!scan_covers(data, p)) {
      if (!held && p.window_from == 0) held = scanned_nullifiers(data);
      if (!scan_judges(data, p, held ? &*held : nullptr)) out.push_back({p.txid, window_of(data, p)});
    }
  }
  for (const auto& [id, send] : data.exchange.sends)
    if (named.insert(send.txid).second && send_held(data, send, safe))
      out.push_back({send.txid, window_of(data, send)});
  return out;
}

Wallet::SettledSends Wallet::settle_sends() {
  SettledSends out;
  bool& changed = out.changed;
  std::unordered_set<std::string_view> pending;
  pending.reserve(data_.pending.size());
  for (const auto& p : data_.pending) pending.insert(p.txid);
  // While a deeper reorganisation stands, nothing is given up: the scan may
  // not have seen the chain the payments are mined on.
  const bool deep_fork = data_.chain.fork.has_value();
  for (auto& [id, send] : data_.exchange.sends) {
    if (send.final_height != 0) {
      if (keep_final_over_given_up(send)) changed = true;
      continue;
    }
    const std::optional<uint32_t> mined = mined_height(data_, send.txid);
    if (mined && (send.expired || (send.rejected && !send.mined_after_expired))) {
      // Given up or refused, and mined after all: it reads "mined", and the
      // operator is told that the exchange may have paid it twice.
      send.expired = false;
      send.mined_after_expired = true;
      send.alarm_untold = true;
      changed = true;
    }
    if (const std::optional<uint32_t> final = final_height(data_, send.txid)) {
      // Only pending payments are ever sent again.
      send.final_height = *final;
      send.raw_hex.clear();
      send.withdrawn_height = 0;
      out.made_final.insert(send.txid);
      changed = true;
    } else if (!deep_fork && !send.expired && send.withdrawn_height == 0 && !pending.contains(send.txid) &&
               send_reads_expired(data_, send)) {
      // An earlier version's reading is kept as the verdict it gave, before
      // a reset takes away the scan state it was read from, with the window
      // that scan covered.
      send.expired = true;
      send.window_from = payment_window(send);
      changed = true;
    }
  }
  return out;
}

// Followed from the block a refusal names, a rescan loses sight of what
// lies below it until a rescan from lower; the refusal says so.
constexpr std::string_view kOutOfView =
    "; notes and deposits below the block a rescan starts at stay out of view, not lost, until a rescan from lower";

uint32_t start_without_block(const records::WalletData& data, uint32_t birthday) {
  uint32_t start = window_below(birthday);
  if (const auto bound = lowest_bound(data)) start = std::min(start, bound->block);
  // While a deeper reorganisation stands, no lower than it starts now
  // either: nothing below drops out of view before it is settled.
  if (const auto from = fork_rescan_block(data)) start = std::min({start, *from, scan_start(data)});
  // A cleared one that replaced blocks from the birthday's window up: the
  // listing rewinds a cursor it held to its L, and lists again from there.
  for (const records::DeepFork& past : data.chain.past_forks)
    if (past.top_height >= window_below(birthday)) start = std::min(start, past.last_shared + 1);
  return std::max<uint32_t>(start, 1);
}

util::Status check_rescan_start(const records::WalletData& data, uint32_t given) {
  if (const auto& fork = data.chain.fork; fork && !fork->shared_known())
    return util::fail(util::WalletError::refused("cannot rescan from block " + std::to_string(given) + ": " +
                                                 fork_text(data, std::nullopt)));
  if (const auto& fork = data.chain.fork; fork && uint64_t{given} > fork_start_block(data).value_or(UINT32_MAX)) {
    return util::fail(util::WalletError::refused(
        "cannot rescan from block " + std::to_string(given) + ": the node's chain parted from the wallet's above block " +
        std::to_string(fork->last_shared) + ", deeper than the wallet follows; rescan from block " +
        std::to_string(*fork_rescan_block(data)) + " or lower" + std::string(kOutOfView)));
  }
  const std::optional<RescanBound> b = lowest_bound(data);
  if (!b || window_below(given) <= b->block) return {};
  const std::string block = std::to_string(b->block);
  return util::fail(util::WalletError::refused("cannot rescan from block " + std::to_string(given) + ": payment " +
                                               b->txid + " is seen only by a scan from block " + block +
                                               " or lower; rescan from block " + block + " or lower" +
                                               std::string(kOutOfView)));
}

}  // namespace wallet
