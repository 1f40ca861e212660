// What a round checks of the chain it read: whether the node's chain still
// holds the blocks the wallet kept (the locator, one chain, and the scan's
// own), how deep it parted from them when it does not, and the hashes the
// locator lacks. The round keeps what it read only when this check
// answered.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "records/exchange.hpp"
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
// The highest block the wallet read on the chains it followed: the top the
// locator keeps (never lowered), or what the locator and the scan hold
// where a file kept none (the previous release's). A parting of the
// node's chain from the locator is judged against it.
uint32_t wallet_top(const records::ChainWatch& chain, const records::SaplingState* scan);

// Asks the node, whose tip is `node_tip` with hash `tip_hash`, what the
// round needs of the chain it read; `scanned` is the round's scan state
// after its scan and `diff` what the scan found (with the hashes it asked).
// A steady round asks nothing the round did not ask already. When the
// node's chain differs from the kept blocks, they are compared from the top
// down, the dense blocks first, then the sparser ones batch by batch,
// stopping at the highest one the node holds. Fails when the node does not
// answer (out of reach, a malformed answer, or a height it will not answer
// that the check needs); the round then keeps nothing of what it read, and
// the error names the height.
util::Result<ChainWatchReport> watch_chain(const SyncSnapshot& snap, rpc::NodeClient& client, uint32_t node_tip,
                                           const std::string& tip_hash, const records::SaplingState& scanned,
                                           const sapling::ChainDiff& diff);

}  // namespace chainsync
