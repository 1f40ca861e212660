// The shielded scan of one sync round: settle a starting tip on the node's
// chain (undoing reorganisations through the stored history), then scan the
// following blocks, fetched ahead over several connections and
// trial-decrypted ahead on every core, until the node's tip, a break in the
// chain, an error or the end of the time budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "chainspec/network.hpp"
#include "keys/wallet_keys.hpp"
#include "records/shielded.hpp"
#include "rpc/client.hpp"
#include "sapling/block_pipeline.hpp"
#include "sapling/scan.hpp"
#include "sync/scan_progress.hpp"
#include "sync/stop.hpp"
#include "util/error.hpp"

namespace sapling {

// The reorganisations the scan follows reach at most this deep below the
// highest tip it has stored; a node further behind than that is not ready,
// and the blocks that deep below the node's tip get a stored tip each.
using chainspec::kReorgDepth;
// How blocks reach the scan. `Inline` fetches, reads and decrypts each batch
// on the scanning thread when it is needed; only the benchmark uses it, to
// measure what the fetch and decryption threads save.
enum class FetchMode : uint8_t { Prefetch, Inline };

// What the scan found of the node's chain against the stored one.
struct ChainDiff {
  // The node's block differed from the stored one at some height it has
  // (a node merely behind sets nothing).
  bool differed = false;
  // It differed deeper than the scan follows: the scan was refused.
  bool refused = false;
  // The height of the scan's tip whose hash the node would not answer,
  // nor serve the block after it: the scan cannot tell whether the node's
  // chain holds it.
  std::optional<uint32_t> unvouched;
  // The scan took the round's earlier answer for a block the node then
  // would not answer: whether that block moved since is for the round to
  // ask.
  bool held_used = false;
  // The last block both chains share, when the scan followed them apart.
  std::optional<uint32_t> shared;
  // The node's block hashes the scan asked, by height (lower case), so that
  // the round does not ask them again. The round may give it the ones it
  // asked already (its tip's): a height the node then will not answer takes
  // that answer. One it will not answer otherwise holds the hash the block
  // after it names.
  std::map<uint32_t, std::string> asked;
  // The hashes of the blocks the scan read this round, by height, each block
  // linked to the one before it (the first to the tip the scan resumed
  // from), thinned by ScanOptions::keep_read while the run goes; empty
  // without it.
  std::map<uint32_t, std::string> read;
};

// Whether a block hash at `height` is kept below the highest stored block
// `top`: every one within the reorganisation depth, and below that ever
// fewer, the gaps at most half the distance to `top`, so that the last
// block a deeper reorganisation left in place is found close to where it
// lies. A hash dropped once is never kept again as `top` rises.
bool keeps_hash(uint32_t height, uint32_t top);

struct ScanOptions {
  FetchMode fetch = FetchMode::Prefetch;
  // The stop flag of the block loop. When given, it must be clear; the
  // caller may share it with the client's back-off pauses so that a stop also
  // cuts those short. Without it the loop uses its own.
  chainsync::StopSignal* stop = nullptr;
  // Trial-decryption threads: 0 gives one per core. Never more than
  // kMaxDecryptThreads nor than the blocks to scan.
  unsigned decrypt_threads = 0;
  // Where the blocks come from instead of "getblock" batches through the
  // client (benchmarks keep them in memory). The client still answers the
  // tree state and block hash calls.
  BlockSource blocks;
  // The wallet's own transactions, recorded in the block they are mined
  // in whatever notes they spend or pay; none: known by their notes only.
  const OwnTxids* own_txids = nullptr;
  // Filled with what the scan found of the chain; none: not reported.
  ChainDiff* diff = nullptr;
  // Whether the hash of the block at `height` read under the highest block
  // `top` is reported in ChainDiff::read; none: no hash is. A block it drops
  // must never be kept again as `top` rises.
  bool (*keep_read)(uint32_t height, uint32_t top) = nullptr;
  // The blocks the wallet kept of the chain it read, by height (its
  // locator); none: the scan's own only. A scan whose blocks the node's
  // chain replaced down to the block below its start goes on down these,
  // so that one whose chain parts below its first block, within the
  // reorganisation window, finds the block it shares and starts afresh
  // above it.
  const std::map<uint32_t, std::string>* kept = nullptr;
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


}  // namespace sapling
