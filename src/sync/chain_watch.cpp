#include "sync/chain_watch.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "chainspec/network.hpp"

namespace chainsync {

namespace {

using rpc::Json;
using util::WalletError;

// The node's block hashes at `heights` (each at most its tip), in one
// request.
util::Result<std::map<uint32_t, std::string>> hashes_at(rpc::NodeClient& client, const std::vector<uint32_t>& heights) {
  std::map<uint32_t, std::string> out;
  if (heights.empty()) return out;
  std::vector<std::pair<std::string, Json>> calls;
  calls.reserve(heights.size());
  for (uint32_t h : heights) calls.emplace_back("getblockhash", Json::array({h}));
  auto answers = VE_TRYV(client.call_batch(calls));
  if (answers.size() != calls.size()) return util::fail(WalletError::internal("getblockhash: answers missing"));
  for (size_t i = 0; i < heights.size(); ++i) {
    if (!answers[i]) return util::fail(std::move(answers[i]).error());
    if (!answers[i]->is_string()) return util::fail(WalletError::internal("bad getblockhash"));
    out[heights[i]] = answers[i]->get<std::string>();
  }
  return out;
}

// The node's hash at one height, asked once per round.
class NodeHashes {
 public:
  explicit NodeHashes(rpc::NodeClient& client) : client_(client) {}
  util::Status ask(std::vector<uint32_t> heights) {
    std::erase_if(heights, [&](uint32_t h) { return known_.contains(h); });
    std::sort(heights.begin(), heights.end());
    heights.erase(std::unique(heights.begin(), heights.end()), heights.end());
    auto got = VE_TRYV(hashes_at(client_, heights));
    known_.merge(got);
    return {};
  }
  util::Result<bool> holds(uint32_t height, const std::string& hash) {
    VE_TRY(ask({height}));
    return known_.at(height) == hash;
  }

 private:
  rpc::NodeClient& client_;
  std::map<uint32_t, std::string> known_;
};

}  // namespace

util::Result<ChainWatchReport> watch_chain(const SyncSnapshot& snap, rpc::NodeClient& client, uint32_t node_tip,
                                           const records::SaplingState& scanned, const sapling::ChainDiff& diff) {
  ChainWatchReport out;
  NodeHashes node(client);

  // ---- The kept verdicts ----
  // Every checked verdict was found on the node's chain by one round: the
  // highest of them at or below the node's tip vouches for all below it.
  // A verdict not yet checked (its block may have been read on another
  // chain) and a withdrawn one are asked on their own.
  std::vector<const VerdictBlock*> checked, fresh, withdrawn;
  for (const auto& v : snap.verdicts) {
    if (v.height > node_tip) continue;
    (v.withdrawn ? withdrawn : v.checked ? checked : fresh).push_back(&v);
  }
  std::sort(checked.begin(), checked.end(), [](const auto* a, const auto* b) { return a->height < b->height; });
  std::vector<uint32_t> first;
  if (!checked.empty()) first.push_back(checked.back()->height);
  for (const auto* v : fresh) first.push_back(v->height);
  for (const auto* v : withdrawn) first.push_back(v->height);
  VE_TRY(node.ask(first));

  bool differs = diff.differed;
  if (!checked.empty() && !VE_TRYV(node.holds(checked.back()->height, checked.back()->hash))) {
    differs = true;
    // The highest one the node still holds; all above it go.
    size_t lo = 0, hi = checked.size() - 1;  // `hi` is gone; all below `lo` stand
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (VE_TRYV(node.holds(checked[mid]->height, checked[mid]->hash))) lo = mid + 1;
      else hi = mid;
    }
    for (size_t i = lo; i < checked.size(); ++i) out.withdraw.push_back(*checked[i]);
  }
  for (const auto* v : fresh) {
    if (VE_TRYV(node.holds(v->height, v->hash))) {
      out.checked.push_back(*v);
    } else {
      differs = true;
      out.withdraw.push_back(*v);
    }
  }
  for (const auto* v : withdrawn)
    if (VE_TRYV(node.holds(v->height, v->hash))) out.stand_again.push_back(*v);

  // ---- The locator ----
  // Compared in full after a reset of the scan (before the new scan adds
  // to it), when the scan met a reorganisation it does not follow, when a
  // verdict's block is gone, and when the scan's own blocks differ from it.
  const auto& locator = snap.chain.locator;
  bool compare = snap.chain.compare || diff.refused || differs;
  // A node behind the locator's top may be on another branch below it: the
  // highest kept block it has is asked.
  if (!compare && !snap.chain.fork && !locator.empty() && locator.rbegin()->first > node_tip) {
    auto at = locator.upper_bound(node_tip);
    if (at != locator.begin()) {
      --at;
      if (!VE_TRYV(node.holds(at->first, at->second))) compare = true;
    }
  }
  if (!compare && !snap.chain.fork) {
    for (const auto& [h, hash] : scanned.recent_hashes) {
      const auto it = locator.find(h);
      if (it != locator.end() && it->second != hash) {
        compare = true;
        break;
      }
    }
  }
  if (compare && !locator.empty()) {
    std::vector<uint32_t> heights;
    for (const auto& [h, hash] : locator)
      if (h <= node_tip) heights.push_back(h);
    VE_TRY(node.ask(heights));
    std::optional<uint32_t> lowest_differing;
    for (const uint32_t h : heights)
      if (!VE_TRYV(node.holds(h, locator.at(h)))) {
        lowest_differing = h;
        break;
      }
    out.compared = true;
    if (lowest_differing) {
      differs = true;
      uint32_t shared = 0;
      for (const uint32_t h : heights) {
        if (h >= *lowest_differing) break;
        shared = h;
      }
      // The block the scan found both chains share lies between the
      // locator's sparser blocks.
      if (diff.shared && *diff.shared < *lowest_differing) shared = std::max(shared, *diff.shared);
      const uint32_t top = snap.chain.fork ? snap.chain.fork->top_height : locator.rbegin()->first;
      if (uint64_t{shared} + chainspec::kReorgDepth < top) out.deep_fork = shared;
      else out.trim_above = shared;
    }
  }

  // ---- A deeper reorganisation that may be over ----
  if (snap.chain.fork && snap.chain.fork->top_height <= node_tip)
    out.top_held = VE_TRYV(node.holds(snap.chain.fork->top_height, snap.chain.fork->top_hash));
  if (snap.chain.fork && !out.top_held) differs = true;

  // While the node's chain is not the wallet's below its tip, a verdict
  // above that tip rests on a block the node does not hold.
  if (differs)
    for (const auto& v : snap.verdicts)
      if (!v.withdrawn && v.height > node_tip) out.withdraw.push_back(v);
  return out;
}

}  // namespace chainsync
