#include "sync/chain_watch.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

#include "chainspec/network.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

namespace chainsync {

namespace {

using rpc::Json;
using util::WalletError;
using chainspec::kReorgDepth;

// The locator keeps every block this far below its top.
constexpr uint32_t kDenseBlocks = 2 * kReorgDepth;
// Below the dense blocks a comparison asks this many heights a batch.
constexpr size_t kSparseBatch = 16;

// The error of a check the node did not answer: nothing the round read is
// kept, and the next round reads it again.
WalletError unchecked(WalletError e, uint32_t height) {
  e = rpc::hash_refusal(std::move(e), height);
  e.text += "; the round could not check the chain it read, so it kept nothing of it and the next round reads it again";
  return e;
}

// The node's block hashes, by height: each asked once a round, those the
// round asked already known beforehand. A height the node answers with an
// error is refused: the caller decides whether the check needs it.
class NodeHashes {
 public:
  explicit NodeHashes(rpc::NodeClient& client) : client_(client) {}

  void know(uint32_t height, std::string_view hash) { known_.insert_or_assign(height, util::ascii_lower(hash)); }

  util::Status ask(std::vector<uint32_t> heights) {
    VE_TRY(ask_batch(std::move(heights), std::nullopt));
    return {};
  }

  // Asks `heights` in one batch that asks the block at `tip` first and last
  // as well: whether the node's block there was `tip_hash` both times, so
  // that the answers between are of the chain the round read up to its tip
  // (none when nothing was asked).
  util::Result<std::optional<bool>> ask_between(std::vector<uint32_t> heights, uint32_t tip,
                                                const std::string& tip_hash) {
    return ask_batch(std::move(heights), std::pair<uint32_t, const std::string*>(tip, &tip_hash));
  }

  // Whether the node's block at `height` is `hash`; none when it would not
  // answer that height (or was not asked).
  std::optional<bool> holds(uint32_t height, std::string_view hash) const {
    const auto it = known_.find(height);
    if (it == known_.end()) return std::nullopt;
    return it->second == util::ascii_lower(hash);
  }

  const std::string* at(uint32_t height) const {
    const auto it = known_.find(height);
    return it == known_.end() ? nullptr : &it->second;
  }

  // Why the node would not answer `height`; the check fails with it.
  WalletError refusal(uint32_t height) const {
    const auto it = refused_.find(height);
    return unchecked(it == refused_.end() ? WalletError::internal("not answered") : it->second, height);
  }

  // Whether the node was asked anything.
  bool asked() const { return asked_; }

 private:
  // The answer at `height`: the hash (lower case), none when the node
  // refused it (kept in refused_), or the error of an answer that is none.
  util::Result<std::optional<std::string>> read_answer(util::Result<Json>& a, uint32_t height) {
    if (!a) {
      // The node answered, but not this height.
      if (a.error().kind != util::ErrorKind::Rpc) return util::fail(unchecked(std::move(a).error(), height));
      refused_.insert_or_assign(height, std::move(a).error());
      return std::optional<std::string>();
    }
    const auto bytes = a->is_string() ? util::from_hex(a->get_ref<const std::string&>()) : std::nullopt;
    if (!bytes || bytes->size() != 32)
      return util::fail(unchecked(WalletError::internal("the answer is no block hash"), height));
    return std::optional(util::to_hex(*bytes));
  }

  util::Result<std::optional<bool>> ask_batch(std::vector<uint32_t> heights,
                                              std::optional<std::pair<uint32_t, const std::string*>> bracket) {
    std::erase_if(heights, [&](uint32_t h) { return known_.contains(h) || refused_.contains(h); });
    std::sort(heights.begin(), heights.end(), std::greater<>());
    heights.erase(std::unique(heights.begin(), heights.end()), heights.end());
    if (heights.empty()) return std::optional<bool>();
    asked_ = true;
    const size_t first = bracket ? 1 : 0;
    std::vector<std::pair<std::string, Json>> calls;
    calls.reserve(heights.size() + 2 * first);
    if (bracket) calls.emplace_back("getblockhash", Json::array({bracket->first}));
    for (uint32_t h : heights) calls.emplace_back("getblockhash", Json::array({h}));
    if (bracket) calls.emplace_back("getblockhash", Json::array({bracket->first}));
    auto answers = client_.call_batch(calls);
    if (!answers) return util::fail(unchecked(std::move(answers).error(), heights.front()));
    if (answers->size() != calls.size())
      return util::fail(unchecked(WalletError::internal("answers missing"), heights.front()));
    for (size_t i = 0; i < heights.size(); ++i)
      if (auto hash = VE_TRYV(read_answer((*answers)[first + i], heights[i]))) known_.insert_or_assign(heights[i], *hash);
    if (!bracket) return std::optional<bool>();
    bool same = true;
    for (const size_t at : {size_t{0}, answers->size() - 1}) {
      auto& a = (*answers)[at];
      const auto bytes = a && a->is_string() ? util::from_hex(a->get_ref<const std::string&>()) : std::nullopt;
      same = same && bytes && util::to_hex(*bytes) == *bracket->second;
    }
    return std::optional(same);
  }

