// Verdicts on withdrawals and shields, and the wallet's view of the chain
// beyond one scan.
//
// A final verdict stands while no scan has passed its block without its
// transaction. A scan that knows the wallet's payments by id and passes that
// block on the node's chain without it unsettles it: the payment reads
// "pending" again (or "mined" where the scan finds it elsewhere), its coins
// stay locked and the operator is told, until it settles again, final
// where the scan finds it deep enough, or given up by the ordinary rule. A
// given-up verdict stays given up unless a scan finds the payment mined.
//
// The locator keeps hashes of blocks of one chain, the one the wallet's
// scans read, also across a rescan, and `top`, the highest block they
// stored on it. Every round asks the node for the highest of them at or
// below its tip. When the node's chain parts from them more than the
// reorganisation depth below `top`, a fork stands: L is the highest kept
// block the node still holds, and until a scan from L + 1 or lower has
// passed `top` on the node's chain (or the node went back to the chain it
// replaced) the wallet answers nothing about money, gives nothing up, and
// rescans start at L + 1 or lower.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sync/chain_watch.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

namespace {

// More cleared forks than any chain sees; beyond it the lowest two merge
// (a cursor they hold then rewinds a little further than needed).
constexpr size_t kMaxPastForks = 1000;

// What pending payments and unsettled verdicts hold, by the members named.
std::unordered_set<std::string> locked(const records::WalletData& data,
                                       std::vector<std::string> records::PendingTx::*pending,
                                       std::vector<std::string> records::SendRecord::*send) {
  std::unordered_set<std::string> out;
  for (const auto& p : data.pending) out.insert((p.*pending).begin(), (p.*pending).end());
  for (const auto& [id, s] : data.exchange.sends)
    if (s.withdrawn_height != 0) out.insert((s.*send).begin(), (s.*send).end());
  return out;
}

// Keeps a cleared fork for the listing; ranges that overlap become one.
void keep_past_fork(std::vector<records::DeepFork>& past, const records::DeepFork& fork) {
  records::DeepFork merged{.last_shared = fork.last_shared, .top_height = fork.top_height};
  std::erase_if(past, [&](const records::DeepFork& f) {
    if (!forks_overlap(f, merged)) return false;
    merged.last_shared = std::min(merged.last_shared, f.last_shared);
    merged.top_height = std::max(merged.top_height, f.top_height);
    return true;
  });
  const auto at = std::upper_bound(past.begin(), past.end(), merged, [](const auto& a, const auto& b) {
    return a.last_shared < b.last_shared;
  });
  past.insert(at, merged);
  if (past.size() > kMaxPastForks) {
    past[1].last_shared = past[0].last_shared;
    past.erase(past.begin());
  }
}

}  // namespace

std::unordered_set<std::string> locked_outpoints(const records::WalletData& data) {
  return locked(data, &records::PendingTx::inputs, &records::SendRecord::spent_inputs);
}

std::unordered_set<std::string> locked_nullifiers(const records::WalletData& data) {
  return locked(data, &records::PendingTx::nullifiers, &records::SendRecord::spent_nullifiers);
}

void seed_locator(records::WalletData& data) {
  auto& chain = data.chain;
  // While a fork stands the locator holds only blocks both chains share.
  if (!chain.locator.empty() || chain.fork || !data.sapling) return;
  const records::SaplingState& s = *data.sapling;
  chain.locator = chainsync::scan_hashes(s);
  for (const auto& [h, hash] : s.note_blocks) chain.locator.emplace(h, hash);
  chain.top = chainsync::wallet_top(chain, &s);
  chainsync::thin_locator(chain.locator, chain.top);
}

SendsByTxid sends_by_txid(records::WalletData& data) {
  SendsByTxid out;
  out.reserve(data.exchange.sends.size());
  for (auto& [id, s] : data.exchange.sends) out.emplace(s.txid, &s);
  return out;
}

bool forks_overlap(const records::DeepFork& a, const records::DeepFork& b) {
  return a.last_shared < b.top_height && b.last_shared < a.top_height;
}

