// Syncing an open wallet: the snapshot a round starts from, applying a
// round's report, the reset of the shielded scan state, and the rounds of a
// whole sync.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "rpc/url.hpp"
#include "sync/round.hpp"
#include "transparent/keys.hpp"
#include "util/hex.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

namespace {

using chainsync::ScanReport;
using chainsync::SyncOutcome;
using chainsync::SyncSnapshot;
using chainsync::TransparentScan;
using util::WalletError;

// The node may be as far behind what the wallet already knows as the
// deepest reorganisation the wallet follows.
constexpr uint32_t kNodeBehindLimit = kReorgDepth;

// A fresh scan state: birthday 1, nothing scanned.
records::SaplingState fresh_state() { return records::SaplingState{}; }

// The operator's notice of final verdicts a scan unsettled, up to the
// payments it names.
constexpr std::string_view kVerdictsWithdrawn =
    "the node's chain replaced the block a verdict rested on, so it reads \"pending\" again and the exchange must "
    "not pay it again until it settles: ";

// The head of the notice of payments found mined after they were given up.
constexpr std::string_view kMinedAfterExpiredHead = "a withdrawal or shield was ";
// The operator's notice of payments found mined after they read "expired"
// and given up again, up to the payments it names.
constexpr std::string_view kGivenUpAgain =
    "a withdrawal or shield found mined after it read \"expired\" is given up again: the block it was mined in was "
    "replaced, and no chain the node may still move to can mine it: ";

// A notice naming `txids` after `head` (none without them).
std::optional<std::string> naming(std::string_view head, const std::vector<std::string>& txids) {
  if (txids.empty()) return std::nullopt;
  std::string text(head);
  for (size_t i = 0; i < txids.size(); ++i) text += (i == 0 ? "" : ", ") + txids[i];
  return text;
}

// The notice of payments found mined after they were given up or refused,
// after its head, up to the payments it names.
constexpr std::string_view kMinedAfterExpired =
    "mined after it read \"expired\" or \"rejected\", so the exchange may have paid it twice: ";

// The notices of a sync the operator must hear however it ended.
struct Notices {
  std::optional<std::string> mined_after_expired;
  std::optional<std::string> verdicts_withdrawn;
  std::optional<std::string> given_up_again;

  // The notices the records keep untold, named in request id order as the
  // round that raised them names them (a verdict with the block it rested
  // on, once for each time a scan unsettled it), and cleared in the
  // records. Returns whether there were any.
  bool take_untold(std::map<std::string, records::SendRecord>& sends) {
    std::vector<std::string> mined, withdrawn, again;
    for (auto& [id, send] : sends) {
      if (send.alarm_untold) mined.push_back(send.txid);
      for (const uint32_t block : send.withdrawn_untold)
        withdrawn.push_back(send.txid + " (block " + std::to_string(block) + ")");
      if (send.again_untold) again.push_back(send.txid);
      send.alarm_untold = false;
      send.withdrawn_untold.clear();
      send.again_untold = false;
    }
    mined_after_expired = naming(kMinedAfterExpired, mined);
    verdicts_withdrawn = naming(kVerdictsWithdrawn, withdrawn);
    given_up_again = naming(kGivenUpAgain, again);
    return !mined.empty() || !withdrawn.empty() || !again.empty();
  }

