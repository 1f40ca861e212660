#include "sync/chain_watch.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

#include "chainspec/network.hpp"

namespace chainsync {

namespace {

using rpc::Json;
using util::WalletError;
using chainspec::kReorgDepth;

// The locator keeps every block this far below its top.
constexpr uint32_t kDenseBlocks = 2 * kReorgDepth;

// The node's block hashes at heights at most its tip, each asked once per
// round.
class NodeHashes {
 public:
  explicit NodeHashes(rpc::NodeClient& client) : client_(client) {}

  util::Status ask(std::vector<uint32_t> heights) {
    std::erase_if(heights, [&](uint32_t h) { return known_.contains(h); });
    std::sort(heights.begin(), heights.end());
    heights.erase(std::unique(heights.begin(), heights.end()), heights.end());
    if (heights.empty()) return {};
    std::vector<std::pair<std::string, Json>> calls;
    calls.reserve(heights.size());
    for (uint32_t h : heights) calls.emplace_back("getblockhash", Json::array({h}));
    auto answers = VE_TRYV(client_.call_batch(calls));
    if (answers.size() != calls.size()) return util::fail(WalletError::internal("getblockhash: answers missing"));
    for (size_t i = 0; i < heights.size(); ++i) {
      if (!answers[i]) return util::fail(std::move(answers[i]).error());
      if (!answers[i]->is_string()) return util::fail(WalletError::internal("bad getblockhash"));
      known_[heights[i]] = answers[i]->get<std::string>();
    }
    return {};
  }

  util::Result<bool> holds(uint32_t height, const std::string& hash) {
    VE_TRY(ask({height}));
    return known_.at(height) == hash;
  }

  const std::string& at(uint32_t height) const { return known_.at(height); }