  rpc::NodeClient& client_;
  bool asked_ = false;
  std::map<uint32_t, std::string> known_;
  std::map<uint32_t, WalletError> refused_;
};

// The top of the chain a kept block was read on. Above a standing fork's
// L the locator holds the chains read since the fork, whose top is its
// highest block there; at or below L, and without a fork, the wallet's top.
struct Tops {
  uint32_t wallet = 0;
  std::optional<uint32_t> fork_shared;
  uint32_t since_fork = 0;

  uint32_t of(uint32_t height) const {
    return fork_shared && height > *fork_shared && since_fork > *fork_shared ? since_fork : wallet;
  }
};

// A comparison of kept blocks of one chain with the node's, from the top
// down: the blocks within the dense band of the top first, in one batch,
// then the sparser ones a batch at a time, until the node holds one (each
// block names the one before, so it vouches for every kept block below it).
struct Walk {
  // The highest kept block the node holds, where the walk stopped.
  std::optional<uint32_t> held;
  // The lowest kept block found replaced (0: none), above `held`.
  uint32_t differs = 0;
  // A replaced block lies the reorganisation depth or more below the top
  // of the chain it was read on: the chains part deeper than the wallet
  // follows.
  bool proven = false;
  // The heights the node would not answer, above `held`, from the top down.
  std::vector<uint32_t> refused;
};

util::Result<Walk> walk_down(NodeHashes& node, const std::map<uint32_t, std::string>& kept, uint32_t node_tip,
                             const Tops& tops) {
  std::vector<uint32_t> heights;
  for (auto it = kept.upper_bound(node_tip); it != kept.begin();) {
    --it;
    heights.push_back(it->first);
  }
  const auto below = [](uint32_t top, uint32_t h) { return h >= top ? 0 : top - h; };
  Walk w;
  for (size_t i = 0; i < heights.size();) {
    size_t end = i;
    if (i == 0)
      while (end < heights.size() && below(tops.wallet, heights[end]) <= kDenseBlocks) ++end;
    if (end == i) end = std::min(heights.size(), i + kSparseBatch);
    // A batch the node failed as a whole still leaves the heights known
    // before it to compare.
    util::Status asked =
        node.ask({heights.begin() + static_cast<ptrdiff_t>(i), heights.begin() + static_cast<ptrdiff_t>(end)});
    if (!asked) end = heights.size();
    for (; i < end; ++i) {
      const uint32_t h = heights[i];
      const std::optional<bool> held = node.holds(h, kept.at(h));
      if (!held) {
        w.refused.push_back(h);
      } else if (*held) {
        w.held = h;
        return w;
      } else {
        w.differs = h;
        if (below(tops.of(h), h) >= kReorgDepth) w.proven = true;
      }
    }
    // A replaced block proved the chains part deeper than followed: a node
    // that then fails to answer only hides where. The heights not answered
    // count as refused, so the fork stands with its shared block unknown
    // until a round finds it.
    if (!asked && !w.proven) return util::fail(std::move(asked).error());
  }
  return w;
}

// A block of the replaced chain near its top, for a node that goes back to
// it: the lowest replaced block within the reorganisation depth of the top.
// A node that holds it again holds everything the wallet read on that chain
// up to the depth below the top, so it parts from it only as far as the
// wallet follows.
void name_tip(records::DeepFork& fork, const std::map<uint32_t, std::string>& replaced) {
  const uint32_t band = fork.top_height > kReorgDepth ? fork.top_height - kReorgDepth : 0;
  for (auto it = replaced.lower_bound(band); it != replaced.end(); ++it) {
    if (it->first > fork.top_height) break;
    if (fork.shared_known() && it->first <= fork.last_shared) continue;
    fork.tip_height = it->first;
    fork.tip_hash = it->second;
    return;
  }
}

// What a walk that found the chains parted says: a deeper reorganisation
// (L, or the block the node would not answer), a followed one (the block
// both share), or a check that could not tell (the height it needs).
struct Parting {
  std::optional<records::DeepFork> deeper;
  std::optional<uint32_t> shared;
};

util::Result<Parting> judge(const Walk& w, const NodeHashes& node, const sapling::ChainDiff& diff, const Tops& tops,
                            bool shared_unknown) {
  Parting out;
  // The block the scan found both chains share lies between the kept
  // blocks the walk asked; not while L is not known: the scan then reads a
  // chain the locator does not keep.
  std::optional<uint32_t> shared = w.held;
  if (!shared_unknown && diff.shared && !diff.refused && (w.differs == 0 || *diff.shared < w.differs))
    shared = std::max(shared.value_or(0), *diff.shared);
  // Every kept block above one replaced is replaced too: only a height
  // below the lowest block found replaced is needed.
  std::vector<uint32_t> needed;
  for (uint32_t h : w.refused)
    if (w.differs == 0 || h < w.differs) needed.push_back(h);
  const uint32_t top = tops.of(w.differs);
  // While L is not known every walk is for it: a kept block the node holds
  // names it, more kept blocks replaced lower it, and a walk that found
  // neither (the node refused every block asked) leaves the fork as it
  // stands. Otherwise a parting is judged by its depth below the top of the
  // chain it replaced.
  if (shared_unknown && !shared && w.differs == 0) return out;
  if (!w.proven && !shared_unknown) {
    // A height above the highest block found held is needed; those below
    // it never are.
    if (!needed.empty()) return util::fail(node.refusal(needed.front()));
    if (w.differs == 0) return out;
    const uint32_t s = shared.value_or(0);
    if (uint64_t{s} + kReorgDepth >= top) {
      out.shared = s;
      return out;
    }
  }
  records::DeepFork fork{.top_height = top};
  if (shared) {
    fork.last_shared = *shared;
  } else if (!needed.empty()) {
    // The chains part deeper than followed and the node would not answer
    // the highest block below the lowest one found replaced: L lies at or
    // below it, not known until a node answers.
    fork.unanswered = needed.front();
    fork.last_shared = needed.front();
  }
  // Otherwise nothing kept is the node's: L is 0.
  out.deeper = fork;
  return out;
}

}  // namespace

bool locator_keeps(uint32_t height, uint32_t top) {
  if (height >= top || top - height <= kDenseBlocks || height == 1) return true;
  const uint32_t step = uint32_t{1} << (std::bit_width(top - height) - 2);
  return height % step == 0;
}

std::vector<uint32_t> locator_heights(uint32_t top, uint32_t upto) {
  std::vector<uint32_t> out;
  upto = std::min(upto, top);
  if (upto == 0) return out;
  const uint32_t dense_from = top > kDenseBlocks ? top - kDenseBlocks : 1;
  for (uint32_t h = upto; h >= dense_from && h >= 1; --h) out.push_back(h);
  // Below the dense blocks: walking down, each height rounded down to the
  // gap its distance to the top allows (the gap only grows downwards).
  uint32_t h = std::min(upto, dense_from - 1);
  while (h > 1) {
    for (;;) {
      const uint32_t step = uint32_t{1} << (std::bit_width(top - h) - 2);
      const uint32_t down = h - h % step;
      if (down == h) break;
      h = down;
    }
    if (h <= 1) break;
    out.push_back(h);
    --h;
  }
  if (upto >= 1 && (out.empty() || out.back() != 1)) out.push_back(1);
  std::reverse(out.begin(), out.end());
  return out;
}

void thin_locator(std::map<uint32_t, std::string>& locator, uint32_t top) {
  std::erase_if(locator, [&](const auto& kv) { return !locator_keeps(kv.first, top); });
}

std::map<uint32_t, std::string> scan_hashes(const records::SaplingState& state) {
  std::map<uint32_t, std::string> out;
  for (const auto& [h, hash] : state.recent_hashes) out.emplace(h, hash);
  for (const auto& p : state.history) out.insert_or_assign(p.height, p.block_hash);
  if (state.tip) out.insert_or_assign(state.tip->height, state.tip->block_hash);
  return out;
}

uint32_t wallet_top(const records::ChainWatch& chain, const records::SaplingState* scan) {
  uint32_t top = chain.top;
  if (!chain.locator.empty()) top = std::max(top, chain.locator.rbegin()->first);
  if (chain.fork) top = std::max(top, chain.fork->top_height);
  if (scan) top = std::max(top, scan->high());
  return top;
}

util::Result<ChainWatchReport> watch_chain(const SyncSnapshot& snap, rpc::NodeClient& client, uint32_t node_tip,
                                           const std::string& tip_hash, const records::SaplingState& scanned,
                                           const sapling::ChainDiff& diff) {
  ChainWatchReport out;
  NodeHashes node(client);
  node.know(node_tip, tip_hash);
  for (const auto& [h, hash] : diff.asked) node.know(h, hash);
  const auto& locator = snap.chain.locator;
  const auto& fork = snap.chain.fork;
  const bool shared_unknown = fork && !fork->shared_known();
  // Every kept block, the scan's own included, was read under this top;
  // above a standing fork's L, under the top of the chains read since.
  const uint32_t top = wallet_top(snap.chain, &snap.state);
  out.top = top;
  Tops tops{.wallet = top};
  if (fork && fork->shared_known()) {
    tops.fork_shared = fork->last_shared;
    if (!locator.empty()) tops.since_fork = locator.rbegin()->first;
  }
  const std::map<uint32_t, std::string> own = scan_hashes(scanned);
  const bool scan_followed = !diff.refused && scanned.tip.has_value();

  // ---- The first questions, in one batch ----
  // The highest kept block at or below the node's tip vouches for every
  // kept block below it; the scan's tip for the scan's blocks. In a steady
  // round the scan asked the one and the round's tip is the other.
  std::optional<std::pair<uint32_t, std::string>> highest;
  if (auto it = locator.upper_bound(node_tip); it != locator.begin()) highest = *std::prev(it);
  std::vector<uint32_t> first;
  if (highest) first.push_back(highest->first);
  const bool scan_tip_asked = scan_followed && scanned.tip->height <= node_tip;
  if (scan_tip_asked) first.push_back(scanned.tip->height);
  if (fork && fork->tip_height != 0 && fork->tip_height <= node_tip) first.push_back(fork->tip_height);
  // Failed as a whole, the walk asks the locator's again, and compares what
  // is known already should the node fail it too.
  util::Status first_asked = node.ask(first);

  // ---- The locator, as its own chain ----
  // Compared from the top down when the block asked is not the node's, when
  // the scan's own blocks are not the locator's where both hold one, and
  // while L is not known (the blocks kept from before the fork may name it).
  bool walk = shared_unknown || (highest && node.holds(highest->first, highest->second) != true);
  for (const auto* blocks : {&own, &diff.read})
    for (auto it = blocks->begin(); !walk && it != blocks->end(); ++it)
      if (const auto at = locator.find(it->first); at != locator.end() && at->second != it->second) walk = true;
  if (!first_asked && !walk) return util::fail(std::move(first_asked).error());
  std::optional<records::DeepFork> deeper;
  if (walk) {
    const Walk w = VE_TRYV(walk_down(node, locator, node_tip, tops));
    Parting p = VE_TRYV(judge(w, node, diff, tops, shared_unknown));
    if (p.deeper) {
      deeper = std::move(p.deeper);
      // While L is not known the fork keeps its own top.
      if (shared_unknown) deeper->top_height = std::max(deeper->top_height, fork->top_height);
      out.replaced_from = w.differs;
      std::map<uint32_t, std::string> replaced;
      if (w.differs != 0) replaced.insert(locator.lower_bound(w.differs), locator.end());
      name_tip(*deeper, replaced);
    } else if (p.shared) {
      out.trim_above = p.shared;
    }
  }

  // ---- The scan's own blocks ----
  // The scan followed a reorganisation by its own rule, the depth below the
  // highest block of its own run: its blocks were the locator's, so the
  // parting is judged as the locator's would be (a rescan far below the top
  // may follow a parting the node's chain has not yet shown at a kept
  // block).
  if (!deeper && !shared_unknown && diff.differed && diff.shared && !diff.refused) {
    const uint32_t s = *diff.shared;
    const uint32_t chain_top = tops.of(s + 1);
    if (uint64_t{s} + kReorgDepth < chain_top) {
      deeper = records::DeepFork{.last_shared = s, .top_height = chain_top};
      out.replaced_from = s + 1;
      const std::map<uint32_t, std::string> before = scan_hashes(snap.state);
      std::map<uint32_t, std::string> replaced(locator.upper_bound(s), locator.end());
      replaced.insert(before.upper_bound(s), before.end());
      name_tip(*deeper, replaced);
      out.trim_above.reset();
    }
  }
  // A refused scan met a reorganisation deeper than it follows: where its
  // blocks part from the node's chain names L when the locator did not
  // (its latest blocks were never taken into it).
  if (!deeper && diff.refused && !fork) {
    const Tops scan_top{.wallet = std::max(top, scanned.high())};
    const Walk w = VE_TRYV(walk_down(node, own, node_tip, scan_top));
    Parting p = VE_TRYV(judge(w, node, sapling::ChainDiff{}, scan_top, false));
    if (p.deeper) {
      deeper = std::move(p.deeper);
      out.replaced_from = w.differs;
      std::map<uint32_t, std::string> replaced;
      if (w.differs != 0) replaced.insert(own.lower_bound(w.differs), own.end());
      name_tip(*deeper, replaced);
    }
  }
  out.deep_fork = deeper;

  // ---- A standing fork, and the scan's tip ----
  if (fork && fork->tip_height != 0 && fork->tip_height <= node_tip) {
    const std::optional<bool> held = node.holds(fork->tip_height, fork->tip_hash);
    out.tip_held = held.value_or(false);
    if (!held) out.tip_refused = fork->tip_height;
  }
  if (scan_tip_asked) {
    const std::optional<bool> on = node.holds(scanned.tip->height, scanned.tip->block_hash);
    // Unless a fork was found, the scan's blocks are kept only where the
    // node vouches for them.
    if (!on && !deeper) return util::fail(node.refusal(scanned.tip->height));
    out.scan_on_node = on.value_or(false);
  }

  // ---- What the locator lacks ----
  // Below a tip of the node's chain its blocks are the wallet's chain's,
  // below the scan's start too. Only heights the locator lacks are taken:
  // those the round's scan read from its own blocks, the others (below what
  // it read) from the node, which the round then asks once more for its
  // tip block to vouch that they are of the chain the scan read. While L is
  // not known the locator keeps only blocks read before the fork. A height
  // the node will not answer stays out until a later round.
  // A fork the node's going back clears takes the scan's blocks in the same
  // save, L known or not: the locator keeps no block above the fork's
  // replaced ones then, and the next round compares the scan's.
  const bool unknown_after = deeper ? !deeper->shared_known() : shared_unknown;
  const bool goes_back = fork && !deeper && out.tip_held;
  out.take_scan = out.scan_on_node && (!unknown_after || goes_back);
  if (out.take_scan) {
    std::map<uint32_t, std::string> kept = locator;
    if (out.trim_above) kept.erase(kept.upper_bound(*out.trim_above), kept.end());
    if (deeper) kept.erase(kept.upper_bound(deeper->last_shared), kept.end());
    for (const auto& [h, hash] : own) kept.insert_or_assign(h, hash);
    std::vector<uint32_t> want;
    for (const uint32_t h : locator_heights(std::max(top, scanned.high()), scanned.tip->height)) {
      if (kept.contains(h)) continue;
      if (const auto read = diff.read.find(h); read != diff.read.end()) out.fill.emplace(h, read->second);
      else want.push_back(h);
    }
    // Kept only when the round's tip block stood before and after them; the
    // last one then vouches for everything the check asked. Otherwise the
    // round asks its tip block again.
    if (const auto between = node.ask_between(want, node_tip, tip_hash); between && *between && **between) {
      out.vouched = true;
      for (const uint32_t h : want)
        if (const std::string* hash = node.at(h)) out.fill.emplace(h, *hash);
    }
  }
  out.asked = node.asked();
  return out;
}

}  // namespace chainsync
