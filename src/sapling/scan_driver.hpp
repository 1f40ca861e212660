// The shielded scan of one sync round: settle a starting tip on the node's
// chain (undoing reorganisations through the stored history), then scan the
// following blocks, fetched ahead by a prefetch thread and trial-decrypted
// ahead by a decryption thread, until the node's tip, a break in the chain,
// an error or the end of the time budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "chainspec/network.hpp"
#include "keys/wallet_keys.hpp"
#include "records/shielded.hpp"
#include "rpc/client.hpp"
#include "sapling/scan.hpp"
#include "sync/channel.hpp"
#include "sync/scan_progress.hpp"
#include "sync/stop.hpp"
#include "util/error.hpp"

namespace sapling {

// Most blocks the node may be below the stored tip; also the depth named in
// the reorganisation message.
inline constexpr uint32_t kBehindLimit = 20;
// Blocks at or above node height - 20 get a checkpoint each.
inline constexpr uint32_t kCheckpointDepth = 20;
// Blocks asked for in one JSON-RPC batch.
inline constexpr uint32_t kBlockBatch = 20;
// Batches that may wait between the prefetch thread and the scan, counting
// the one being decrypted.
inline constexpr size_t kChannelCapacity = 3;

// Raw blocks in increasing height order, or the error that ended fetching.
using BlockBatch = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
using BlockMessage = std::variant<BlockBatch, util::WalletError>;
using BlockChannel = chainsync::BoundedChannel<BlockMessage>;

// How blocks reach the scan. `Inline` fetches, reads and decrypts each batch
// on the scanning thread when it is needed; only the benchmark uses it, to
// measure what the prefetch and decryption threads save.
enum class FetchMode : uint8_t { Prefetch, Inline };

struct ScanOptions {
  FetchMode fetch = FetchMode::Prefetch;
  // The stop flag of the block loop. When given, it must be clear; the
  // caller may share it with the client's back-off pauses so that a stop also
  // cuts those short. Without it the loop uses its own.
  chainsync::StopSignal* stop = nullptr;
};

// Brings `state` (the round's own copy) up to `node_height` within `budget`.
// Changes tip, history, txs and note_blocks of `state`; birthday and the
// diversifier members are only read.
util::Result<ShieldedScan> scan_shielded(records::SaplingState& state, chainspec::Network network,
                                         const keys::WalletKeys& keys, rpc::NodeClient& client,
                                         uint32_t node_height, chainsync::ScanProgress& progress,
                                         std::chrono::milliseconds budget, ScanOptions options = {});

// Appends the item "getblock" [height as decimal text, 0] (the raw block).
void getblock_request(std::vector<std::pair<std::string, rpc::Json>>& requests, uint32_t height);

// Fetches and decodes the blocks `from`..`to` in one batch.
BlockMessage fetch_block_batch(rpc::NodeClient& client, uint32_t from, uint32_t to);

// The body of the prefetch thread: batches of 20 from `start` to `end` while
// the stop flag is clear; the first error is sent and ends the thread.
// Closes the sending end when it ends.
void prefetch_blocks(BlockChannel& channel, const chainsync::StopSignal& stop, rpc::NodeClient& client,
                     uint32_t start, uint32_t end);

}  // namespace sapling