  // Those of one more round, after these.
  void add(const SyncOutcome& out) {
    const auto join = [](std::optional<std::string>& to, const std::optional<std::string>& more) {
      if (more) to = to ? *to + "; " + *more : *more;
    };
    join(mined_after_expired, out.mined_after_expired);
    join(verdicts_withdrawn, out.verdicts_withdrawn);
    join(given_up_again, out.given_up_again);
  }
};

// A sync's error with the notices the operator must hear however it ended
// (each after "; ").
WalletError with_notices(WalletError e, const Notices& n) {
  std::string extra;
  if (n.mined_after_expired) extra += "; " + std::string(kMinedAfterExpiredHead) + *n.mined_after_expired;
  if (n.verdicts_withdrawn) extra += "; " + *n.verdicts_withdrawn;
  if (n.given_up_again) extra += "; " + *n.given_up_again;
  if (extra.empty()) return e;
  if (!e.text.empty()) {
    e.text += extra;
    return e;
  }
  return WalletError::internal(e.message() + extra);
}

std::string p2pkh_script_hex(const transparent::TransparentKeyEntry& key) {
  const auto hash = transparent::hash160_of_pubkey(transparent::public_key_of(key.secret));
  return util::to_hex(transparent::p2pkh_script(hash));
}

// The scan tip is another block: another height, or the same height after
// a reorganisation replaced the block (the most common one).
bool tip_moved(const std::optional<records::ScanPoint>& before, const std::optional<records::ScanPoint>& after) {
  if (before.has_value() != after.has_value()) return true;
  return before && (before->height != after->height || before->block_hash != after->block_hash);
}

// What the wallet holds after a round, against the node's tip; the caller
// sets what the round itself achieved.
SyncOutcome outcome_of(const records::WalletData& data, uint32_t node_tip) {
  SyncOutcome out;
  if (data.sapling && data.sapling->tip) out.scanned_height = data.sapling->tip->height;
  out.node_height = node_tip;
  out.unspent_outputs = static_cast<uint32_t>(data.transparent.utxos.size());
  return out;
}

}  // namespace

std::optional<std::string> without_fork_advice(std::string message) {
  if (!is_fork_message(message)) return message;
  // The notices a failing round joins after its error stay.
  size_t at = std::string::npos;
  for (const std::string_view head : {kMinedAfterExpiredHead, kVerdictsWithdrawn, kGivenUpAgain})
    at = std::min(at, message.find("; " + std::string(head)));
  if (at == std::string::npos) return std::nullopt;
  return message.substr(at + 2);
}

void retain_entries_in_set(records::TxMap& map, const std::unordered_set<std::string>& keep) {
  std::erase_if(map, [&](const auto& kv) { return !keep.contains(kv.first); });
}

bool stored_utxos_differ(const std::vector<records::StoredUtxo>& a, const std::vector<records::StoredUtxo>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.address != y.address || x.txid != y.txid || x.script != y.script || x.satoshis != y.satoshis ||
        x.outputIndex != y.outputIndex || x.height != y.height)
      return true;
  }
  return false;
}

// The scan restarts for `given` (else the birthday); the diversifier
// members stay. The transparent state goes too: a rescan is the way back
// from whatever a node's answers left in the wallet (a height beyond the
// chain locks out every honest node), and the next round fetches the
// transparent history from block 1 anyway. Each withdrawal's verdict is
// kept in its record first, before the scan state it may have been read
// from goes.
util::Result<uint32_t> Wallet::reset_scan_state(std::optional<uint32_t> given, uint32_t node_tip) {
  auto& sapling = data_.sapling;
  if (!sapling) return util::fail(WalletError::internal("no sapling state"));
  const std::string node = "the node is at block " + std::to_string(node_tip);
  // While the block both chains share is not known no rescan can be said
  // to start low enough.
  if (const auto& fork = data_.chain.fork; fork && !fork->shared_known())
    return util::fail(WalletError::refused("cannot rescan: " + fork_text(data_, node_tip) + "; nothing was changed"));
  if (given && uint64_t{*given} > uint64_t{node_tip} + 1)
    return util::fail(WalletError::refused("cannot rescan from block " + std::to_string(*given) + ": " + node +
                                           ", and a rescan starts at or below its next block; nothing was changed"));
  if (given) VE_TRY(check_rescan_start(data_, *given));
  const uint32_t birthday = given ? std::max<uint32_t>(*given, 1) : std::max<uint32_t>(sapling->birthday, 1);
  // The block the scan starts at, whatever decides it: the birthday's
  // window, a payment's bound or the block a deeper reorganisation names.
  const auto start_of = [&] { return given ? window_below(birthday) : start_without_block(data_, birthday); };
  uint32_t start = start_of();
  if (uint64_t{start} > uint64_t{node_tip} + 1)
    return util::fail(WalletError::refused("cannot rescan: the scan would start at block " + std::to_string(start) +
                                           ", above the node's next block (" + node + "); nothing was changed"));
  settle_sends();
  // Settling may take a bound away; a lower start is always safe.
  start = std::min(start, start_of());
  restart_scan(birthday, start);
  return start;
}