std::optional<uint32_t> fork_start_block(const records::WalletData& data) {
  const auto& fork = data.chain.fork;
  if (!fork || !fork->shared_known()) return std::nullopt;
  uint32_t block = fork->last_shared == UINT32_MAX ? UINT32_MAX : fork->last_shared + 1;
  // Once settled, the fork joins the cleared ones it overlaps, and the
  // listing rewinds a cursor either held to the lowest L among them: the
  // rescan that settles it starts low enough to list again from there.
  for (const records::DeepFork& past : data.chain.past_forks)
    if (forks_overlap(past, *fork)) block = std::min(block, past.last_shared + 1);
  return block;
}

std::optional<uint32_t> fork_rescan_block(const records::WalletData& data) {
  std::optional<uint32_t> block = fork_start_block(data);
  if (!block) return block;
  if (const auto bound = lowest_bound(data)) block = std::min(*block, bound->block);
  return block;
}

namespace {

constexpr std::string_view kForkHead = "chain reorganized deeper than ";

}  // namespace

namespace {

// The fork's text but for what follows from a node that would not answer
// the block that shows it went back.
std::string fork_text_body(const records::WalletData& data, std::optional<uint32_t> node_tip);

// What the fork's text says of a node that would not answer the block
// that shows whether it went back to the chain the fork replaced.
std::string tip_unanswered_text(const records::DeepFork& fork) {
  if (fork.tip_unanswered == 0) return {};
  return "; the node does not answer getblockhash for block " + std::to_string(fork.tip_unanswered) +
         ", the block of the replaced chain that shows whether it went back to that chain";
}

}  // namespace

std::string fork_text(const records::WalletData& data, std::optional<uint32_t> node_tip) {
  const auto& fork = data.chain.fork;
  if (!fork) return {};
  return fork_text_body(data, node_tip) + tip_unanswered_text(*fork);
}

namespace {

std::string fork_text_body(const records::WalletData& data, std::optional<uint32_t> node_tip) {
  const auto& fork = data.chain.fork;
  const std::string top = std::to_string(fork->top_height);
  std::string text = std::string(kForkHead) + std::to_string(kReorgDepth) + " blocks below height " + top;
  if (!fork->shared_known())
    return text + "; the node does not answer getblockhash for block " + std::to_string(fork->unanswered) +
           ", so the wallet cannot find the last block its chain shares with the node's: use a node that answers it";
  text += "; the node's chain keeps the wallet's blocks up to block " + std::to_string(fork->last_shared);
  const uint64_t from = uint64_t{fork->last_shared} + 1;
  if (fork->on_node && scan_knows_from(data, from) && data.sapling && data.sapling->tip) {
    text += ": the scan from block " + std::to_string(scan_start(data)) + " is at block " +
            std::to_string(data.sapling->tip->height) + ", and the wallet answers again once it has passed block " + top;
    if (node_tip && *node_tip < fork->top_height)
      text += "; the node is at block " + std::to_string(*node_tip) + ": wait for its chain to pass block " + top +
              ", or use a node whose chain has";
    return text;
  }
  return text + ": rescan from block " + std::to_string(*fork_rescan_block(data)) +
         " (a rescan without a block starts there or lower by itself; one given a block moves the birthday to "
         "it, and notes below that block drop out of view)";
}

}  // namespace

bool is_fork_error(const util::WalletError& e) {
  return e.kind == util::ErrorKind::Internal && e.text.starts_with(kForkHead);
}

bool is_fork_message(std::string_view message) {
  return message.starts_with(util::WalletError::internal(std::string(kForkHead)).message());
}

std::optional<util::WalletError> Wallet::fork_refusal() const {
  if (!data_.chain.fork) return std::nullopt;
  return util::WalletError::not_synced(fork_warning());
}

std::string Wallet::fork_warning() const {
  return fork_text(data_, chain_info_ ? std::optional(chain_info_->blocks) : std::nullopt);
}

void Wallet::keep_spent(records::SendRecord& send, const records::PendingTx* pending) const {
  if (!send.spent_inputs.empty() || !send.spent_nullifiers.empty() || !pending) return;
  send.spent_inputs = pending->inputs;
  send.spent_nullifiers = pending->nullifiers;
  send.change = pending->change;
  send.shielded_change = pending->shielded_change;
  send.orchard_change = pending->orchard_change;
}

