// The node's tip as tests set it: handed to a reset of the scan, reported
// lower than the chain, or moved by mining and reorganising.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testnode/chain.hpp"
#include "testnode/test_node.hpp"

namespace testsupport {

// The node's tip handed to a reset of the scan where the reset's own rules
// are under test, not the node's height: far ahead of every block given.
inline constexpr uint32_t kNodeFarAhead = 1'000'000;

// The node reports `tip` as its height although its chain is higher.
inline void lag_at(testnode::TestNode& node, const std::shared_ptr<testnode::RegtestChain>& chain, uint32_t tip) {
  node.on("getblockchaininfo", [c = chain, tip](const testnode::Json& params) -> testnode::CallResult {
    testnode::Json info = std::get<testnode::Json>(c->call("getblockchaininfo", params));
    info["blocks"] = tip;
    info["bestblockhash"] = c->block_hash(tip);
    return info;
  });
  node.on("getblockcount", [tip](const testnode::Json&) -> testnode::CallResult { return testnode::Json(tip); });
}

// The chain grown to `height`, or made shorter: its blocks from `height` on
// replaced by one. Every new block is mined with `spec`.
inline void move_tip(testnode::RegtestChain& chain, uint32_t height, const testnode::CoinbaseSpec& spec) {
  const uint32_t h = chain.height();
  if (height > h) chain.mine_n(height - h, spec);
  if (height < h) chain.reorg(h - height + 1, {spec});
}

// The refusals of a rescan that would start above the node's next block:
// given a block above it, or without one where the block the scan would
// start at lies above it (the birthday alone refuses nothing).
inline std::string rescan_above_next(uint32_t given, uint32_t node) {
  return "refused: cannot rescan from block " + std::to_string(given) + ": the node is at block " +
         std::to_string(node) + ", and a rescan starts at or below its next block; nothing was changed";
}
inline std::string start_above_next(uint32_t start, uint32_t node) {
  return "refused: cannot rescan: the scan would start at block " + std::to_string(start) +
         ", above the node's next block (the node is at block " + std::to_string(node) + "); nothing was changed";
}

}  // namespace testsupport