void Wallet::restart_scan(uint32_t birthday, uint32_t start) {
  records::SaplingState& s = *data_.sapling;
  // What final payments spent is read from the scan state before it goes:
  // should a later scan unsettle one, its coins stay locked.
  keep_final_spends();
  // The locator keeps the blocks the old scan passed; every round compares
  // them with the node before the new scan's blocks join them. A fork found
  // before this reset is settled only by a scan now, not by the node going
  // back to the chain it replaced.
  seed_locator(data_);
  if (auto& fork = data_.chain.fork) {
    fork->tip_height = 0;
    fork->tip_hash.clear();
    fork->on_node = false;
  }
  records::SaplingState reset;
  reset.birthday = birthday;
  reset.start = reset.lookup_from = start;
  reset.next_diversifier = s.next_diversifier;
  reset.current_diversifier = s.current_diversifier;
  s = std::move(reset);
  data_.transparent = records::TransparentState{};
  bump_scan_generation();
}

bool Wallet::upgrade_scan_start() {
  auto& s = data_.sapling;
  if (!s || s->lookup_from != 0) return false;
  s->start = s->first_block();
  s->lookup_from = s->tip ? s->tip->height + 1 : s->start;
  if (s->tip) s->high_tip = s->tip->height;
  settle_sends();
  if (s->tip && uint64_t{s->tip->height} > uint64_t{s->start} - 1 + kReorgDepth) return true;
  const uint32_t start = start_without_block(data_, s->start);
  if (start >= s->start) return true;
  if (!s->tip) {
    s->start = s->lookup_from = start;
    return true;
  }
  restart_scan(s->birthday, start);
  return true;
}

util::Result<SyncSnapshot> Wallet::sync_snapshot() {
  VE_TRY(rpc::check_node_url(data_.rpc));

  SyncSnapshot snap;
  if (!data_.watch_only) {
    keys::Seed seed = VE_TRYV(this->seed());  // wiped when released
    const std::pair<uint32_t, uint8_t> chains[] = {{data_.next_external, transparent::kExternalChain},
                                                   {data_.next_internal, transparent::kInternalChain}};
    for (auto [counter, chain] : chains) {
      if (counter > chainsync::kLookaheadCounterMax) continue;
      for (uint32_t index = counter; index < counter + chainsync::kLookahead; ++index) {
        const uint64_t key = lookahead_key(chain, index);
        auto it = lookahead_cache_.find(key);
        if (it == lookahead_cache_.end()) {
          transparent::SecretKey secret = VE_TRYV(transparent::derive_secret(data_.network, seed, chain, index));
          it = lookahead_cache_.emplace(key, transparent::address_of_secret(data_.network, secret)).first;
        }
        snap.lookahead.push_back({index, chain, it->second});
      }
    }
  }

  snap.rpc = data_.rpc;
  snap.network = data_.network;
  snap.keys = keys_;
  snap.addresses = transparent_addresses_;
  snap.pending.reserve(data_.pending.size());
  for (const auto& p : data_.pending) snap.pending.push_back({p.txid, p.raw_hex, p.expiry_height});
  const auto add_own = [&](const std::string& txid) {
    if (auto id = util::from_hex_array<32>(txid)) {
      std::reverse(id->begin(), id->end());
      snap.own_txids.insert(*id);
    }
  };
  snap.own_txids.reserve(data_.pending.size() + data_.exchange.sends.size());
  for (const auto& p : data_.pending) add_own(p.txid);
  for (const auto& [id, send] : data_.exchange.sends) add_own(send.txid);
  seed_locator(data_);
  snap.chain = data_.chain;
  snap.state = data_.sapling ? *data_.sapling : fresh_state();
  for (const auto& [txid, rec] : data_.transparent.txs)
    if (rec.deep) snap.deep_txs.insert(txid);
  snap.progress = scan_progress_;
  snap.generation = scan_generation_;
  snap.check_genesis = !node_checked_;
  return snap;
}

util::Result<uint32_t> Wallet::node_tip(const records::RpcConfig& rpc) {
  VE_TRY(rpc::check_node_url(rpc));
  rpc::NodeClient client = VE_TRYV(rpc::NodeClient::create(rpc));
  return client.tip_height();
}

