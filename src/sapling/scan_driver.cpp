#include "sapling/scan_driver.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "orchard_pool/orchard.hpp"
#include "sapling/block_parser.hpp"
#include "sapling/merkle.hpp"
#include "sapling/notes.hpp"
#include "util/hex.hpp"

namespace sapling {

namespace {

using util::WalletError;
using Clock = std::chrono::steady_clock;

// The text at a JSON pointer made of object member names; none when a step
// is missing or the value there is not a string.
std::optional<std::string> string_at(const rpc::Json& value, std::initializer_list<const char*> path) {
  const rpc::Json* v = &value;
  for (const char* name : path) {
    if (!v->is_object()) return std::nullopt;
    auto it = v->find(name);
    if (it == v->end()) return std::nullopt;
    v = &*it;
  }
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The tip of a wallet that has never scanned: the node's trees after the
// block before the birthday.
util::Result<records::ScanPoint> starting_tip(rpc::NodeClient& client, uint32_t h) {
  rpc::Json ts = VE_TRYV(client.call("z_gettreestate", rpc::Json::array({std::to_string(h)})));

  const std::string sapling_text =
      string_at(ts, {"sapling", "commitments", "finalState"}).value_or("000000");
  SaplingTree sapling_tree = VE_TRYV(tree_from_hex(sapling_text));
  if (auto root = string_at(ts, {"sapling", "commitments", "finalRoot"})) {
    const Node r = sapling_tree.root();
    if (util::to_hex_reversed(r) != *root)
      return util::fail(WalletError::internal("tree root mismatch at " + std::to_string(h) + ": node " + *root));
  }

  const std::string orchard_text =
      string_at(ts, {"orchard", "commitments", "finalState"}).value_or("000000");
  orchard_pool::OrchardTree orchard_tree = VE_TRYV(orchard_pool::tree_from_hex(orchard_text));
  if (auto root = string_at(ts, {"orchard", "commitments", "finalRoot"})) {
    const Node r = orchard_tree.root();
    if (util::to_hex(r) != *root)
      return util::fail(
          WalletError::internal("Orchard tree root mismatch at " + std::to_string(h) + ": node " + *root));
  }

  records::ScanPoint tip;
  tip.height = h;
  tip.block_hash = VE_TRYV(client.get_block_hash(h));
  tip.tree = tree_to_hex(sapling_tree);
  tip.orchard_tree = orchard_pool::tree_to_hex(orchard_tree);
  return tip;
}

// Walks back from the stored tip until its hash is the node's at that
// height. Sets `reorg_from` to the stored tip's height when it had to go
// back at all. The state changes only once a point of the node's chain is
// found: a refusal leaves it as it was.
util::Status settle_tip(records::SaplingState& state, rpc::NodeClient& client, uint32_t node_height,
                        ShieldedScan& result) {
  // How many history points (from the newest) the walk drops; 0: the tip
  // stands.
  size_t dropped = 0;
  for (;;) {
    const records::ScanPoint& point = dropped == 0 ? *state.tip : state.history[state.history.size() - dropped];
    if (point.height <= node_height) {
      std::string node_hash = VE_TRYV(client.get_block_hash(point.height));
      if (node_hash == point.block_hash) break;
    }
    if (!result.reorg_from) result.reorg_from = state.tip->height;
    // The stored history may reach deeper than the window below the
    // highest tip (a lagging node's round lowered the tip), but what lies
    // there is final: a chain that replaces it is not followed.
    if (dropped == state.history.size() ||
        uint64_t{state.history[state.history.size() - dropped - 1].height} + kBehindLimit + 1 < state.high_tip) {
      // Named by the stored tip the walk started from, which is what the
      // reorganisation lies below.
      return util::fail(WalletError::internal("chain reorganized deeper than " + std::to_string(kBehindLimit) +
                                              " blocks below height " + std::to_string(*result.reorg_from) +
                                              "; rescan from the birthday"));
    }
    ++dropped;
  }
  if (dropped == 0) return {};
  state.tip = std::move(state.history[state.history.size() - dropped]);
  state.history.erase(state.history.end() - static_cast<std::ptrdiff_t>(dropped), state.history.end());
  const uint32_t keep = state.tip->height;
  std::erase_if(state.txs, [&](const auto& kv) { return kv.second.height && *kv.second.height > keep; });
  state.note_blocks.erase(state.note_blocks.upper_bound(keep), state.note_blocks.end());
  return {};
}

struct Keys {
  SaplingKeyList sapling;
  SaplingNullifierKeys nks;
  orchard_pool::OrchardKeyList orchard;
};

// Everything the block loop needs besides the run.
struct LoopCtx {
  rpc::NodeClient& client;
  chainspec::Network network;
  const keys::WalletKeys& keys;
  const Keys& lists;
  uint32_t threshold;
  records::SaplingState& state;
  ShieldedScan& result;
  chainsync::ScanProgress& progress;
  std::chrono::milliseconds budget;
  Clock::time_point started;
};

enum class Next { Continue, Leave };

// Scans one ready block; Leave when the loop must end (without error).
util::Result<Next> scan_ready(ScanRun& run, LoopCtx& c, ReadyBlock& r, uint32_t end) {
  if (!r.block) return util::fail(std::move(r.block).error());
  const ParsedBlock& block = *r.block;
  // The chain changed under the scan: the next round finds the difference
  // at its tip.
  if (block.prev_hash != run.last_hash) return Next::Leave;
  if (!r.decrypted) return util::fail(std::move(r.decrypted).error());
  VE_TRY(scan_decrypted_block(run, c.network, c.keys, c.lists.sapling, c.lists.nks, r.height, block, *r.decrypted,
                              c.result));
  c.progress.scanned_height.store(r.height, std::memory_order_relaxed);
  if (r.height >= c.threshold) checkpoint(run, c.state);
  if (r.height < end && Clock::now() - c.started >= c.budget) return Next::Leave;
  return Next::Continue;
}

util::Status scan_blocks_inline(ScanRun& run, LoopCtx& c, const BlockSource& fetch, uint32_t start, uint32_t end) {
  for (uint32_t h = start; h <= end;) {
    const uint32_t last = std::min(h + (kBlockBatch - 1), end);
    BlockMessage m = fetch(h, last);
    if (auto* e = std::get_if<WalletError>(&m)) return util::fail(std::move(*e));
    for (auto& [height, bytes] : std::get<BlockBatch>(m)) {
      ReadyBlock r = prepare_block(height, bytes, c.lists.sapling, c.lists.orchard);
      if (VE_TRYV(scan_ready(run, c, r, end)) == Next::Leave) return {};
    }
    h = last + 1;
  }
  return {};
}

// Blocks are fetched and trial-decrypted on the pipeline's threads, and only
// appended and recorded on this one.
util::Status scan_blocks_pipelined(ScanRun& run, LoopCtx& c, chainsync::StopSignal& stop, BlockSource fetch,
                                   unsigned decrypt_threads, uint32_t start, uint32_t end) {
  BlockPipeline pipeline(start, end, window_batches(decrypt_threads), std::move(fetch), c.lists.sapling,
                         c.lists.orchard, stop);
  VE_TRY(pipeline.start(decrypt_threads));

  util::Status outcome;
  const Clock::time_point deadline = c.started + c.budget;
  bool scanned_any = false;
  for (;;) {
    ReadyBlock block;
    WalletError error = WalletError::internal("");
    // Once this call has made progress, a node slower than the budget must
    // not hold the round: waiting ends with the budget.
    const auto took = pipeline.next(scanned_any ? std::optional(deadline) : std::nullopt, block, error);
    if (took == BlockPipeline::Take::Done || took == BlockPipeline::Take::TimedOut) break;
    if (took == BlockPipeline::Take::Error) {
      outcome = util::fail(std::move(error));
      break;
    }
    auto next = scan_ready(run, c, block, end);
    scanned_any = true;
    if (!next) {
      outcome = util::fail(std::move(next).error());
      break;
    }
    if (*next == Next::Leave) break;
  }
  // Stop flag first (it also cuts short a back-off pause of the client and
  // the request in flight), then the joins.
  stop.set();
  pipeline.shut();
  return outcome;
}

unsigned decrypt_thread_count(unsigned asked, uint32_t blocks) {
  unsigned n = asked ? asked : std::thread::hardware_concurrency();
  n = std::clamp(n, 1u, kMaxDecryptThreads);
  return std::min<uint64_t>(n, blocks);
}

}  // namespace

void getblock_request(std::vector<std::pair<std::string, rpc::Json>>& requests, uint32_t height) {
  requests.emplace_back("getblock", rpc::Json::array({std::to_string(height), 0}));
}

BlockMessage fetch_block_batch(rpc::NodeClient& client, uint32_t from, uint32_t to) {
  std::vector<std::pair<std::string, rpc::Json>> requests;
  requests.reserve(to - from + 1);
  for (uint32_t h = from; h <= to; ++h) getblock_request(requests, h);
  auto answers = client.call_batch(requests);
  if (!answers) return std::move(answers).error();
  BlockBatch batch;
  batch.reserve(answers->size());
  for (size_t i = 0; i < answers->size(); ++i) {
    const uint32_t height = from + static_cast<uint32_t>(i);
    auto& a = (*answers)[i];
    if (!a) return std::move(a).error();
    const std::string_view text = a->is_string() ? std::string_view(a->get_ref<const std::string&>()) : "";
    auto bytes = util::from_hex(text);
    if (!bytes) return WalletError::internal("getblock " + std::to_string(height) + ": bad hex");
    batch.emplace_back(height, std::move(*bytes));
  }
  return batch;
}

util::Result<ShieldedScan> scan_shielded(records::SaplingState& state, chainspec::Network network,
                                         const keys::WalletKeys& keys, rpc::NodeClient& client,
                                         uint32_t node_height, chainsync::ScanProgress& progress,
                                         std::chrono::milliseconds budget, ScanOptions options) {
  const Clock::time_point started = Clock::now();
  progress.node_height.store(node_height, std::memory_order_relaxed);
  ShieldedScan result;

  // A fresh scan starts the reorganisation window below the block it was
  // given (the birthday), so that a reorganisation reaching below that
  // block is followed like any other. A given block the node has not
  // reached would leave no such room: the scan waits for the node.
  const uint32_t given = std::max<uint32_t>(state.birthday, 1);
  if (!state.tip && given > uint64_t{node_height} + 1)
    return util::fail(WalletError::sync_not_ready("the node is at block " + std::to_string(node_height) +
                                                  ", before this wallet's first block " + std::to_string(given)));

  if (!state.tip) state.tip = VE_TRYV(starting_tip(client, state.first_block() - 1));

  if (uint64_t{state.tip->height} > uint64_t{node_height} + kBehindLimit)
    return util::fail(WalletError::sync_not_ready("the node is at block " + std::to_string(node_height) +
                                                  ", more than " + std::to_string(kBehindLimit) +
                                                  " blocks behind this wallet (block " +
                                                  std::to_string(state.tip->height) + ")"));

  VE_TRY(settle_tip(state, client, node_height, result));

  const records::ScanPoint tip = *state.tip;
  if (tip.orchard_tree.empty())
    return util::fail(WalletError::internal("the scan state has no Orchard tree; rescan from the birthday"));
  progress.scanned_height.store(tip.height, std::memory_order_relaxed);
  const uint32_t start = tip.height + 1;
  if (start > node_height) {
    result.scanned_height = tip.height;
    result.caught_up = true;
    return result;
  }

  Keys lists;
  lists.sapling = VE_TRYV(SaplingKeyList::make(keys.sapling_ivks()));
  lists.nks = sapling_nullifier_keys(keys);
  lists.orchard = VE_TRYV(orchard_pool::OrchardKeyList::make(keys.orchard_ivks()));
  const uint32_t threshold = node_height < kCheckpointDepth ? 0 : node_height - kCheckpointDepth;

  ScanRun run;
  run.sapling_tree = SaplingWitnessedTree(VE_TRYV(tree_from_hex(tip.tree)));
  run.sapling_notes = RunNotes<records::NoteRec>(tip.notes);
  run.sapling_witnesses.reserve(run.sapling_notes.size());
  for (const auto& n : run.sapling_notes) {
    if (n.spent_in) {
      run.sapling_witnesses.emplace_back();
    } else if (auto w = witness_from_hex(n)) {
      run.sapling_witnesses.emplace_back(run.sapling_tree.track(*w));
    } else {
      run.sapling_witnesses.emplace_back();
    }
  }
  run.orchard_tree = orchard_pool::OrchardWitnessedTree(VE_TRYV(orchard_pool::tree_from_hex(tip.orchard_tree)));
  run.orchard_notes = RunNotes<records::OrchardNoteRec>(tip.orchard_notes);
  const auto orchard_witnesses = VE_TRYV(orchard_pool::unspent_witnesses(run.orchard_notes.records()));
  for (const auto& w : orchard_witnesses)
    run.orchard_witnesses.push_back(w ? std::optional(run.orchard_tree.track(*w)) : std::nullopt);
  run.own_txids = options.own_txids;
  run.height = tip.height;
  run.checkpoint_height = tip.height;
  run.last_hash = tip.block_hash;

  LoopCtx ctx{client, network, keys, lists, threshold, state, result, progress, budget, started};
  BlockSource fetch = options.blocks;
  if (!fetch) fetch = [&client](uint32_t from, uint32_t to) { return fetch_block_batch(client, from, to); };
  util::Status loop;
  if (options.fetch == FetchMode::Inline) {
    loop = scan_blocks_inline(run, ctx, fetch, start, node_height);
  } else {
    chainsync::StopSignal own;
    loop = scan_blocks_pipelined(run, ctx, options.stop ? *options.stop : own, std::move(fetch),
                                 decrypt_thread_count(options.decrypt_threads, node_height - start + 1), start,
                                 node_height);
  }

  // Keep what was scanned before a stop or a failure, unless a block failed
  // halfway: its part is in the run, so the last checkpoint stands and the
  // blocks after it are scanned again in the next round.
  if (!run.partial && run.height != run.checkpoint_height) checkpoint(run, state);
  state.high_tip = std::max(state.high_tip, state.tip->height);
  result.scanned_height = run.checkpoint_height;
  result.caught_up = result.scanned_height == node_height;
  if (!loop) return util::fail(std::move(loop).error());
  return result;
}

}  // namespace sapling
