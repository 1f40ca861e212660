// Trial decryption through the block scan against a bare call of the
// libraries' batched decryption on the same outputs (two keys per pool), and
// commitments appended per second with 0, 100 and 1,000 live witnesses, through
// the pool's witnessed tree and (0 and 100) through library witnesses appended
// one by one, and the writing of 1,000 witnesses at a checkpoint.
//
// BM_ScanSpends{Sapling,Orchard}/N: a block of kForeignSpends nullifiers
//   that spend none of the wallet's notes, scanned with N notes held (spent
//   and unspent) in that pool; the time should not grow with N.
// BM_ScanSpendsSharedPrefix{Sapling,Orchard}/N: the lookup of N held notes
//   whose nullifiers share their first 8 bytes built, and a block of
//   kForeignSpends nullifiers sharing them too scanned with it; from 10,000
//   to 80,000 notes the time should grow eightfold, no more.
//
// On a chain whose every block pays another wallet kOutputs times in one
// pool (200 blocks), with T decryption threads:
// BM_PipelineDecrypt*/T: blocks in memory, read and trial-decrypted through
//   the scan's block pipeline; compare with BM_BareDecrypt* (one core).
// BM_ScanInMemory*/T: the whole shielded scan (read, decrypt, append,
//   record, checkpoints) with blocks in memory.
// BM_Pipeline*FetchOnly/C: the "getblock" batches alone from the loopback
//   node over C connections at once.
// BM_Pipeline{Sapling,Orchard}/T: the whole scan behind the loopback node as
//   the wallet runs it; Inline does every step on the scanning thread.
#include <benchmark/benchmark.h>

#include <shielded/notes.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "sapling/block_pipeline.hpp"
#include "sapling/scan.hpp"
#include "sapling/scan_driver.hpp"
#include "testnode/chain.hpp"
#include "tx/bundle_builder.hpp"
#include "testnode/test_node.hpp"
#include "util/hex.hpp"

namespace {

constexpr auto kNet = chainspec::Network::Regtest;
constexpr size_t kOutputs = 64;

keys::WalletKeys seeded(uint8_t fill) {
  std::vector<uint8_t> seed(64, fill);
  return keys::WalletKeys::from_seed(seed, kNet)->keys;
}

// One transaction paying another wallet kOutputs times in each pool (proofs
// skipped: the scan does not look at them).
tx::Transaction payment_tx() {
  const auto other = seeded(0x22);
  const auto saddr = other.sapling_address_at(0)->second;
  const auto oaddr = *other.orchard_address_at(0);
  std::array<uint8_t, 512> memo{0xF6};
  auto b = tx::BundleBuilder::make(false, nullptr, nullptr);
  for (size_t i = 0; i < kOutputs; ++i) {
    (void)b->add_sapling_output(saddr, 1000 + i, memo, nullptr);
    (void)b->add_orchard_output(oaddr, 1000 + i, memo, nullptr);
  }
  (void)b->build(nullptr, false, {});
  tx::Transaction model;
  model.consensus_branch_id = 0x014e4c54;  // Nu6
  (void)b->fill(model);
  return *tx::parse_transaction(*tx::write_v5(model));
}

struct Fixture {
  keys::WalletKeys keys = seeded(0x11);
  sapling::SaplingKeyList sapling_keys;
  orchard_pool::OrchardKeyList orchard_keys;
  sapling::ParsedBlock sapling_block, orchard_block;