util::Result<uint32_t> Wallet::reset_scan(std::optional<uint32_t> given, uint32_t node_tip) {
  const uint32_t from = VE_TRYV(reset_scan_state(given, node_tip));
  scan_progress_->scanned_height.store(from - 1, std::memory_order_relaxed);
  VE_TRY(save());
  return from;
}

util::Result<SyncOutcome> Wallet::apply_sync(ScanReport report) {
  if (!(report.rpc == data_.rpc))
    return util::fail(WalletError::internal("the node settings changed during the sync; sync again"));
  // The scan was reset, or the wallet followed a reorganisation inline,
  // after this round's snapshot: the round describes a chain the wallet has
  // left. None of it is taken.
  if (report.generation != scan_generation_) {
    if (!report.chain) return util::fail(std::move(report.chain).error());
    SyncOutcome out = outcome_of(data_, chain_info_ ? chain_info_->blocks : 0);
    out.stale = true;
    out.stale_why = "the wallet's scan was reset, or followed the node's chain for a payment, while the round ran";
    return out;
  }
  // The round failed, or cannot vouch that it read one chain, so that its
  // stages may describe two branches: none of it is taken, the transparent
  // part included (its coins may be of a block that is gone), nor its view
  // of the mempool. Only a fork its check proved is: a kept block the node's
  // chain replaced that deep stays proof whatever the node answered after.
  // Found anew, the round ends with it; otherwise the next round reads
  // again.
  if (!report.chain || report.unconfirmed) {
    if (report.watch && report.watch->deep_fork) {
      const std::optional<records::DeepFork> standing = data_.chain.fork;
      const chainsync::ChainWatchReport proof{.top = report.watch->top,
                                              .deep_fork = report.watch->deep_fork,
                                              .replaced_from = report.watch->replaced_from};
      if (apply_watch(proof)) VE_TRY(save());
      if (!standing || !same_fork(*standing, *data_.chain.fork)) {
        const std::optional<uint32_t> node_tip = report.chain ? std::optional(report.chain->blocks)
                                                 : chain_info_ ? std::optional(chain_info_->blocks)
                                                               : std::nullopt;
        return util::fail(WalletError::internal(fork_text(data_, node_tip)));
      }
    }
    if (!report.chain) return util::fail(std::move(report.chain).error());
    SyncOutcome out = outcome_of(data_, chain_info_ ? chain_info_->blocks : 0);
    out.stale = true;
    out.stale_why = std::move(report.unconfirmed_why);
    out.stale_changed = !report.stopped;
    return out;
  }

  node_checked_ = true;
  rpc::ChainInfo info = std::move(*report.chain);
  info.chain.clear();
  const uint32_t node_tip = info.blocks;
  chain_info_ = std::move(info);
  // A round whose check of the chain it read did not answer keeps nothing
  // of it: its scan, transparent records, coins and addresses are read
  // again by the next round, with the check that vouches for them.
  if (!report.watch)
    return util::fail(report.watch_error ? std::move(*report.watch_error)
                                         : WalletError::internal("the round did not check the chain it read"));
  // A fork the check proved is kept with what the round's scan read only
  // where the scan ends on a block of the node's chain: each of its blocks
  // is linked to the one before, back to the block it went back to when it
  // followed the node's chain, so none above L is of the replaced chain (a
  // scan settling the fork keeps climbing). Otherwise the round keeps the
  // fork and the transparent stage (read on the node's chain, which the
  // round's tip vouches for), and nothing of its scan.
  chainsync::ChainWatchReport watch = std::move(*report.watch);
  // What the wallet has read goes back only where the node's chain no
  // longer holds a block of it: another block at its height, or a height
  // above the node's tip. A scan that ends lower without either is kept
  // out.
  const records::ScanPoint* held_tip = data_.sapling && data_.sapling->tip ? &*data_.sapling->tip : nullptr;
  const bool lowered = held_tip && held_tip->height <= node_tip && !report.diff.differed &&
                       (!report.state.tip || report.state.tip->height < held_tip->height);
  const bool keep_scan = !report.diff.refused && (!watch.deep_fork || watch.scan_on_node) && !lowered;
  if (!keep_scan) {
    watch.scan_on_node = false;
    watch.take_scan = false;
    watch.fill.clear();
  }

  bool changed = false;
  std::optional<WalletError> first_error;
  uint32_t new_addresses = 0;
  bool used_lookahead = false;

  // The transparent records this round read.
  std::vector<std::string> read_now;

  // ---- Transparent part ----
  if (auto* err = std::get_if<WalletError>(&report.transparent)) {
    first_error = std::move(*err);
  } else if (auto* scan = std::get_if<TransparentScan>(&report.transparent)) {
    auto& ts = data_.transparent;
    if (uint64_t{scan->height} + kNodeBehindLimit < ts.height) {
      first_error = WalletError::sync_not_ready("the node is at block " + std::to_string(scan->height) +
                                                ", more than " + std::to_string(kNodeBehindLimit) +
                                                " blocks behind this wallet (block " + std::to_string(ts.height) + ")");
    } else {
      used_lookahead = !scan->used.empty();
      for (uint8_t chain : {transparent::kExternalChain, transparent::kInternalChain}) {
        std::optional<uint32_t> top;
        for (auto [c, index] : scan->used)
          if (c == chain) top = std::max(top.value_or(0), index);
        if (!top) continue;
        uint32_t& counter = chain == transparent::kExternalChain ? data_.next_external : data_.next_internal;
        while (counter <= *top) {
          VE_TRY(next_transparent_address(chain));
          ++new_addresses;
        }
      }

      records::TxMap merged = ts.txs;
      for (auto& rec : scan->txs) {
        read_now.push_back(rec.txid);
        std::string key = rec.txid;
        merged.insert_or_assign(std::move(key), std::move(rec));
      }
      retain_entries_in_set(merged, std::unordered_set<std::string>(scan->txids.begin(), scan->txids.end()));

      std::vector<records::StoredUtxo> utxos;
      std::unordered_map<std::string, std::string> scripts;  // address -> expected script hex
      for (auto& u : scan->utxos) {
        if (u.height > scan->height) continue;
        auto key = transparent_keys_.find(u.address);
        if (key == transparent_keys_.end()) continue;
        auto s = scripts.find(u.address);
        if (s == scripts.end()) s = scripts.emplace(u.address, p2pkh_script_hex(key->second)).first;
        if (u.script != s->second) continue;
        records::StoredUtxo stored;
        static_cast<records::NodeUtxo&>(stored) = std::move(u);
        if (auto rec = merged.find(stored.txid); rec != merged.end()) {
          stored.coinbase = rec->second.coinbase;
        } else if (auto cached = data_.coinbase_cache.find(stored.txid); cached != data_.coinbase_cache.end()) {
          stored.coinbase = cached->second;
        } else {
          stored.coinbase = true;
        }
        utxos.push_back(std::move(stored));
      }

      const bool same = scan->height == ts.height && chainsync::tx_maps_equal(merged, ts.txs) &&
                        utxos.size() == ts.utxos.size() && !stored_utxos_differ(utxos, ts.utxos);
      if (!same) changed = true;
      ts.height = scan->height;
      ts.utxos = std::move(utxos);
      ts.txs = std::move(merged);
    }
  }

  // ---- Shielded part ----
  bool scan_caught_up = false;
  bool scan_ran = false;
  if (keep_scan || !data_.sapling) {
    auto& mine = data_.sapling;
    const records::SaplingState& theirs = report.state;
    if (!mine) {
      changed = true;
    } else if (tip_moved(mine->tip, theirs.tip)) {
      changed = true;
    } else if (mine->txs.size() != theirs.txs.size()) {
      changed = true;
    }
    if (!mine) {
      mine = std::move(report.state);
    } else {
      // Only what the scan produced. Birthday and the diversifier counters
      // stay the wallet's own: an address handed out while the round ran
      // advanced them, and taking the round's older copies would hand the
      // same address out again.
      mine->tip = std::move(report.state.tip);
      mine->history = std::move(report.state.history);
      mine->txs = std::move(report.state.txs);
      mine->note_blocks = std::move(report.state.note_blocks);
      mine->recent_hashes = std::move(report.state.recent_hashes);
      mine->high_tip = std::max(mine->high_tip, report.state.high_tip);
      // A young scan whose chain parted below its first block starts again
      // lower (no reset came in between: the round would be stale).
      mine->start = report.state.start;
      mine->lookup_from = report.state.lookup_from;
    }
    if (mine->tip) mine->high_tip = std::max(mine->high_tip, mine->tip->height);
    if (auto* s = std::get_if<sapling::ShieldedScan>(&report.shielded)) {
      scan_ran = true;
      scan_caught_up = s->caught_up && !used_lookahead;
    }
  }
  if (auto* e = std::get_if<WalletError>(&report.shielded))
    if (!first_error) first_error = std::move(*e);

  // ---- The chain the round read ----
  // What the check found, in the same save as the scan it vouches for: a
  // deeper reorganisation found, the locator and the top, the verdicts the
  // scan passed without their transaction, and the end of a deeper
  // reorganisation.
  const bool scan_refused = report.diff.refused;
  std::vector<std::string> unsettled;
  if (apply_watch(watch)) changed = true;
  const bool on_node = watch.scan_on_node && !scan_refused;
  if (on_node) unsettled = unsettle_verdicts();
  if (!unsettled.empty()) changed = true;
  if (clear_fork(watch, scan_refused)) changed = true;
  if (auto& fork = data_.chain.fork; fork && fork->on_node != on_node) {
    fork->on_node = on_node;
    changed = true;
  }
  const std::optional<records::DeepFork> deep_fork = data_.chain.fork;

  // ---- Transparent records the scan has passed deep ----
  // The round read one chain, and its scan followed that chain up to its
  // tip: a record this round read whose block lies the reorganisation depth
  // below that tip can no longer be moved by a reorganisation the wallet
  // follows. A scan that failed may not have reached the node's chain.
  if (scan_ran && data_.sapling && data_.sapling->tip) {
    const uint32_t tip = std::min(data_.sapling->tip->height, data_.transparent.height);
    for (const auto& txid : read_now) {
      auto it = data_.transparent.txs.find(txid);
      if (it == data_.transparent.txs.end() || it->second.deep || !it->second.height) continue;
      if (uint64_t{*it->second.height} + kReorgDepth > tip) continue;
      it->second.deep = true;
      changed = true;
    }
  }

  // ---- Pending transactions ----
  // A payment keeps its inputs and its raw transaction until no
  // reorganisation can undo it: mined and final at the safe height. While
  // it is mined but shallower, a reorganisation may put it back in the
  // mempool or drop it, and the sync sends it again. It is let go unmade
  // only when no chain the node may still move to can mine it: unmined, and
  // its expiry height at least the reorganisation window below both the
  // node's tip and the safe height, as judged by a round whose scan followed
  // the node's chain and did not fail, from a scan state that sees the
  // payment wherever it may be mined (scan_judges). No block above its
  // expiry height can hold it, so the mempool's answer (or the lack of one)
  // changes nothing here; it only decides whether the sync sends it again.
  // An expiry height of 0 means it never expires. A node's refusal of it
  // alone gives up nothing: the node judges by its chain of the moment.
  const bool has_tip = data_.sapling && data_.sapling->tip;
  const uint32_t safe = has_tip ? std::min(data_.sapling->tip->height, data_.transparent.height) : 0;
  const uint32_t expiry_limit = std::min(node_tip, safe);
  // Nothing is given up while a deeper reorganisation stands: the scan may
  // not have seen the chain the payment is mined on.
  const bool may_give_up = scan_ran && !first_error && !deep_fork;
  const uint32_t start = scan_start(data_);
  std::optional<std::unordered_set<std::string_view>> held_nullifiers;
  auto judged = [&](const records::PendingTx& p) {
    if (!held_nullifiers && p.window_from == 0) held_nullifiers = scanned_nullifiers(data_);
    return scan_judges(data_, p, held_nullifiers ? &*held_nullifiers : nullptr);
  };
  std::unordered_set<std::string> given_up;
  const size_t pending_before = data_.pending.size();
  // A send whose pending record goes keeps what it spent: should its
  // verdict be withdrawn, its coins stay locked.
  std::optional<SendsByTxid> sends;
  const auto keep_spent_of = [&](const records::PendingTx& p) {
    if (!sends) sends = sends_by_txid(data_);
    const auto [from, to] = sends->equal_range(p.txid);
    for (auto it = from; it != to; ++it) keep_spent(*it->second, &p);
  };
  std::erase_if(data_.pending, [&](const records::PendingTx& p) {
    if (final_height(data_, p.txid)) {
      keep_spent_of(p);
      return true;
    }
    const std::optional<uint32_t> mined = mined_height(data_, p.txid);
    if (mined) return false;
    if (!may_give_up || p.expiry_height == 0 || uint64_t{p.expiry_height} + kReorgDepth > expiry_limit) return false;
    if (!judged(p)) return false;
    std::string reason = "it expired at block " + std::to_string(p.expiry_height) + " without being mined";
    if (p.lowest_note != 0 && p.lowest_note < start)
      reason += "; the notes it spent lie below block " + std::to_string(start) +
                ", where the scan starts: a rescan from block " + std::to_string(p.lowest_note) + " shows them";
    note_unmade(p, false, std::move(reason));
    keep_spent_of(p);
    given_up.insert(p.txid);
    return true;
  });
  held_nullifiers.reset();
  if (data_.pending.size() != pending_before) changed = true;

  // ---- Withdrawals and shields ----
  // One given up reads "expired" from now on, also once a reset has taken
  // away the scan state that showed it unmined; one final keeps its block.
  // One without a pending record (found mined after it was given up, then
  // taken away again by a reorganisation, a final one a scan unsettled, or
  // a final one whose block an earlier release's writer dropped) is judged
  // as a pending one, and the user told when it is given up; an unsettled
  // one whatever the node said of it when it was sent.
  std::unordered_set<std::string_view> pending_ids;
  pending_ids.reserve(data_.pending.size());
  for (const auto& p : data_.pending) pending_ids.insert(p.txid);
  for (auto& [id, send] : data_.exchange.sends) {
    // A record that holds a final block is never marked given up.
    if (send.final_height != 0) continue;
    const bool past_expiry = may_give_up && send.expiry_height != 0 &&
                             uint64_t{send.expiry_height} + kReorgDepth <= expiry_limit &&
                             !mined_height(data_, send.txid);
    // A mark that lost its window is judged again by a scan that knows the
    // wallet's payments from its window on: not found, it reads "expired"
    // for good and bounds nothing more (found mined, settling clears it).
    if (send_unjudged(send)) {
      if (past_expiry && scan_judges(data_, send)) {
        send.window_from = payment_window(send);
        changed = true;
      }
      continue;
    }
    bool give_up = given_up.contains(send.txid);
    if (!give_up && past_expiry && (!send.rejected || send.withdrawn_height != 0) &&
        !pending_ids.contains(send.txid) && scan_judges(data_, send))
      give_up = true;
    if (give_up && !send.expired) {
      const std::string expired_at =
          "it expired at block " + std::to_string(send.expiry_height) + " without being mined on the node's chain";
      if (send.withdrawn_height != 0)
        note_unmade(send, expired_at + ", after the block it had been final in (" +
                              std::to_string(send.withdrawn_height) + ") was replaced");
      else if (send.mined_after_expired)
        note_unmade(send, expired_at + ", after the block it had been found mined in was replaced");
      else if (!given_up.contains(send.txid) && !send_reads_expired(data_, send))
        note_unmade(send, expired_at);
      // Its alarm stands, a final verdict withdrawn since included: the
      // exchange and the operator hear that it was not made after all.
      // Kept in the record until a round that reports tells it.
      if (send.mined_after_expired) send.again_untold = true;
      send.expired = true;
      send.withdrawn_height = 0;
      // With the window the scan that gave it up covered.
      if (send.window_from == 0) send.window_from = payment_window(send);
      changed = true;
    }
  }
  SettledSends settled = settle_sends();
  if (settled.changed) changed = true;
  // What a payment made final from the scan spent, while the scan holds it.
  if (!settled.made_final.empty() && keep_final_spends(&settled.made_final)) changed = true;

  // A deeper reorganisation names the block to rescan from while the scan
  // cannot settle it: refused again, kept off the node's chain (a node on
  // the other branch far behind the wallet is not ready for it), or not
  // knowing the wallet's payments from the block above L.
  if (deep_fork) {
    const bool off_chain = !deep_fork->on_node && first_error && first_error->kind == util::ErrorKind::NotSynced;
    if (!deep_fork->shared_known() || report.diff.refused || !keep_scan || !on_node || off_chain ||
        !scan_knows_from(data_, uint64_t{deep_fork->last_shared} + 1))
      first_error = WalletError::internal(fork_text(data_, node_tip));
  } else if (report.diff.refused && first_error) {
    first_error = WalletError::internal("chain reorganized deeper than " + std::to_string(kReorgDepth) +
                                        " blocks below height " +
                                        std::to_string(data_.sapling && data_.sapling->tip ? data_.sapling->tip->height : 0) +
                                        "; the next sync looks for the block to rescan from");
  }
  // Every notice not yet told (raised by this round, by an earlier one
  // whose outcome went unshown, when the file was opened, or by a reset) is
  // told by this round and cleared in its save; a round whose outcome goes
  // unshown names none of them, on its outcome or its error, and leaves
  // them all for a later one.
  Notices notices;
  if (tells_alarms_ && notices.take_untold(data_.exchange.sends)) changed = true;

  if (changed || new_addresses > 0) {
    // What the round changed stands in memory even when the save fails: the
    // operator hears its notices with the save's error.
    if (auto saved = save(); !saved) return util::fail(with_notices(std::move(saved).error(), notices));
  }
  if (first_error) {
    // The operator hears of unsettled verdicts and payments mined after they
    // were given up from a failing round too.
    return util::fail(with_notices(std::move(*first_error), notices));
  }

  SyncOutcome out = outcome_of(data_, node_tip);
  out.new_addresses = new_addresses;
  if (report.mempool_error)
    out.mempool_error = "the node's mempool could not be read, so no pending payment was sent again: " +
                        report.mempool_error->message();
  out.mined_after_expired = std::move(notices.mined_after_expired);
  out.verdicts_withdrawn = std::move(notices.verdicts_withdrawn);
  out.given_up_again = std::move(notices.given_up_again);
  out.caught_up = scan_caught_up && out.scanned_height == node_tip && data_.transparent.height == node_tip;
  return out;
}

