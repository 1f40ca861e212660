#include "sapling/scan_driver.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "orchard_pool/orchard.hpp"
#include "sapling/block_parser.hpp"
#include "sapling/merkle.hpp"
#include "sapling/notes.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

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

// The tip of a scan that has not scanned yet: the node's trees after the
// block before the one it starts at.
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

// Every block whose hash the scan state holds, by height: the recent hashes
// and the stored tips. Views into `state`.
std::map<uint32_t, std::string_view> known_hashes(const records::SaplingState& state) {
  // The stored tips first: the scan resumes from them.
  std::map<uint32_t, std::string_view> known;
  if (state.tip) known.emplace(state.tip->height, state.tip->block_hash);
  for (const auto& p : state.history) known.emplace(p.height, p.block_hash);
  for (const auto& [h, hash] : state.recent_hashes) known.emplace(h, hash);
  return known;
}

// A note's identity within its pool.
std::string note_key(const records::NoteRec& n) { return n.txid + ":" + std::to_string(n.output_index); }
std::string note_key(const records::OrchardNoteRec& n) { return n.txid + ":" + std::to_string(n.action_index); }

// The notes of the tip the scan went back to (scanned up to `height`) take
// the spends that the blocks up to `shared` hold, as `newer` (the notes of
// the tip it left) knew them; a spend kept from an earlier rewind that lies
// above `shared` is dropped.
template <class Rec>
void keep_spends(std::vector<Rec>& notes, const std::vector<Rec>& newer, uint32_t height, uint32_t shared) {
  std::unordered_map<std::string, const Rec*> spent;
  for (const auto& n : newer)
    if (records::spent_by(n, shared)) spent.emplace(note_key(n), &n);
  std::vector<std::pair<std::optional<std::string>, std::optional<uint32_t>>> marks;
  marks.reserve(notes.size());
  for (const auto& n : notes) {
    const auto it = spent.find(note_key(n));
    if (it != spent.end()) marks.emplace_back(it->second->spent_in, it->second->spent_height);
    else marks.emplace_back();
  }
  for (size_t i = 0; i < notes.size(); ++i) {
    if (records::spent_by(notes[i], height)) continue;
    notes[i].spent_in = std::move(marks[i].first);
    notes[i].spent_height = marks[i].second;
  }
}

bool has_point_at_or_below(const records::SaplingState& state, uint32_t height) {
  return (state.tip && state.tip->height <= height) ||
         std::any_of(state.history.begin(), state.history.end(),
                     [&](const records::ScanPoint& p) { return p.height <= height; });
}

// Goes back to the node's chain, which shares the blocks up to `shared`
// with the wallet's. The scan resumes from the highest stored tip at or
// below it; what the blocks between that tip and `shared` hold stays: the
// transactions recorded there and the spends of the tip's notes, so that no
// note a payment spent there reads unspent and no payment reads unmined
// until the scan passes them again. Without a stored tip at or below it
// (a young scan whose chain parts below its first block), the scan starts
// afresh from the block after `shared` at the latest.
void rewind_to(records::SaplingState& state, uint32_t shared) {
  std::optional<records::ScanPoint> left;
  if (state.tip->height > shared) {
    left = std::move(state.tip);
    state.tip.reset();
    while (!state.history.empty() && state.history.back().height > shared) state.history.pop_back();
    if (!state.history.empty()) {
      state.tip = std::move(state.history.back());
      state.history.pop_back();
    }
  }
  if (state.tip) {
    const records::ScanPoint newer = left ? std::move(*left) : *state.tip;
    keep_spends(state.tip->notes, newer.notes, state.tip->height, shared);
    keep_spends(state.tip->orchard_notes, newer.orchard_notes, state.tip->height, shared);
  } else {
    state.history.clear();
    const uint32_t from = std::min<uint64_t>(state.first_block(), uint64_t{shared} + 1);
    state.start = from;
    state.lookup_from = std::min(state.lookup_from != 0 ? state.lookup_from : from, from);
  }
  std::erase_if(state.txs, [&](const auto& kv) { return kv.second.height && *kv.second.height > shared; });
  state.note_blocks.erase(state.note_blocks.upper_bound(shared), state.note_blocks.end());
  state.recent_hashes.erase(state.recent_hashes.upper_bound(shared), state.recent_hashes.end());
}

// The node's hash at `height` as the block after it names it (its
// previous-block hash, the block read by height): a node that will not
// answer the height itself may still serve the block above it.
util::Result<std::string> named_by_next(const BlockSource& fetch, uint32_t height) {
  BlockMessage m = fetch(height + 1, height + 1);
  if (auto* e = std::get_if<WalletError>(&m)) return util::fail(std::move(*e));
  const BlockBatch& batch = std::get<BlockBatch>(m);
  if (batch.size() != 1 || batch.front().first != height + 1 || batch.front().second.size() < 36)
    return util::fail(WalletError::internal("getblock " + std::to_string(height + 1) + ": no such block"));
  return util::to_hex_reversed(std::span<const uint8_t>(batch.front().second).subspan(4, 32));
}

