// What a round checks of the chain beyond its scan: the blocks the kept
// verdicts on payments rest on, and, after a reset of the scan or a
// reorganisation deeper than the scan follows, where the node's chain
// parted from the blocks the wallet passed.
#pragma once

#include <cstdint>

#include "records/shielded.hpp"
#include "rpc/client.hpp"
#include "sapling/scan_driver.hpp"
#include "sync/sync_types.hpp"
#include "util/error.hpp"

namespace chainsync {

// Asks the node, whose tip is `node_tip`, about the snapshot's verdict
// blocks and, where needed, its locator; `scanned` is the round's scan
// state after its scan and `diff` what the scan found. One question when
// nothing changed. Fails when the node cannot answer all it is asked: the
// round then learns nothing of it.
util::Result<ChainWatchReport> watch_chain(const SyncSnapshot& snap, rpc::NodeClient& client, uint32_t node_tip,
                                           const records::SaplingState& scanned, const sapling::ChainDiff& diff);

}  // namespace chainsync