util::Result<SyncOutcome> Wallet::sync(std::chrono::milliseconds budget, const chainsync::RoundOptions& options) {
  uint32_t total_new = 0;
  Notices notices;
  chainsync::StallWatch stall;
  for (;;) {
    // However the sync ends, it carries what its earlier rounds told.
    util::Result<SyncSnapshot> snap = sync_snapshot();
    if (!snap) return util::fail(with_notices(std::move(snap).error(), notices));
    ScanReport report = chainsync::run_round(std::move(*snap), budget, options);
    util::Result<SyncOutcome> applied = apply_sync(std::move(report));
    // A later round's failure still carries what the earlier rounds found.
    if (!applied) return util::fail(with_notices(std::move(applied).error(), notices));
    SyncOutcome out = std::move(*applied);
    total_new += out.new_addresses;
    // Said once, by the round that found it: the whole sync says it.
    notices.add(out);
    if (out.caught_up) {
      out.new_addresses = total_new;
      out.mined_after_expired = std::move(notices.mined_after_expired);
      out.verdicts_withdrawn = std::move(notices.verdicts_withdrawn);
      out.given_up_again = std::move(notices.given_up_again);
      return out;
    }
    if (auto stuck = stall.observe(out, transparent_addresses_.size()))
      return util::fail(with_notices(std::move(*stuck), notices));
  }
}

util::Result<SyncOutcome> Wallet::sync_unreported() {
  struct Untold {
    bool& tells;
    ~Untold() { tells = true; }
  } untold{tells_alarms_};
  tells_alarms_ = false;
  return sync();
}

util::Result<SyncOutcome> Wallet::rescan(std::optional<uint32_t> start, std::chrono::milliseconds budget,
                                         const chainsync::RoundOptions& options) {
  if (!data_.sapling) return util::fail(WalletError::internal("no sapling state"));
  const uint32_t tip = VE_TRYV(node_tip(data_.rpc));
  VE_TRY(reset_scan_state(start, tip));
  VE_TRY(save());
  return sync(budget, options);
}

}  // namespace wallet