bool Wallet::keep_final_spends(const std::unordered_set<std::string>* only) {
  // The sends that need it, by txid.
  // The sends that lack what they spent, or the change they paid back (a
  // record the previous release made final keeps what it spent only).
  const auto lacks_spent = [](const records::SendRecord& s) {
    return s.spent_inputs.empty() && s.spent_nullifiers.empty();
  };
  const auto lacks_change = [](const records::SendRecord& s) {
    return s.change == 0 && s.shielded_change == 0 && s.orchard_change == 0;
  };
  std::unordered_map<std::string_view, std::vector<records::SendRecord*>> wanting;
  for (auto& [id, s] : data_.exchange.sends) {
    if ((s.final_height == 0 && s.withdrawn_height == 0) || (!lacks_spent(s) && !lacks_change(s))) continue;
    if (only && !only->contains(s.txid)) continue;
    wanting[s.txid].push_back(&s);
  }
  if (wanting.empty()) return false;
  // One pass over the notes: what each of those transactions spent, and
  // the change it paid back to the wallet.
  std::unordered_map<std::string_view, std::vector<std::string>> nullifiers;
  std::unordered_map<std::string_view, std::pair<uint64_t, uint64_t>> change;  // Sapling, Orchard
  if (data_.sapling && data_.sapling->tip) {
    const auto take = [&](const auto& notes, uint64_t std::pair<uint64_t, uint64_t>::*pool) {
      for (const auto& n : notes) {
        if (n.spent_in && !n.nullifier.empty() && wanting.contains(*n.spent_in))
          nullifiers[*n.spent_in].push_back(n.nullifier);
        if (n.internal)
          if (const auto it = wanting.find(n.txid); it != wanting.end()) change[it->first].*pool += n.value;
      }
    };
    take(data_.sapling->tip->notes, &std::pair<uint64_t, uint64_t>::first);
    take(data_.sapling->tip->orchard_notes, &std::pair<uint64_t, uint64_t>::second);
  }
  bool changed = false;
  for (auto& [txid, sends] : wanting) {
    std::vector<std::string> inputs;
    if (const auto it = data_.transparent.txs.find(std::string(txid)); it != data_.transparent.txs.end())
      for (const auto& [from, index] : it->second.inputs) inputs.push_back(from + ":" + std::to_string(index));
    const auto nf = nullifiers.find(txid);
    const auto back = change.find(txid);
    for (records::SendRecord* s : sends) {
      if (lacks_spent(*s) && (!inputs.empty() || nf != nullifiers.end())) {
        s->spent_inputs = inputs;
        if (nf != nullifiers.end()) s->spent_nullifiers = nf->second;
        changed = true;
      }
      if (lacks_change(*s) && back != change.end()) {
        s->shielded_change = back->second.first;
        s->orchard_change = back->second.second;
        changed = true;
      }
    }
  }
  return changed;
}

std::vector<std::string> Wallet::unsettle_verdicts() {
  std::vector<std::string> out;
  if (!data_.sapling || !data_.sapling->tip) return out;
  const records::SaplingState& s = *data_.sapling;
  const auto& fork = data_.chain.fork;
  for (auto& [id, send] : data_.exchange.sends) {
    const uint32_t h = send.final_height;
    if (h == 0 || h > s.tip->height || !scan_knows_from(data_, h)) continue;
    if (const auto it = s.txs.find(send.txid); it != s.txs.end() && it->second.height == h) continue;
    // The scan passed the block on the node's chain without it.
    send.final_height = 0;
    send.withdrawn_height = h;
    send.verdict_withdrawn = true;
    // Kept for the operator's notice until a round that reports tells it.
    send.withdrawn_untold.push_back(h);
    // The chain that held it there shares every block up to L with the
    // node's: it can be mined only above L. A record of a version that kept
    // no window takes the one its expiry allows.
    send.window_from = payment_window(send);
    if (fork && fork->shared_known() && fork->last_shared < h)
      send.window_from = std::max(send.window_from, fork->last_shared + 1);
    // A transparent height is read again from the node.
    if (const auto it = data_.transparent.txs.find(send.txid); it != data_.transparent.txs.end()) {
      it->second.deep = false;
      if (it->second.height == h) it->second.height.reset();
    }
    out.push_back(send.txid + " (block " + std::to_string(h) + ")");
  }
  return out;
}