  Fixture() {
    auto si = keys.sapling_ivks();
    auto oi = keys.orchard_ivks();
    sapling_keys = std::move(*sapling::SaplingKeyList::make(si));
    orchard_keys = std::move(*orchard_pool::OrchardKeyList::make(oi));
    const auto t = payment_tx();
    tx::Transaction s = t, o = t;
    s.orchard.reset();
    o.sapling.reset();
    sapling_block.hash = orchard_block.hash = std::string(64, '0');
    sapling_block.transactions = {s};
    orchard_block.transactions = {o};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void scan_loop(benchmark::State& state, const sapling::ParsedBlock& block, size_t outputs, bool with_sapling,
               bool with_orchard) {
  auto& f = fixture();
  const sapling::SaplingKeyList none_s;
  const orchard_pool::OrchardKeyList none_o;
  const auto nks = sapling::sapling_nullifier_keys(f.keys);
  sapling::ScanRun run;
  sapling::ShieldedScan result;
  uint32_t h = 1;
  for (auto _ : state) {
    auto st = sapling::scan_block(run, kNet, f.keys, with_sapling ? f.sapling_keys : none_s, nks,
                                  with_orchard ? f.orchard_keys : none_o, h++, block, result);
    if (!st) state.SkipWithError("scan failed");
  }
  state.counters["outputs/s"] = benchmark::Counter(double(outputs) * state.iterations(), benchmark::Counter::kIsRate);
}

// The whole block scan: decryption, tree appends and records.
void BM_ScanSaplingBlock(benchmark::State& state) {
  scan_loop(state, fixture().sapling_block, kOutputs, true, false);
}
void BM_ScanOrchardBlock(benchmark::State& state) {
  scan_loop(state, fixture().orchard_block, fixture().orchard_block.transactions[0].orchard->actions.size(), false,
            true);
}
// The same blocks without keys: the tree appends alone.
void BM_ScanSaplingBlockNoKeys(benchmark::State& state) {
  scan_loop(state, fixture().sapling_block, kOutputs, false, false);
}
void BM_ScanOrchardBlockNoKeys(benchmark::State& state) {
  scan_loop(state, fixture().orchard_block, fixture().orchard_block.transactions[0].orchard->actions.size(), false,
            false);
}

// The scan's decryption step alone: gathering the outputs and one batched call.
void BM_ScanDecryptSapling(benchmark::State& state) {
  auto& f = fixture();
  const auto& outs = f.sapling_block.transactions[0].sapling->outputs;
  for (auto _ : state) {
    sapling::OutputBatch batch;
    for (const auto& o : outs) batch.add(o);
    benchmark::DoNotOptimize(sapling::trial_decrypt(f.sapling_keys, batch, sapling::Zip212::Enforced));
  }
  state.counters["outputs/s"] = benchmark::Counter(double(outs.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ScanDecryptOrchard(benchmark::State& state) {
  auto& f = fixture();
  const auto& acts = f.orchard_block.transactions[0].orchard->actions;
  for (auto _ : state) {
    orchard_pool::ActionBatch batch;
    for (const auto& a : acts) batch.add(a);
    benchmark::DoNotOptimize(orchard_pool::trial_decrypt(f.orchard_keys, batch));
  }
  state.counters["outputs/s"] = benchmark::Counter(double(acts.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

// The bare library call on outputs laid out beforehand.
void BM_BareDecryptSapling(benchmark::State& state) {
  auto& f = fixture();
  const auto& outs = f.sapling_block.transactions[0].sapling->outputs;
  sapling::OutputBatch batch;
  for (const auto& o : outs) batch.add(o);
  std::vector<ShdSaplingNote> notes(outs.size());
  for (auto _ : state) {
    shd_sapling_trial_decrypt(f.sapling_keys.raw(), SHD_ZIP212_ENFORCED, outs.size(), batch.cmus(), batch.epks(),
                              batch.encs(), notes.data());
    benchmark::ClobberMemory();
  }
  state.counters["outputs/s"] = benchmark::Counter(double(outs.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_BareDecryptOrchard(benchmark::State& state) {
  auto& f = fixture();
  const auto& acts = f.orchard_block.transactions[0].orchard->actions;
  orchard_pool::ActionBatch batch;
  for (const auto& a : acts) batch.add(a);
  std::vector<ShdOrchardNote> notes(acts.size());
  for (auto _ : state) {
    shd_orchard_trial_decrypt(f.orchard_keys.raw(), acts.size(), batch.nullifiers(), batch.cmxs(), batch.epks(),
                              batch.encs(), notes.data());
    benchmark::ClobberMemory();
  }
  state.counters["outputs/s"] = benchmark::Counter(double(acts.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

// A canonical leaf of either field.
sapling::Node bench_leaf(uint32_t i) {
  sapling::Node n{};
  for (int k = 0; k < 4; ++k) n[k] = static_cast<uint8_t>(i >> (8 * k));
  n[4] = 0x5a;
  return n;
}

// Witnesses are started at every third leaf, so they wait for subtrees of
// many levels.
constexpr uint32_t kWitnessSpread = 3;

// A witnessed tree with `live` witnesses.
template <sapling::Pool P>
sapling::WitnessedTree<P> witnessed_tree(size_t live, uint32_t& i) {
  sapling::WitnessedTree<P> tree;
  size_t started = 0;
  for (; started < live; ++i) {
    (void)tree.append(bench_leaf(i));
    if (i % kWitnessSpread == 0) {
      (void)tree.witness_last_leaf();
      ++started;
    }
  }
  return tree;
}

// The same with a tree and a list of library witnesses appended one by one.
template <sapling::Pool P>
std::pair<sapling::CommitmentTree<P>, std::vector<sapling::IncrementalWitness<P>>> library_tree(size_t live,
                                                                                                uint32_t& i) {
  sapling::CommitmentTree<P> tree;
  std::vector<sapling::IncrementalWitness<P>> ws;
  while (ws.size() < live) {
    std::vector<ShdWitness*> raw;
    for (auto& w : ws) raw.push_back(w.raw());
    (void)tree.append_raw(bench_leaf(i), raw);
    if (i % kWitnessSpread == 0) ws.push_back(*sapling::IncrementalWitness<P>::of_last_leaf(tree));
    ++i;
  }
  return {std::move(tree), std::move(ws)};
}

// Appends through the pool's witnessed tree, as the scan does them.
template <sapling::Pool P>
void BM_Append(benchmark::State& state) {
  uint32_t i = 0;
  auto tree = witnessed_tree<P>(static_cast<size_t>(state.range(0)), i);
  for (auto _ : state) benchmark::DoNotOptimize(tree.append(bench_leaf(i++)));
  state.counters["appends/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The same appends to a tree and to every library witness one by one.
template <sapling::Pool P>
void BM_AppendLibrary(benchmark::State& state) {
  uint32_t i = 0;
  auto [tree, ws] = library_tree<P>(static_cast<size_t>(state.range(0)), i);
  std::vector<ShdWitness*> raw;
  for (auto& w : ws) raw.push_back(w.raw());
  for (auto _ : state) benchmark::DoNotOptimize(tree.append_raw(bench_leaf(i++), raw));
  state.counters["appends/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Writing every witness's bytes as a checkpoint does, with 1,000 live
// witnesses: through the witnessed tree and through library witnesses.
template <sapling::Pool P>
void BM_WitnessWrite(benchmark::State& state) {
  constexpr size_t kLive = 1000;
  uint32_t i = 0;
  auto tree = witnessed_tree<P>(kLive, i);
  // Some witnesses waiting in the middle of a subtree, some at its end.
  for (int k = 0; k < 5; ++k) (void)tree.append(bench_leaf(i++));
  std::vector<sapling::WitnessId> ids;
  for (sapling::WitnessId id = 1; ids.size() < kLive; ++id) ids.push_back(id);
  for (auto _ : state)
    for (auto id : ids) benchmark::DoNotOptimize(tree.witness_bytes(id));
  state.counters["witnesses/s"] = benchmark::Counter(double(kLive) * state.iterations(), benchmark::Counter::kIsRate);
}

template <sapling::Pool P>
void BM_WitnessWriteLibrary(benchmark::State& state) {
  constexpr size_t kLive = 1000;
  // The library witnesses are built from the witnessed tree's bytes (their
  // own appends would take minutes).
  uint32_t i = 0;
  auto tree = witnessed_tree<P>(kLive, i);
  for (int k = 0; k < 5; ++k) (void)tree.append(bench_leaf(i++));
  std::vector<sapling::IncrementalWitness<P>> ws;
  for (sapling::WitnessId id = 1; ws.size() < kLive; ++id)
    ws.push_back(*sapling::IncrementalWitness<P>::from_bytes(*tree.witness_bytes(id)));
  for (auto _ : state)
    for (auto& w : ws) benchmark::DoNotOptimize(w.to_bytes());
  state.counters["witnesses/s"] = benchmark::Counter(double(kLive) * state.iterations(), benchmark::Counter::kIsRate);
}

// Nullifiers of spends that are not the wallet's, as many as an exchange's
// busy block may carry.
constexpr size_t kForeignSpends = 100;

// The 32 bytes of the i-th nullifier of a set (`tag` tells the sets apart).
tx::Bytes32 bench_nullifier(uint32_t i, uint8_t tag) {
  tx::Bytes32 nf{};
  for (int k = 0; k < 4; ++k) nf[k] = static_cast<uint8_t>(i >> (8 * k));
  nf[31] = tag;
  return nf;
}

// A wallet record of a note held, every tenth already spent.
template <class Rec>
Rec held_note(uint32_t i) {
  Rec r;
  r.txid = util::to_hex(bench_nullifier(i / 4, 0x7d));
  r.height = 1;
  r.value = 1000 + i;
  r.recipient = std::string(86, 'a');
  r.nullifier = util::to_hex(bench_nullifier(i, 0x01));
  if (i % 10 == 0) {
    r.spent_in = util::to_hex(bench_nullifier(i, 0x5e));
    r.spent_height = 1;
  }
  return r;
}

// The i-th nullifier of a set whose members share their first 8 bytes.
tx::Bytes32 prefixed_nullifier(uint32_t i, uint8_t tag) {
  tx::Bytes32 nf{};
  for (int k = 0; k < 8; ++k) nf[k] = 0xa5;
  for (int k = 0; k < 4; ++k) nf[8 + k] = static_cast<uint8_t>(i >> (8 * k));
  nf[31] = tag;
  return nf;
}

// A block of one transaction whose kForeignSpends nullifiers are nobody's
// the wallet knows (its Orchard actions carry commitments of nobody's notes).
sapling::ParsedBlock foreign_spends_block(bool orchard,
                                          tx::Bytes32 (*nullifier)(uint32_t, uint8_t) = bench_nullifier) {
  tx::Transaction t;
  t.txid.bytes.fill(0x3c);
  if (orchard) {
    t.orchard = tx::OrchardBundle{};
    for (uint32_t i = 0; i < kForeignSpends; ++i) {
      tx::OrchardAction a;
      a.nullifier = nullifier(i, 0x02);
      a.cmx = bench_leaf(i);
      t.orchard->actions.push_back(a);
    }
  } else {
    t.sapling = tx::SaplingBundle{};
    for (uint32_t i = 0; i < kForeignSpends; ++i) {
      tx::SaplingSpend s;
      s.nullifier = nullifier(i, 0x02);
      t.sapling->spends.push_back(s);
    }
  }
  sapling::ParsedBlock b;
  b.hash = std::string(64, '0');
  b.transactions = {std::move(t)};
  return b;
}

// Scans the block of foreign spends again and again with range(0) notes
// held in one pool, without keys: no trial decryption, only the look for
// spent notes (and, for Orchard, the tree appends).
void scan_spends(benchmark::State& state, bool orchard) {
  auto& f = fixture();
  const auto held = static_cast<uint32_t>(state.range(0));
  sapling::ScanRun run;
  if (orchard) {
    std::vector<records::OrchardNoteRec> notes;
    notes.reserve(held);
    for (uint32_t i = 0; i < held; ++i) notes.push_back(held_note<records::OrchardNoteRec>(i));
    run.orchard_notes = sapling::RunNotes<records::OrchardNoteRec>(std::move(notes));
    run.orchard_witnesses.resize(held);
  } else {
    std::vector<records::NoteRec> notes;
    notes.reserve(held);
    for (uint32_t i = 0; i < held; ++i) notes.push_back(held_note<records::NoteRec>(i));
    run.sapling_notes = sapling::RunNotes<records::NoteRec>(std::move(notes));
    run.sapling_witnesses.resize(held);
  }
  const auto block = foreign_spends_block(orchard);
  const sapling::SaplingKeyList none_s;
  const orchard_pool::OrchardKeyList none_o;
  const auto nks = sapling::sapling_nullifier_keys(f.keys);
  sapling::ShieldedScan result;
  uint32_t h = 1;
  for (auto _ : state) {
    auto st = sapling::scan_block(run, kNet, f.keys, none_s, nks, none_o, h++, block, result);
    if (!st) state.SkipWithError("scan failed");
  }
  if (!run.new_txs.empty()) state.SkipWithError("a foreign spend was taken for the wallet's");
  state.counters["nullifiers/s"] =
      benchmark::Counter(double(kForeignSpends) * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_ScanSpendsSapling(benchmark::State& state) { scan_spends(state, false); }
void BM_ScanSpendsOrchard(benchmark::State& state) { scan_spends(state, true); }

// Builds the lookup of range(0) held notes whose nullifiers share their
// first 8 bytes (every tenth spent, as above) and scans the block of
// foreign spends sharing them too, without keys, once per iteration.
template <class Rec>
void scan_spends_shared_prefix(benchmark::State& state) {
  constexpr bool orchard = std::is_same_v<Rec, records::OrchardNoteRec>;
  auto& f = fixture();
  const auto held = static_cast<uint32_t>(state.range(0));
  std::vector<Rec> notes;
  notes.reserve(held);
  for (uint32_t i = 0; i < held; ++i) {
    notes.push_back(held_note<Rec>(i));
    notes.back().nullifier = util::to_hex(prefixed_nullifier(i, 0x01));
  }
  const auto block = foreign_spends_block(orchard, prefixed_nullifier);
  const sapling::SaplingKeyList none_s;
  const orchard_pool::OrchardKeyList none_o;
  const auto nks = sapling::sapling_nullifier_keys(f.keys);
  sapling::ShieldedScan result;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Rec> copy = notes;
    sapling::ScanRun run;
    state.ResumeTiming();
    if constexpr (orchard) {
      run.orchard_notes = sapling::RunNotes<Rec>(std::move(copy));
      run.orchard_witnesses.resize(held);
    } else {
      run.sapling_notes = sapling::RunNotes<Rec>(std::move(copy));
      run.sapling_witnesses.resize(held);
    }
    auto st = sapling::scan_block(run, kNet, f.keys, none_s, nks, none_o, 1, block, result);
    if (!st) state.SkipWithError("scan failed");
    if (!run.new_txs.empty()) state.SkipWithError("a foreign spend was taken for the wallet's");
    state.PauseTiming();
    run = sapling::ScanRun{};
    state.ResumeTiming();
  }
  state.counters["notes/s"] = benchmark::Counter(double(held) * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_ScanSpendsSharedPrefixSapling(benchmark::State& state) {
  scan_spends_shared_prefix<records::NoteRec>(state);
}
void BM_ScanSpendsSharedPrefixOrchard(benchmark::State& state) {
  scan_spends_shared_prefix<records::OrchardNoteRec>(state);
}

constexpr uint32_t kPipelineBlocks = 200;

// A loopback node serving kPipelineBlocks blocks whose coinbases pay another
// wallet kOutputs times in one pool.
struct PipelineChain {
  testnode::TestNode node;
  std::shared_ptr<testnode::RegtestChain> chain = std::make_shared<testnode::RegtestChain>();
  std::optional<rpc::NodeClient> client;
  size_t outputs = 0;

  explicit PipelineChain(bool orchard) {
    const auto other = seeded(0x22);
    testnode::CoinbaseSpec spec;
    std::vector<testnode::ShieldedOut> outs(kOutputs);
    for (size_t i = 0; i < kOutputs; ++i) {
      outs[i].address = orchard ? *other.orchard_address_at(0) : other.sapling_address_at(0)->second;
      outs[i].value = 1000 + i;
    }
    (orchard ? spec.orchard : spec.sapling) = outs;
    chain->mine_n(kPipelineBlocks, spec);
    for (const auto& t : chain->block_transactions(1))
      outputs += orchard ? (t.orchard ? t.orchard->actions.size() : 0) : (t.sapling ? t.sapling->outputs.size() : 0);
    outputs *= kPipelineBlocks;
    node.set_backend(chain);
    node.start();
    records::RpcConfig rpc;
    rpc.url = node.url();
    client.emplace(std::move(*rpc::NodeClient::create(rpc)));
  }
};

PipelineChain& pipeline_chain(bool orchard) {
  static PipelineChain sapling_chain(false);
  static PipelineChain orchard_chain(true);
  return orchard ? orchard_chain : sapling_chain;
}

// The chain's raw blocks, read once from the node's store: a block source
// that answers from memory.
sapling::BlockSource memory_blocks(bool orchard) {
  static const auto load = [](bool o) {
    auto& c = pipeline_chain(o);
    std::vector<std::vector<uint8_t>> raw(kPipelineBlocks + 1);
    for (uint32_t h = 1; h <= kPipelineBlocks; ++h) raw[h] = c.chain->raw_block(h);
    return std::make_shared<const std::vector<std::vector<uint8_t>>>(std::move(raw));
  };
  static const auto sapling_raw = load(false);
  static const auto orchard_raw = load(true);
  auto raw = orchard ? orchard_raw : sapling_raw;
  return [raw](uint32_t from, uint32_t to) -> sapling::BlockMessage {
    sapling::BlockBatch batch;
    for (uint32_t h = from; h <= to; ++h) batch.emplace_back(h, (*raw)[h]);
    return batch;
  };
}

void count_outputs(benchmark::State& state, bool orchard) {
  state.counters["outputs/s"] = benchmark::Counter(double(pipeline_chain(orchard).outputs) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}

// Trial decryption through the scan's block pipeline with range(0) threads,
// blocks in memory: every block read and decrypted, taken in height order
// by a scanning side that does nothing else. Compare with BM_BareDecrypt*.
void pipeline_decrypt(benchmark::State& state, bool orchard) {
  auto& f = fixture();
  const sapling::SaplingKeyList none_s;
  const orchard_pool::OrchardKeyList none_o;
  const auto& sk = orchard ? none_s : f.sapling_keys;
  const auto& ok = orchard ? f.orchard_keys : none_o;
  const auto source = memory_blocks(orchard);
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    chainsync::StopSignal stop;
    sapling::BlockPipeline p(1, kPipelineBlocks, sapling::window_batches(threads), source, sk, ok, stop);
    if (!p.start(threads)) state.SkipWithError("no threads");
    uint32_t taken = 0;
    sapling::ReadyBlock block;
    util::WalletError error = util::WalletError::internal("");
    while (p.next(std::nullopt, block, error) == sapling::BlockPipeline::Take::Block) {
      if (!block.block || !block.decrypted) state.SkipWithError("block not decrypted");
      ++taken;
    }
    if (taken != kPipelineBlocks) state.SkipWithError("blocks missing");
  }
  count_outputs(state, orchard);
}
void BM_PipelineDecryptSapling(benchmark::State& state) { pipeline_decrypt(state, false); }
void BM_PipelineDecryptOrchard(benchmark::State& state) { pipeline_decrypt(state, true); }

// The whole shielded scan from a fresh state to the tip with range(0)
// decryption threads; blocks from `source` (none: from the loopback node).
void whole_scan(benchmark::State& state, bool orchard, sapling::FetchMode mode, sapling::BlockSource source) {
  auto& f = fixture();
  auto& c = pipeline_chain(orchard);
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    records::SaplingState s;
    s.birthday = 1;
    chainsync::ScanProgress progress;
    auto r = sapling::scan_shielded(s, kNet, f.keys, *c.client, kPipelineBlocks, progress, std::chrono::minutes(10),
                                    {.fetch = mode, .decrypt_threads = threads, .blocks = source});
    if (!r || r->scanned_height != kPipelineBlocks) state.SkipWithError("the scan did not reach the tip");
  }
  count_outputs(state, orchard);
}
// Blocks in memory: decryption on range(0) threads and the appends and
// records on the scanning thread.
void BM_ScanInMemorySapling(benchmark::State& state) {
  whole_scan(state, false, sapling::FetchMode::Prefetch, memory_blocks(false));
}
void BM_ScanInMemoryOrchard(benchmark::State& state) {
  whole_scan(state, true, sapling::FetchMode::Prefetch, memory_blocks(true));
}
// Behind the loopback node, as the wallet runs it, and with every step on
// the scanning thread (Inline).
void BM_PipelineSapling(benchmark::State& state) { whole_scan(state, false, sapling::FetchMode::Prefetch, {}); }
void BM_PipelineOrchard(benchmark::State& state) { whole_scan(state, true, sapling::FetchMode::Prefetch, {}); }
void BM_PipelineSaplingInline(benchmark::State& state) { whole_scan(state, false, sapling::FetchMode::Inline, {}); }
void BM_PipelineOrchardInline(benchmark::State& state) { whole_scan(state, true, sapling::FetchMode::Inline, {}); }

// Only the block fetches of the same scan, in batches of 20, over range(0)
// connections at once (threads taking the next batch in turn).
void fetch_only(benchmark::State& state, bool orchard) {
  auto& c = pipeline_chain(orchard);
  const auto connections = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    std::atomic<uint32_t> next{1};
    std::atomic<bool> failed{false};
    {
      std::vector<std::jthread> threads;
      for (unsigned i = 0; i < connections; ++i)
        threads.emplace_back([&] {
          for (uint32_t h; (h = next.fetch_add(sapling::kBlockBatch)) <= kPipelineBlocks;) {
            auto m = sapling::fetch_block_batch(*c.client, h, std::min(h + sapling::kBlockBatch - 1, kPipelineBlocks));
            if (!std::holds_alternative<sapling::BlockBatch>(m)) failed = true;
          }
        });
    }
    if (failed) state.SkipWithError("fetch failed");
  }
  count_outputs(state, orchard);
}
void BM_PipelineSaplingFetchOnly(benchmark::State& state) { fetch_only(state, false); }
void BM_PipelineOrchardFetchOnly(benchmark::State& state) { fetch_only(state, true); }

}  // namespace

BENCHMARK(BM_ScanSaplingBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanDecryptSapling)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecryptSapling)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanSaplingBlockNoKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOrchardBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanDecryptOrchard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecryptOrchard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOrchardBlockNoKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Append<sapling::Pool::Sapling>)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Append<sapling::Pool::Orchard>)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendLibrary<sapling::Pool::Sapling>)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendLibrary<sapling::Pool::Orchard>)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WitnessWrite<sapling::Pool::Sapling>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WitnessWrite<sapling::Pool::Orchard>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WitnessWriteLibrary<sapling::Pool::Sapling>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WitnessWriteLibrary<sapling::Pool::Orchard>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanSpendsSapling)->Arg(20000)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanSpendsOrchard)->Arg(20000)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanSpendsSharedPrefixSapling)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanSpendsSharedPrefixOrchard)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineDecryptSapling)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelineDecryptOrchard)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanInMemorySapling)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanInMemoryOrchard)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelineSaplingFetchOnly)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PipelineOrchardFetchOnly)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PipelineSapling)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PipelineOrchard)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PipelineSaplingInline)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PipelineOrchardInline)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