 private:
  rpc::NodeClient& client_;
  std::map<uint32_t, std::string> known_;
};

// Where the node's chain parts from `kept`, blocks of one chain: asks every
// kept height at or below `node_tip` (in one batch). None when the node
// holds them all; otherwise the highest kept block below the lowest one it
// does not hold (0 when there is none), and that lowest one.
struct Parting {
  uint32_t shared = 0;
  uint32_t differs = 0;
};
util::Result<std::optional<Parting>> parting(NodeHashes& node, const std::map<uint32_t, std::string>& kept,
                                             uint32_t node_tip) {
  std::vector<uint32_t> heights;
  for (const auto& [h, hash] : kept)
    if (h <= node_tip) heights.push_back(h);
  VE_TRY(node.ask(heights));
  Parting p;
  for (const uint32_t h : heights) {
    if (!VE_TRYV(node.holds(h, kept.at(h)))) {
      p.differs = h;
      return std::optional(p);
    }
    p.shared = h;
  }
  return std::optional<Parting>();
}

// A block of the replaced chain near its top, for a node that goes back to
// it: the lowest replaced block within the reorganisation depth of the top.
// A node that holds it again holds everything the wallet read on that chain
// up to the depth below the top, so it parts from it only as far as the
// wallet follows.
void name_tip(records::DeepFork& fork, const std::map<uint32_t, std::string>& replaced) {
  const uint32_t band = fork.top_height > kReorgDepth ? fork.top_height - kReorgDepth : 0;
  for (auto it = replaced.lower_bound(std::max(band, fork.last_shared + 1)); it != replaced.end(); ++it) {
    if (it->first > fork.top_height) break;
    fork.tip_height = it->first;
    fork.tip_hash = it->second;
    return;
  }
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

util::Result<ChainWatchReport> watch_chain(const SyncSnapshot& snap, rpc::NodeClient& client, uint32_t node_tip,
                                           const records::SaplingState& scanned, const sapling::ChainDiff& diff) {
  ChainWatchReport out;
  NodeHashes node(client);
  const auto& locator = snap.chain.locator;
  const auto& fork = snap.chain.fork;
  // The locator's blocks were read under its top; the scan's own under the
  // scan's. A fork's top is the highest block the wallet stored before the
  // round, whichever kept it (rounds whose watch did not answer leave the
  // locator behind the scan).
  uint32_t top = snap.chain.top;
  if (!locator.empty()) top = std::max(top, locator.rbegin()->first);
  out.top = top;
  uint32_t stored = std::max(top, snap.state.high_tip);
  if (snap.state.tip) stored = std::max(stored, snap.state.tip->height);
  const std::map<uint32_t, std::string> own = scan_hashes(scanned);
  const bool scan_followed = !diff.refused && scanned.tip.has_value();
  // The blocks a refused scan holds within the depth of its top are all
  // replaced: it found none of them on the node's chain.
  std::map<uint32_t, std::string> replaced_own;
  if (diff.refused)
    for (auto it = own.lower_bound(scanned.high_tip > kReorgDepth ? scanned.high_tip - kReorgDepth : 0);
         it != own.end(); ++it)
      replaced_own.insert(*it);

  // ---- The first questions, in one batch ----
  // The highest kept block at or below the node's tip vouches for every
  // kept block below it: each block names the one before.
  std::optional<std::pair<uint32_t, std::string>> highest;
  if (auto it = locator.upper_bound(node_tip); it != locator.begin()) highest = *std::prev(it);
  std::vector<uint32_t> first;
  if (highest) first.push_back(highest->first);
  if (scan_followed && scanned.tip->height <= node_tip) first.push_back(scanned.tip->height);
  if (fork && fork->tip_height != 0 && fork->tip_height <= node_tip) first.push_back(fork->tip_height);
  VE_TRY(node.ask(first));

  // ---- The locator, as its own chain ----
  // Compared in full when the block asked differs, and when the scan's own
  // blocks are not the locator's where both hold one (the scan followed a
  // reorganisation, or went on from blocks a reset left behind).
  bool full = highest && !VE_TRYV(node.holds(highest->first, highest->second));
  for (auto it = own.begin(); !full && it != own.end(); ++it)
    if (const auto at = locator.find(it->first); at != locator.end() && at->second != it->second) full = true;
  std::optional<records::DeepFork> deeper;
  if (full) {
    if (const auto p = VE_TRYV(parting(node, locator, node_tip))) {
      uint32_t shared = p->shared;
      // The block the scan found both chains share lies between the
      // locator's sparser blocks.
      if (diff.shared && !diff.refused && *diff.shared < p->differs) shared = std::max(shared, *diff.shared);
      if (uint64_t{shared} + kReorgDepth < top) {
        deeper = records::DeepFork{.last_shared = shared, .top_height = stored};
        std::map<uint32_t, std::string> replaced(locator.lower_bound(p->differs), locator.end());
        replaced.insert(replaced_own.begin(), replaced_own.end());
        name_tip(*deeper, replaced);
      } else {
        out.trim_above = shared;
      }
    }
  }

  // ---- The scan's own blocks ----
  // A refused scan met a reorganisation deeper than it follows: where its
  // blocks part from the node's chain names L when the locator did not
  // (its latest blocks were never taken into it).
  if (!deeper && diff.refused && !fork) {
    const uint32_t scan_top = std::max(stored, scanned.high_tip);
    if (const auto p = VE_TRYV(parting(node, own, node_tip)); p && uint64_t{p->shared} + kReorgDepth < scan_top) {
      deeper = records::DeepFork{.last_shared = p->shared, .top_height = scan_top};
      std::map<uint32_t, std::string> replaced(own.lower_bound(p->differs), own.end());
      name_tip(*deeper, replaced);
    }
  }
  out.deep_fork = deeper;

  // ---- A standing fork, and the scan's tip ----
  if (fork && fork->tip_height != 0 && fork->tip_height <= node_tip)
    out.tip_held = VE_TRYV(node.holds(fork->tip_height, fork->tip_hash));
  if (scan_followed && scanned.tip->height <= node_tip)
    out.scan_on_node = VE_TRYV(node.holds(scanned.tip->height, scanned.tip->block_hash));

  // ---- What the locator lacks ----
  // Below a tip of the node's chain its blocks are the wallet's chain's,
  // below the scan's start too; only heights the locator lacks are asked.
  out.take_scan = !deeper && out.scan_on_node;
  if (out.take_scan) {
    std::map<uint32_t, std::string> kept = locator;
    if (out.trim_above) kept.erase(kept.upper_bound(*out.trim_above), kept.end());
    for (const auto& [h, hash] : own) kept.insert_or_assign(h, hash);
    std::vector<uint32_t> want;
    for (const uint32_t h : locator_heights(std::max(top, scanned.high_tip), scanned.tip->height))
      if (!kept.contains(h)) want.push_back(h);
    VE_TRY(node.ask(want));
    for (const uint32_t h : want) out.fill.emplace(h, node.at(h));
  }
  return out;
}

}  // namespace chainsync
