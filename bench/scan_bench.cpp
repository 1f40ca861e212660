// Trial decryption through the block scan against a bare call of the
// libraries' batched decryption on the same outputs (two keys per pool), and
// commitments appended per second with 0, 100 and 1,000 live witnesses.
#include <benchmark/benchmark.h>

#include <shielded/build.h>
#include <shielded/notes.h>

#include <array>
#include <vector>

#include "sapling/scan.hpp"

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
  ShdBuilder* b = nullptr;
  shd_builder_new(0, &b);
  for (size_t i = 0; i < kOutputs; ++i) {
    shd_builder_add_sapling_output(b, saddr.data(), 1000 + i, memo.data(), nullptr);
    shd_builder_add_orchard_output(b, oaddr.data(), 1000 + i, memo.data(), nullptr);
  }
  shd_builder_build(b, nullptr, 0);
  std::vector<uint8_t> raw = {0x05, 0x00, 0x00, 0x80, 0x0a, 0x27, 0xa7, 0x26, 0x54, 0x4c, 0x4e, 0x01,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (uint32_t pool : {SHD_POOL_SAPLING, SHD_POOL_ORCHARD}) {
    size_t len = 0;
    int64_t vb = 0;
    shd_builder_section(b, pool, nullptr, 0, &len, &vb);
    std::vector<uint8_t> sec(len);
    shd_builder_section(b, pool, sec.data(), sec.size(), &len, &vb);
    raw.insert(raw.end(), sec.begin(), sec.end());
  }
  shd_builder_free(b);
  return *tx::parse_transaction(raw);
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

template <sapling::Pool P>
void BM_Append(benchmark::State& state) {
  using Tree = sapling::CommitmentTree<P>;
  using Witness = sapling::IncrementalWitness<P>;
  const auto live = static_cast<size_t>(state.range(0));
  Tree tree;
  std::vector<Witness> ws;
  auto leaf = [](uint32_t i) {
    sapling::Node n{};
    for (int k = 0; k < 4; ++k) n[k] = static_cast<uint8_t>(i >> (8 * k));
    n[4] = 0x5a;
    return n;
  };
  uint32_t i = 0;
  for (; ws.size() < live; ++i) {
    std::vector<ShdWitness*> raw;
    for (auto& w : ws) raw.push_back(w.raw());
    (void)tree.append_raw(leaf(i), raw);
    ws.push_back(*Witness::of_last_leaf(tree));
  }
  std::vector<ShdWitness*> raw;
  for (auto& w : ws) raw.push_back(w.raw());
  for (auto _ : state) benchmark::DoNotOptimize(tree.append_raw(leaf(i++), raw));
  state.counters["appends/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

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
