// What a round checks of the chain beyond its scan: whether the node's
// chain still holds the blocks the wallet kept (the locator, one chain, and
// the scan's own), how deep it parted from them when it does not, and the
// hashes the locator lacks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "records/shielded.hpp"
#include "rpc/client.hpp"
#include "sapling/scan_driver.hpp"
#include "sync/sync_types.hpp"
#include "util/error.hpp"

namespace chainsync {

// Whether the locator keeps the block at `height` below `top`: every one
// within twice the reorganisation depth, so that the block a reorganisation
// just deeper than the wallet follows left in place is found exactly; below
// that ever fewer, the gaps at most half the distance to `top`; and block 1.
// A block dropped once is never kept again as `top` rises.
bool locator_keeps(uint32_t height, uint32_t top);
// The heights the locator keeps below `top`, at or below `upto`, ascending.
std::vector<uint32_t> locator_heights(uint32_t top, uint32_t upto);
// Drops what the locator does not keep below `top`.
void thin_locator(std::map<uint32_t, std::string>& locator, uint32_t top);
// Every block whose hash the scan state holds, by height: the stored tips,
// the recent hashes and the note blocks.
std::map<uint32_t, std::string> scan_hashes(const records::SaplingState& state);

// Asks the node, whose tip is `node_tip`, what the round needs of the chain
// beyond its scan; `scanned` is the round's scan state after its scan and
// `diff` what the scan found. One question in a steady round (two while a
// deeper reorganisation stands or the locator lacks blocks). Fails when the
// node cannot answer all it is asked: the round then learns nothing of it.
util::Result<ChainWatchReport> watch_chain(const SyncSnapshot& snap, rpc::NodeClient& client, uint32_t node_tip,
                                           const records::SaplingState& scanned, const sapling::ChainDiff& diff);

}  // namespace chainsync
