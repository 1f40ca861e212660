#include "sapling/scan_driver.hpp"

#include <algorithm>
#include <exception>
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
// back at all.
util::Status settle_tip(records::SaplingState& state, rpc::NodeClient& client, uint32_t node_height,
                        ShieldedScan& result) {
  for (;;) {
    const records::ScanPoint& tip = *state.tip;
    if (tip.height <= node_height) {
      std::string node_hash = VE_TRYV(client.get_block_hash(tip.height));
      if (node_hash == tip.block_hash) return {};
    }
    if (!result.reorg_from) result.reorg_from = tip.height;
    if (state.history.empty()) {
      // Named by the stored tip the walk started from, which is what the
      // reorganisation lies below.
      return util::fail(WalletError::internal("chain reorganized deeper than " + std::to_string(kBehindLimit) +
                                              " blocks below height " + std::to_string(*result.reorg_from) +
                                              "; rescan from the birthday"));
    }
    records::ScanPoint back = std::move(state.history.back());
    state.history.pop_back();
    const uint32_t keep = back.height;
    std::erase_if(state.txs, [&](const auto& kv) { return kv.second.height && *kv.second.height > keep; });
    state.note_blocks.erase(state.note_blocks.upper_bound(keep), state.note_blocks.end());
    state.tip = std::move(back);
  }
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

// A block made ready for the scanning thread: read and trial-decrypted.
// `decrypted` means something only when `block` was read.
struct ReadyBlock {
  uint32_t height = 0;
  util::Result<ParsedBlock> block;
  util::Result<DecryptedBlock> decrypted;
};

// Ready blocks one by one in increasing height order, or the error that
// ended fetching.
using ReadyMessage = std::variant<ReadyBlock, WalletError>;
using ReadyChannel = chainsync::BoundedChannel<ReadyMessage>;

// Of the batches waiting between the prefetch thread and the scanning
// thread, one waits to be decrypted, one is being decrypted and the rest
// wait, decrypted block by block, to be scanned. Blocks are handed over one
// at a time so that the scan starts on the first block of a batch while
// the rest are decrypted.
inline constexpr size_t kRawCapacity = 1;
inline constexpr size_t kReadyCapacity = (kChannelCapacity - kRawCapacity - 1) * kBlockBatch;
static_assert(kChannelCapacity >= kRawCapacity + 2);

// Reads and trial-decrypts one block.
ReadyBlock prepare_block(uint32_t height, std::vector<uint8_t>& bytes, const Keys& lists) {
  ReadyBlock r;
  r.height = height;
  r.block = parse_block(bytes);
  if (!r.block) return r;
  std::vector<uint8_t>().swap(bytes);
  r.decrypted = decrypt_block(lists.sapling, lists.orchard, *r.block);
  return r;
}

// A block that cannot be read or decrypted: the scan leaves there at the
// latest, so nothing after it is needed.
bool is_last(const ReadyBlock& r) { return !r.block || !r.decrypted; }

// The body of the decryption thread: takes the prefetch thread's batches,
// makes their blocks ready and passes them on in order, errors unchanged,
// until the prefetch thread is done, the stop flag is set (checked before
// each block), a block cannot be read or decrypted, or the scan is gone.
void prepare_blocks(BlockChannel& raw, ReadyChannel& ready, const chainsync::StopSignal& stop, const Keys& lists) {
  for (bool more = true; more && !stop.is_set();) {
    std::optional<BlockMessage> m = raw.receive();
    if (!m) break;
    if (auto* e = std::get_if<WalletError>(&*m)) {
      ready.send(std::move(*e));
      break;
    }
    for (auto& [height, bytes] : std::get<BlockBatch>(*m)) {
      if (stop.is_set()) break;
      ReadyBlock r = prepare_block(height, bytes, lists);
      more = !is_last(r);
      if (!ready.send(std::move(r)) || !more) {
        more = false;
        break;
      }
    }
  }
  // Wakes the prefetch thread if it waits to send.
  raw.close_receiver();
  ready.close_sender();
}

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

util::Status scan_blocks_inline(ScanRun& run, LoopCtx& c, uint32_t start, uint32_t end) {
  for (uint32_t h = start; h <= end;) {
    const uint32_t last = std::min(h + (kBlockBatch - 1), end);
    BlockMessage m = fetch_block_batch(c.client, h, last);
    if (auto* e = std::get_if<WalletError>(&m)) return util::fail(std::move(*e));
    for (auto& [height, bytes] : std::get<BlockBatch>(m)) {
      ReadyBlock r = prepare_block(height, bytes, c.lists);
      if (VE_TRYV(scan_ready(run, c, r, end)) == Next::Leave) return {};
    }
    h = last + 1;
  }
  return {};
}

// Blocks are fetched on the prefetch thread, read and trial-decrypted on the
// decryption thread, and only appended and recorded on this one.
util::Status scan_blocks_prefetch(ScanRun& run, LoopCtx& c, chainsync::StopSignal& stop, uint32_t start,
                                  uint32_t end) {
  BlockChannel raw(kRawCapacity);
  ReadyChannel ready(kReadyCapacity);
  std::optional<std::jthread> fetcher, decrypter;
  try {
    fetcher.emplace([&] { prefetch_blocks(raw, stop, c.client, start, end); });
  } catch (const std::exception& e) {
    // No scan without the prefetch thread.
    return util::fail(WalletError::internal(std::string("cannot start the block prefetch thread: ") + e.what()));
  }
  try {
    decrypter.emplace([&] { prepare_blocks(raw, ready, stop, c.lists); });
  } catch (const std::exception& e) {
    stop.set();
    raw.close_receiver();
    fetcher.reset();
    return util::fail(WalletError::internal(std::string("cannot start the block decryption thread: ") + e.what()));
  }

util::Status outcome;
  const Clock::time_point deadline = c.started + c.budget;
  bool scanned_any = false;
  for (;;) {
    std::optional<ReadyMessage> m;
    if (scanned_any) {
      // Once this call has made progress, a node slower than the budget
      // must not hold the round: waiting ends with the budget.
      const auto w = ready.receive_until(deadline, m);
      if (w == ReadyChannel::Wait::TimedOut) break;
    } else {
      m = ready.receive();
    }
    if (!m) break;  // the prefetch and decryption threads are done
    if (auto* e = std::get_if<WalletError>(&*m)) {
      outcome = util::fail(std::move(*e));
      break;
    }
    auto next = scan_ready(run, c, std::get<ReadyBlock>(*m), end);
    scanned_any = true;
    if (!next) {
      outcome = util::fail(std::move(next).error());
      break;
    }
    if (*next == Next::Leave) break;
  }
  // Stop flag first (it also cuts short a back-off pause of the client and
  // the decryption of a batch), then the receiving ends (wake a blocked
  // send), then the joins.
  stop.set();
  ready.close_receiver();
  raw.close_receiver();
  decrypter.reset();
  fetcher.reset();
  return outcome;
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

void prefetch_blocks(BlockChannel& channel, const chainsync::StopSignal& stop, rpc::NodeClient& client,
                     uint32_t start, uint32_t end) {
  for (uint32_t h = start; h <= end && !stop.is_set();) {
    const uint32_t last = std::min(h + (kBlockBatch - 1), end);
    BlockMessage m = fetch_block_batch(client, h, last);
    const bool failed = std::holds_alternative<WalletError>(m);
    if (!channel.send(std::move(m)) || failed) break;
    if (last == end) break;
    h = last + 1;
  }
  channel.close_sender();
}

util::Result<ShieldedScan> scan_shielded(records::SaplingState& state, chainspec::Network network,
                                         const keys::WalletKeys& keys, rpc::NodeClient& client,
                                         uint32_t node_height, chainsync::ScanProgress& progress,
                                         std::chrono::milliseconds budget, ScanOptions options) {
  const Clock::time_point started = Clock::now();
  progress.node_height.store(node_height, std::memory_order_relaxed);
  ShieldedScan result;

  if (state.birthday > uint64_t{node_height} + 1)
    return util::fail(WalletError::not_synced("the node is at block " + std::to_string(node_height) +
                                              ", before this wallet's first block " +
                                              std::to_string(state.birthday)));

  if (!state.tip) state.tip = VE_TRYV(starting_tip(client, state.birthday - 1));

  if (uint64_t{state.tip->height} > uint64_t{node_height} + kBehindLimit)
    return util::fail(WalletError::not_synced("the node is at block " + std::to_string(node_height) +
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
  run.sapling_notes = tip.notes;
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
  run.orchard_notes = tip.orchard_notes;
  const auto orchard_witnesses = VE_TRYV(orchard_pool::unspent_witnesses(run.orchard_notes));
  for (const auto& w : orchard_witnesses)
    run.orchard_witnesses.push_back(w ? std::optional(run.orchard_tree.track(*w)) : std::nullopt);
  run.height = tip.height;
  run.checkpoint_height = tip.height;
  run.last_hash = tip.block_hash;

  LoopCtx ctx{client, network, keys, lists, threshold, state, result, progress, budget, started};
  util::Status loop;
  if (options.fetch == FetchMode::Inline) {
    loop = scan_blocks_inline(run, ctx, start, node_height);
  } else {
    chainsync::StopSignal own;
    loop = scan_blocks_prefetch(run, ctx, options.stop ? *options.stop : own, start, node_height);
  }

  // Keep what was scanned before a stop or a failure, unless a block failed
  // halfway: its part is in the run, so the last checkpoint stands and the
  // blocks after it are scanned again in the next round.
  if (!run.partial && run.height != run.checkpoint_height) checkpoint(run, state);
  result.scanned_height = run.checkpoint_height;
  result.caught_up = result.scanned_height == node_height;
  if (!loop) return util::fail(std::move(loop).error());
  return result;
}

}  // namespace sapling