// Finds the last block the wallet's chain shares with the node's and goes
// back to it. The wallet follows a reorganisation whose shared block lies
// at most the reorganisation window below the highest tip it has stored:
// at most that many blocks are replaced. A deeper one is refused, whatever
// the node's height, and the state stays as it was. Only a hash that
// differs at a height the node has counts: a node merely behind, whose
// block at its own tip is the wallet's, lowers the tip to it (or, more than
// the window behind, is not ready). Sets `reorg_from` to the stored tip's
// height when it went back at all.
util::Status settle_tip(records::SaplingState& state, rpc::NodeClient& client, const BlockSource& fetch,
                        uint32_t node_height, ShieldedScan& result, ChainDiff& diff,
                        const std::map<uint32_t, std::string>* kept) {
  std::map<uint32_t, std::string_view> known = known_hashes(state);
  // Below the block under its start the scan holds nothing: the wallet's
  // kept blocks of the chain it read name the block both chains share there.
  if (kept) {
    const uint32_t below_start = known.begin()->first;
    for (auto it = kept->begin(); it != kept->end() && it->first < below_start; ++it) known.emplace(it->first, it->second);
  }
  const uint32_t top = known.rbegin()->first;
  const uint32_t high = std::max(state.high(), top);
  const uint32_t floor = high > kReorgDepth ? high - kReorgDepth : 0;
  if (node_height < floor)
    return util::fail(WalletError::sync_not_ready("the node is at block " + std::to_string(node_height) +
                                                  ", more than " + std::to_string(kReorgDepth) +
                                                  " blocks behind this wallet (block " + std::to_string(high) + ")"));
  // The node is asked, which also shows whether its block moved since the
  // round began; one it will not answer that the round asked already (its
  // tip) is that answer, and the round asks it again at its end.
  const auto node_hash_at = [&](uint32_t h) -> util::Result<std::string> {
    auto answer = client.get_block_hash(h);
    if (!answer && answer.error().kind == util::ErrorKind::Rpc)
      if (const auto held = diff.asked.find(h); held != diff.asked.end()) {
        diff.held_used = true;
        return held->second;
      }
    return answer;
  };
  std::optional<uint32_t> shared;
  // A height the node will not answer proves nothing. The highest block
  // asked, above which nothing was found replaced, is vouched for by the
  // node's block after it linking to it (or proven replaced by one that
  // does not); without either the scan cannot tell where it stands and
  // keeps its tip. Every block above a replaced one is replaced too, so
  // below one found replaced a refused height is passed over (going back
  // further than needed only scans again), and only a refusal below the
  // lowest block found replaced may hide the shared block: then the scan
  // cannot tell where it stands either. Found none and refused nothing
  // below that block, the chains part deeper than the scan follows,
  // whatever the node refused above it.
  std::optional<WalletError> unanswered;
  for (auto it = known.upper_bound(node_height); it != known.begin();) {
    --it;
    if (it->first < floor) break;
    auto node_hash = node_hash_at(it->first);
    if (!node_hash) {
      if (node_hash.error().kind != util::ErrorKind::Rpc) return util::fail(std::move(node_hash).error());
      if (diff.differed) {
        if (!unanswered) unanswered = std::move(node_hash).error();
        continue;
      }
      util::Result<std::string> next = it->first < node_height
                                           ? named_by_next(fetch, it->first)
                                           : util::fail(WalletError::internal("no block above the node's tip"));
      if (!next) {
        diff.unvouched = it->first;
        return util::fail(std::move(node_hash).error());
      }
      node_hash = std::move(next);
    }
    diff.asked.insert_or_assign(it->first, util::ascii_lower(*node_hash));
    if (util::ascii_lower(*node_hash) == util::ascii_lower(it->second)) {
      shared = it->first;
      break;
    }
    diff.differed = true;
    unanswered.reset();
  }
  if (!shared && unanswered) return util::fail(std::move(*unanswered));
  if (shared && *shared == top) return {};
  result.reorg_from = state.tip->height;
  // Without a stored tip at or below the shared block the scan can start
  // afresh only where all it holds lies above that block: below its first
  // block.
  if (shared && !has_point_at_or_below(state, *shared) && uint64_t{*shared} + 1 >= state.first_block())
    shared.reset();
  diff.refused = !shared;
  if (shared && diff.differed) diff.shared = shared;
  if (!shared)
    // Named by the stored tip the walk started from, which is what the
    // reorganisation lies below.
    return util::fail(WalletError::internal("chain reorganized deeper than " + std::to_string(kReorgDepth) +
                                            " blocks below height " + std::to_string(*result.reorg_from)));
  rewind_to(state, *shared);
  return {};
}

