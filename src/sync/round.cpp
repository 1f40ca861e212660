#include "sync/round.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "records/json.hpp"
#include "sapling/block_parser.hpp"
#include "sapling/scan.hpp"
#include "sapling/scan_driver.hpp"
#include "sync/chain_watch.hpp"
#include "sync/stop.hpp"
#include "tx/transaction.hpp"
#include "util/hex.hpp"

namespace chainsync {

namespace {

using rpc::Json;
using util::WalletError;

using Items = std::vector<std::pair<std::string, Json>>;

util::Result<records::NodeUtxo> read_utxo(const Json& entry) {
  const std::string text = entry.dump();
  records::JsonReader reader(text);
  auto u = records::NodeUtxo::from_json(reader);
  if (!u) return util::fail(WalletError::internal("getaddressutxos: " + u.error().message));
  return std::move(*u);
}

util::Result<TransparentScan> transparent_stage(const SyncSnapshot& snap, rpc::NodeClient& client, uint32_t tip) {
  TransparentScan out;
  out.height = tip;
  if (snap.addresses.empty() && snap.lookahead.empty()) return out;
  const uint32_t end = tip == 0 ? 1 : tip;

  // Look-ahead: one query for all; per address only when something turned up.
  if (!snap.lookahead.empty()) {
    std::vector<std::string> ahead;
    ahead.reserve(snap.lookahead.size());
    for (const auto& e : snap.lookahead) ahead.push_back(e.address);
    auto any = VE_TRYV(client.get_address_txids(ahead, 1, end));
    if (!any.empty()) {
      Items items;
      items.reserve(snap.lookahead.size());
      for (const auto& e : snap.lookahead) {
        Json p = Json::object();
        p["addresses"] = Json::array({e.address});
        p["end"] = end;
        p["start"] = 1;
        items.emplace_back("getaddresstxids", Json::array({std::move(p)}));
      }
      auto answers = VE_TRYV(client.call_batch(items));
      for (size_t i = 0; i < answers.size() && i < snap.lookahead.size(); ++i) {
        if (!answers[i]) return util::fail(std::move(answers[i]).error());
        const Json& r = *answers[i];
        if (r.is_array() && !r.empty()) out.used.emplace_back(snap.lookahead[i].chain, snap.lookahead[i].index);
      }
    }
  }

  std::vector<std::string> txids;
  if (!snap.addresses.empty()) txids = VE_TRYV(client.get_address_txids(snap.addresses, 1, end));
  std::vector<Json> raw_utxos;
  if (!snap.addresses.empty()) raw_utxos = VE_TRYV(client.get_address_utxos_raw(snap.addresses));
  for (const auto& e : raw_utxos) out.utxos.push_back(VE_TRYV(read_utxo(e)));

  // The node's history, then the txids of unspent outputs it did not list.
  std::unordered_set<std::string> seen;
  for (auto& t : txids)
    if (seen.insert(t).second) out.txids.push_back(t);
  for (const auto& u : out.utxos)
    if (seen.insert(u.txid).second) out.txids.push_back(u.txid);

  // A record is read again until a round confirms it deep: a height read
  // on a chain that a reorganisation replaced is simply read anew.
  std::vector<std::string> fetch;
  for (const auto& t : out.txids)
    if (!snap.deep_txs.contains(t)) fetch.push_back(t);
  std::sort(fetch.begin(), fetch.end());
  fetch.erase(std::unique(fetch.begin(), fetch.end()), fetch.end());

  if (!fetch.empty()) {
    Items items;
    items.reserve(fetch.size());
    for (const auto& t : fetch) items.emplace_back("getrawtransaction", Json::array({t, 1}));
    auto answers = VE_TRYV(client.call_batch(items));
    for (size_t i = 0; i < fetch.size(); ++i) {
      if (i >= answers.size()) return util::fail(WalletError::internal("batch answer without a matching id"));
      if (!answers[i]) return util::fail(std::move(answers[i]).error());
      auto rec = tx_from_verbose(snap.network, *answers[i], snap.keys);
      if (!rec) return util::fail(err_transaction(fetch[i], std::move(rec).error()));
      out.txs.push_back(std::move(*rec));
    }
  }
  return out;
}

// The node's answer for the hash of the block at `height`, lower case; an
// answer that is no block hash is an error.
util::Result<std::string> block_hash_of(const std::string& answer, uint32_t height) {
  const auto bytes = util::from_hex(answer);
  if (!bytes || bytes->size() != 32)
    return util::fail(WalletError::internal("getblockhash for block " + std::to_string(height) +
                                            ": the answer is no block hash"));
  return util::to_hex(*bytes);
}

// The node's hash of the block at `height`, lower case. An error the node
// answers names the method and the height.
util::Result<std::string> block_hash_at(rpc::NodeClient& client, uint32_t height) {
  return block_hash_of(VE_TRYV(client.get_block_hash(height)), height);
}

// The node's own error for a block it holds (at or below its tip) but
// would not answer, saying what the round did about it.
WalletError would_not_answer(WalletError e, uint32_t height, std::string_view what) {
  e.text += "; the node would not answer block " + std::to_string(height) + ", " + std::string(what) +
            ": the round kept nothing of what it read and the next round asks again";
  return e;
}

// A node's tip must be a block it serves. A tip it cannot back (a wrong or
// hostile answer) would become the wallet's transparent height, and every
// honest node would look too far behind the wallet from then on. Gives the
// block's hash.
util::Result<std::string> confirm_tip(rpc::NodeClient& client, uint32_t tip) {
  auto hash = block_hash_at(client, tip);
  if (!hash && hash.error().kind == util::ErrorKind::Rpc)
    return util::fail(would_not_answer(std::move(hash).error(), tip, "which it reports as its tip"));
  return hash;
}

// Why the stages of the round may have read two chains, none when they
// read one: the block at the round's tip height is no longer the one
// confirmed at its start. A scan that ended on that height and a check that
// asked the node nothing after it say which block the round read there;
// otherwise the node is asked again, after the last hash the check asked.
// A reorganisation between the transparent stage and the scan, during
// either, or during the check shows this way. A node that will not answer
// that height again fails the round with its error: a refusal says nothing
// of its chain.
util::Result<std::optional<std::string>> chain_moved(rpc::NodeClient& client, uint32_t tip,
                                                     const std::string& tip_hash,
                                                     const records::SaplingState* state, bool asked_since) {
  const std::string changed = "the node's block " + std::to_string(tip) + " changed while the round read its chain";
  if (!asked_since && state && state->tip && state->tip->height == tip) {
    const auto bytes = util::from_hex(state->tip->block_hash);
    if (!bytes || util::to_hex(*bytes) != tip_hash) return std::optional(changed);
    return std::optional<std::string>();
  }
  // Asked with the node's block count: a node whose chain no longer reaches
  // the tip has moved, one that holds it but will not answer has not.
  auto now = client.hash_within_count(tip);
  if (!now) {
    if (now.error().kind != util::ErrorKind::Rpc) return util::fail(std::move(now).error());
    return util::fail(would_not_answer(std::move(now).error(), tip, "the round's tip"));
  }
  if (!*now) return std::optional("the node's chain no longer holds block " + std::to_string(tip) + ", the round's tip");
  if (VE_TRYV(block_hash_of(**now, tip)) != tip_hash) return std::optional(changed);
  return std::optional<std::string>();
}

// Whether the round's records show the transaction mined: the scanned
// state first, then this round's transparent records (read from the node's
// chain); with `node_only`, the transparent records alone.
bool counts_as_mined(const std::string& txid, const records::SaplingState& state, const ScanReport& report,
                     bool node_only) {
  if (!node_only)
    if (auto it = state.txs.find(txid); it != state.txs.end()) return it->second.height.has_value();
  if (auto* ts = std::get_if<TransparentScan>(&report.transparent)) {
    for (const auto& t : ts->txs)
      if (t.txid == txid) return t.height.has_value();
  }
  return false;
}

}  // namespace

util::WalletError err_transaction(std::string_view txid, util::WalletError e) {
  return WalletError::internal("transaction " + std::string(txid) + ": " + e.message());
}

bool tx_maps_equal(const records::TxMap& a, const records::TxMap& b) { return a == b; }

util::Result<records::TxInfo> tx_from_verbose(chainspec::Network network, const Json& answer,
                                              const keys::WalletKeys& keys) {
  const Json* hex = answer.is_object() && answer.contains("hex") ? &answer["hex"] : nullptr;
  std::optional<std::vector<uint8_t>> bytes;
  if (hex && hex->is_string()) bytes = util::from_hex(hex->get_ref<const std::string&>());
  if (!bytes) return util::fail(WalletError::internal("getrawtransaction without hex"));

  auto t = tx::parse_transaction(*bytes);
  if (!t) return util::fail(sapling::err_tx_parse(t.error()));

  std::optional<uint32_t> height;
  if (auto it = answer.find("height"); it != answer.end()) {
    if (it->is_number_unsigned()) {
      const uint64_t v = it->get<uint64_t>();
      if (v >= 1 && v <= uint64_t(std::numeric_limits<int64_t>::max())) height = static_cast<uint32_t>(v);
    } else if (it->is_number_integer()) {
      const int64_t v = it->get<int64_t>();
      if (v >= 1) height = static_cast<uint32_t>(v);
    }
  }

  std::optional<int64_t> time;
  auto chosen = answer.find("blocktime");
  if (chosen == answer.end()) chosen = answer.find("time");
  if (chosen != answer.end()) {
    if (chosen->is_number_unsigned()) {
      const uint64_t v = chosen->get<uint64_t>();
      if (v <= uint64_t(std::numeric_limits<int64_t>::max())) time = static_cast<int64_t>(v);
    } else if (chosen->is_number_integer()) {
      time = chosen->get<int64_t>();
    }
  }
  return sapling::tx_info(network, *t, height, time, keys);
}

ScanReport run_round(SyncSnapshot snap, std::chrono::milliseconds budget, const RoundOptions& options) {
  ScanReport report;
  report.state = std::move(snap.state);
  report.rpc = snap.rpc;
  report.generation = snap.generation;

  // The scan's stop also cuts the client's back-off pauses short and ends
  // the request in flight, so a stopped scan does not sit out the batch
  // being fetched or its retries.
  // A stop from outside does the same for every step of the round.
  auto stop = std::make_shared<StopSignal>();
  StopSignal* const outside = options.stop;
  const auto stopped = [stop, outside] { return stop->is_set() || (outside && outside->is_set()); };
  rpc::ClientTuning tuning;
  tuning.pause = [stop, outside, stopped, test_pause = options.pause](std::chrono::milliseconds d) {
    if (stopped()) return;
    if (test_pause) {
      test_pause(d);
    } else if (!outside) {
      stop->wait_for(d);
    } else {
      // Woken at once by the outside stop; the scan's own is looked at
      // between short waits.
      const auto end = std::chrono::steady_clock::now() + d;
      for (auto now = std::chrono::steady_clock::now(); now < end && !stopped();
           now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        if (outside->wait_for(std::min(left, std::chrono::milliseconds(50)))) return;
      }
    }
  };
  tuning.stopped = stopped;
  auto made = rpc::NodeClient::create(snap.rpc, std::move(tuning));
  if (!made) {
    report.chain = util::fail(std::move(made).error());
    return report;
  }
  rpc::NodeClient client = std::move(*made);

  report.chain = client.check_node(snap.network, snap.check_genesis);
  if (!report.chain) return report;
  const uint32_t tip = report.chain->blocks;
  auto tip_hash = confirm_tip(client, tip);
  if (!tip_hash) {
    report.chain = util::fail(std::move(tip_hash).error());
    return report;
  }
  // The scan's answer for the tip block where the node will not give it again.
  report.diff.asked.insert_or_assign(tip, *tip_hash);

  if (auto t = transparent_stage(snap, client, tip)) report.transparent = std::move(*t);
  else report.transparent = std::move(t).error();

  if (!snap.pending.empty()) {
    if (auto m = client.get_raw_mempool()) report.mempool = std::set<std::string>(m->begin(), m->end());
    else report.mempool_error = std::move(m).error();
  }

  // The scan's tip before it ran: one that moved was read this round.
  std::optional<std::pair<uint32_t, std::string>> tip_before;
  if (report.state.tip) tip_before.emplace(report.state.tip->height, report.state.tip->block_hash);
  sapling::ScanOptions scan_options{.fetch = options.fetch,
                                    .stop = stop.get(),
                                    .own_txids = &snap.own_txids,
                                    .diff = &report.diff,
                                    .keep_read = &locator_keeps,
                                    .kept = &snap.chain.locator};
  static const auto no_progress = make_scan_progress();
  ScanProgress& progress = snap.progress ? *snap.progress : *no_progress;
  if (auto s = sapling::scan_shielded(report.state, snap.network, snap.keys, client, tip, progress, budget,
                                      scan_options))
    report.shielded = *s;
  else
    report.shielded = std::move(s).error();
  stop->clear();

  // A round stopped from outside asks the node nothing more, and keeps
  // nothing of what it read: no check vouched for it.
  if (outside && outside->is_set()) {
    report.unconfirmed = true;
    report.unconfirmed_why = "the round was stopped";
    report.stopped = true;
    return report;
  }
  // The chain the round read is checked after the scan, also when the scan
  // stopped early (its budget, or a node error part way: the check covers
  // the blocks it kept) or was refused. A round whose check did not answer
  // keeps nothing of what it read.
  if (auto watched = watch_chain(snap, client, tip, *tip_hash, report.state, report.diff))
    report.watch = std::move(*watched);
  else
    report.watch_error = std::move(watched).error();
  // A scan that failed (one refused by a reorganisation it does not
  // follow among them) may hold a tip of another chain: the node is asked.
  // A fork the check proved is kept whatever else the round met; the
  // wallet decides what of the rest goes with it.
  if (report.watch) {
    const ChainWatchReport& watch = *report.watch;
    // A scan that followed the node's chain this round and ends on a block
    // the node no longer holds read while the chain changed under it. One
    // that could not settle its tip vouches for none: it was not read now.
    const bool scanned = std::holds_alternative<sapling::ShieldedScan>(report.shielded);
    const auto& now = report.state.tip;
    const bool tip_read =
        scanned || !now || !tip_before || tip_before->first != now->height || tip_before->second != now->block_hash;
    if (!watch.deep_fork && !report.diff.refused && tip_read && report.state.tip &&
        report.state.tip->height <= tip && !watch.scan_on_node) {
      report.unconfirmed = true;
      report.unconfirmed_why =
          "the node's block " + std::to_string(report.state.tip->height) + " is no longer the one the scan read";
      return report;
    }
    auto moved = watch.vouched ? util::Result<std::optional<std::string>>(std::nullopt)
                               : chain_moved(client, tip, *tip_hash, scanned ? &report.state : nullptr,
                                             watch.asked || report.diff.held_used);
    if (!moved) {
      report.chain = util::fail(std::move(moved).error());
      return report;
    }
    if (*moved) {
      report.unconfirmed = true;
      report.unconfirmed_why = std::move(**moved);
      return report;
    }
  }
  // A scan that could not tell whether the node's chain still holds its tip
  // fails the round with the node's error, and the round keeps nothing but
  // a fork its check proved.
  if (report.diff.unvouched) {
    if (auto* e = std::get_if<WalletError>(&report.shielded))
      report.chain = util::fail(would_not_answer(*e, *report.diff.unvouched, "the wallet's tip, nor serve the block after it"));
    return report;
  }
  // A scan refused by a reorganisation deeper than it follows holds a chain
  // the node left, while such a reorganisation stands the scan may be far
  // from the node's tip, and a round whose check did not answer keeps
  // nothing: pending payments are sent again all the same, judged mined
  // only by what the node's chain shows.
  const bool node_only = report.diff.refused || snap.chain.fork.has_value() || !report.watch;
  if (report.mempool && (node_only || (report.state.tip && report.state.tip->height == tip))) {
    for (const auto& p : snap.pending) {
      // An expiry height of 0 means the transaction never expires.
      const bool expired = p.expiry_height != 0 && tip >= p.expiry_height;
      if (p.raw_hex.empty() || expired || report.mempool->contains(p.txid)) continue;
      if (counts_as_mined(p.txid, report.state, report, node_only)) continue;
      // Whatever the node answers, the transaction stays pending. A refusal
      // is judged against the node's chain of this moment: an anchor or an
      // input it lacks now comes back when a reorganisation brings back the
      // blocks that made it, and a transaction a node once took is public.
      // Only its expiry, beyond the reach of any reorganisation, gives it up.
      (void)client.send_raw_transaction(p.raw_hex, p.txid);
    }
  }
  return report;
}

}  // namespace chainsync