namespace {

// The standing deeper reorganisation once a round's check found `found`
// (the standing one, if any, with it).
records::DeepFork merge_fork(const std::optional<records::DeepFork>& standing, const records::DeepFork& found) {
  if (!standing) return found;
  records::DeepFork f = *standing;
  // Another chain's blocks are at stake when the top rose: going back to
  // the first one no longer settles everything. While L is not known the
  // top rises only with the wallet's own scan, which the node's going back
  // must hold as well, and no reset comes in between: the block stays.
  bool forget_tip = f.shared_known() && found.top_height > f.top_height;
  // While L is not known, `last_shared` is the highest it can be: the
  // lower of the standing L and the block the node would not answer.
  if (!found.shared_known()) {
    // Another block the node will not answer: L is not known.
    f.unanswered = found.unanswered;
  } else if (!f.shared_known()) {
    // A block kept from before the fork that the node holds names L.
    f.unanswered = 0;
  } else if (found.last_shared < f.last_shared) {
    // A lower L: another chain's blocks are at stake.
    forget_tip = true;
  }
  f.last_shared = std::min(f.last_shared, found.last_shared);
  f.top_height = std::max(f.top_height, found.top_height);
  if (forget_tip) {
    f.tip_height = 0;
    f.tip_hash.clear();
    f.tip_unanswered = 0;
  }
  return f;
}

}  // namespace

bool same_fork(const records::DeepFork& a, const records::DeepFork& b) {
  return a.shared_known() == b.shared_known() && a.last_shared == b.last_shared && a.top_height == b.top_height;
}

bool Wallet::apply_watch(const chainsync::ChainWatchReport& watch) {
  auto& chain = data_.chain;
  const records::ChainWatch before = chain;
  chain.top = std::max(chain.top, watch.top);
  if (watch.deep_fork) {
    chain.fork = merge_fork(chain.fork, *watch.deep_fork);
    const records::DeepFork& fork = *chain.fork;
    chain.top = std::max(chain.top, fork.top_height);
    // The replaced chain's blocks go; the fork keeps what is needed of it.
    // While L is not known the blocks below the lowest one found replaced
    // stay: the first of them the node holds names L.
    if (fork.shared_known()) {
      chain.locator.erase(chain.locator.upper_bound(fork.last_shared), chain.locator.end());
    } else if (watch.replaced_from != 0) {
      chain.locator.erase(chain.locator.lower_bound(watch.replaced_from), chain.locator.end());
    }
    // What lies above L may be mined anywhere above it on the node's chain:
    // a transparent height there is read again.
    const uint32_t l = fork.shared_known() ? fork.last_shared : 0;
    for (auto& [txid, rec] : data_.transparent.txs)
      if (rec.height && *rec.height > l) rec.deep = false;
  } else if (watch.trim_above) {
    const uint32_t s = *watch.trim_above;
    // A followed reorganisation that replaced blocks below where the scan
    // starts (one the locator found after a rescan from higher): the scan
    // cannot list them again, so the listing rewinds a cursor they held to
    // the shared block, as for a deeper one. While a deeper one stands no
    // listing answered since it was found: the blocks read above its L hold
    // no cursor.
    if (!chain.fork && data_.sapling && uint64_t{s} + 1 < scan_start(data_) && !chain.locator.empty() &&
        chain.locator.rbegin()->first > s)
      keep_past_fork(chain.past_forks, records::DeepFork{.last_shared = s, .top_height = chain.top});
    chain.locator.erase(chain.locator.upper_bound(s), chain.locator.end());
  }
  if (watch.take_scan && data_.sapling) {
    for (auto& [h, hash] : chainsync::scan_hashes(*data_.sapling)) chain.locator.insert_or_assign(h, std::move(hash));
    for (const auto& [h, hash] : watch.fill) chain.locator.emplace(h, hash);
  }
  // Whether the node answered the block that shows it went back.
  if (auto& fork = chain.fork)
    fork->tip_unanswered = watch.tip_refused != 0 && watch.tip_refused == fork->tip_height ? fork->tip_height : 0;
  // The top rises in the same save as every block the scan read.
  chain.top = chainsync::wallet_top(chain, data_.sapling ? &*data_.sapling : nullptr);
  chainsync::thin_locator(chain.locator, chain.top);
  return !(chain == before);
}