// Thins the stored hashes below the highest tip; the block below the
// scan's start stays.
void thin_recent_hashes(records::SaplingState& state) {
  const uint32_t below_start = state.first_block() - 1;
  std::erase_if(state.recent_hashes, [&](const auto& kv) {
    return kv.first != below_start && !keeps_hash(kv.first, state.high());
  });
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
  // Where the hashes of the blocks read go, and which of them are kept.
  std::map<uint32_t, std::string>* read = nullptr;
  bool (*keep_read)(uint32_t height, uint32_t top) = nullptr;
};

enum class Next { Continue, Leave };

// The block hashes a run gathers before it thins them.
constexpr size_t kRunHashes = 256;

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
  // A long run keeps only the hashes the state would keep.
  if (run.new_hashes.size() >= kRunHashes)
    std::erase_if(run.new_hashes, [&](const auto& e) { return !keeps_hash(e.first, r.height); });
  run.new_hashes.emplace_back(r.height, run.last_hash);
  if (c.read) {
    if (c.read->size() >= kRunHashes)
      std::erase_if(*c.read, [&](const auto& e) { return !c.keep_read(e.first, r.height); });
    c.read->insert_or_assign(r.height, run.last_hash);
  }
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

bool keeps_hash(uint32_t height, uint32_t top) {
  if (height >= top || top - height <= kReorgDepth) return true;
  const uint32_t step = uint32_t{1} << (std::bit_width(top - height) - 2);
  return height % step == 0;
}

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

  // A fresh scan starts where its reset put it: the reorganisation window
  // below the block it was given, or lower where a payment or a deeper
  // reorganisation needs it. A start the node has not reached waits for
  // the node.
  const uint32_t first = state.first_block();
  if (!state.tip && first > uint64_t{node_height} + 1)
    return util::fail(WalletError::sync_not_ready("the node is at block " + std::to_string(node_height) +
                                                  ", before this wallet's first block " + std::to_string(first)));

  BlockSource fetch = options.blocks;
  if (!fetch) fetch = [&client](uint32_t from, uint32_t to) { return fetch_block_batch(client, from, to); };
  ChainDiff unreported;
  if (state.tip)
    VE_TRY(settle_tip(state, client, fetch, node_height, result, options.diff ? *options.diff : unreported,
                      options.kept));
  if (!state.tip) {
    state.tip = VE_TRYV(starting_tip(client, state.first_block() - 1));
    state.recent_hashes.insert_or_assign(state.tip->height, state.tip->block_hash);
  }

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
  const uint32_t threshold = node_height < kReorgDepth ? 0 : node_height - kReorgDepth;

  ScanRun run;
  run.sapling_tree = SaplingWitnessedTree(VE_TRYV(tree_from_hex(tip.tree)));
  run.sapling_notes = RunNotes<records::NoteRec>(tip.notes, tip.height);
  run.sapling_witnesses.reserve(run.sapling_notes.size());
  for (const auto& n : run.sapling_notes) {
    if (records::spent_by(n, tip.height)) {
      run.sapling_witnesses.emplace_back();
    } else if (auto w = witness_from_hex(n)) {
      run.sapling_witnesses.emplace_back(run.sapling_tree.track(*w));
    } else {
      run.sapling_witnesses.emplace_back();
    }
  }
  run.orchard_tree = orchard_pool::OrchardWitnessedTree(VE_TRYV(orchard_pool::tree_from_hex(tip.orchard_tree)));
  run.orchard_notes = RunNotes<records::OrchardNoteRec>(tip.orchard_notes, tip.height);
  const auto orchard_witnesses =
      VE_TRYV(orchard_pool::unspent_witnesses(run.orchard_notes.records(), tip.height));
  for (const auto& w : orchard_witnesses)
    run.orchard_witnesses.push_back(w ? std::optional(run.orchard_tree.track(*w)) : std::nullopt);
  run.own_txids = options.own_txids;
  run.height = tip.height;
  run.checkpoint_height = tip.height;
  run.last_hash = tip.block_hash;

  LoopCtx ctx{client, network, keys, lists, threshold, state, result, progress, budget, started};
  if (options.diff && options.keep_read) {
    ctx.read = &options.diff->read;
    ctx.keep_read = options.keep_read;
  }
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
  thin_recent_hashes(state);
  result.scanned_height = run.checkpoint_height;
  result.caught_up = result.scanned_height == node_height;
  if (!loop) return util::fail(std::move(loop).error());
  return result;
}

}  // namespace sapling