bool Wallet::clear_fork(const chainsync::ChainWatchReport& watch, bool scan_refused) {
  auto& chain = data_.chain;
  if (!chain.fork || scan_refused) return false;
  const records::DeepFork& fork = *chain.fork;
  const auto& s = data_.sapling;
  // Every block of a scan whose tip is the node's is the node's: a scan
  // from L + 1 or lower that passed the top saw everything the fork put at
  // stake on the node's chain. While L is not known no scan can be said to
  // start low enough.
  if (fork.shared_known() && watch.scan_on_node && s && s->tip && s->tip->height >= fork.top_height &&
      scan_knows_from(data_, uint64_t{fork.last_shared} + 1)) {
    keep_past_fork(chain.past_forks, fork);
    chain.fork.reset();
    return true;
  }
  // The node went back to the replaced chain before any rescan, holding it
  // up to the depth below its top, and the scan is on the node's chain:
  // nothing the wallet read changed beyond what it follows, and no listing
  // was answered meanwhile.
  if (!watch.deep_fork && fork.tip_height != 0 && watch.tip_held && watch.scan_on_node) {
    chain.fork.reset();
    return true;
  }
  return false;
}

bool Wallet::map_earlier_marks(bool& restart) {
  bool changed = false;
  const auto& s = data_.sapling;
  for (auto& [id, send] : data_.exchange.sends) {
    if (send.withdrawn_height != 0 && (!send.withdrawn_hash.empty() || send.withdrawn_expired ||
                                       send.withdrawn_rejected)) {
      if (send.withdrawn_expired) {
        // A record that holds a final block is never marked given up.
        if (send.final_height == 0) send.expired = true;
        send.withdrawn_height = 0;
      } else {
        send.verdict_withdrawn = true;
        send.window_from = payment_window(send);
        // That version dropped the scan's record of it where the scan holds
        // the replaced block, or no block, at that height: the scan that
        // passed it cannot say where it is.
        if (s && s->tip && send.withdrawn_height <= s->tip->height && !s->txs.contains(send.txid)) {
          const std::string* hash = nullptr;
          const auto kept = chainsync::scan_hashes(*s);
          if (const auto it = kept.find(send.withdrawn_height); it != kept.end()) hash = &it->second;
          if (const auto it = s->note_blocks.find(send.withdrawn_height); it != s->note_blocks.end()) hash = &it->second;
          if (!hash || *hash == send.withdrawn_hash) restart = true;
        }
      }
      if (send.withdrawn_rejected && !send.rejected) send.rejected = std::move(send.withdrawn_rejected);
      send.withdrawn_hash.clear();
      send.withdrawn_expired = false;
      send.withdrawn_rejected.reset();
      changed = true;
    }
    if (!send.verdict_hash.empty() || send.verdict_checked) {
      send.verdict_hash.clear();
      send.verdict_checked = false;
      changed = true;
    }
  }
  auto& chain = data_.chain;
  const uint32_t high = s ? s->high() : 0u;
  if (chain.compare) {
    chain.compare = false;
    changed = true;
  }
  if (chain.fork && (!chain.fork->top_hash.empty() || chain.fork->top_height < high)) {
    chain.fork->top_height = std::max(chain.fork->top_height, high);
    chain.fork->top_hash.clear();
    changed = true;
  }
  uint32_t top = chainsync::wallet_top(chain, s ? &*s : nullptr);
  if (chain.last_fork) {
    top = std::max(top, chain.last_fork->top_height);
    if (!chain.fork || chain.last_fork->last_shared != chain.fork->last_shared) keep_past_fork(chain.past_forks, *chain.last_fork);
    chain.last_fork.reset();
    changed = true;
  }
  // Only a file that kept a locator had a top to keep; others take theirs
  // from the scan in their first round.
  if (!chain.locator.empty() && top != chain.top) {
    chain.top = top;
    changed = true;
  }
  return changed;
}

}  // namespace wallet
