// One sync round over the same 300-block regtest chain (a shielded coinbase
// in every tenth block) behind the loopback node with 20 ms added to every
// answer: blocks fetched and decrypted ahead by the scan's threads against
// blocks fetched inline, plus the block fetches alone. With those threads the scan
// part of a round should take about the larger of fetch time and scan time;
// inline it takes their sum. Scan time is about Inline - FetchOnly; the
// ratio to look at is Inline / Prefetch.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "records/wallet_data.hpp"
#include "sapling/scan_driver.hpp"
#include "storage/wallet_lock.hpp"
#include "support/vectors.hpp"
#include "support/wallet_support.hpp"
#include "sync/round.hpp"
#include "testnode/chain.hpp"
#include "testnode/test_node.hpp"
#include "wallet/wallet.hpp"

namespace {

constexpr uint32_t kBlocks = 300;
constexpr std::chrono::milliseconds kLatency{20};

struct Setup {
  testsupport::TempDir dir;
  testnode::TestNode node;
  std::shared_ptr<testnode::RegtestChain> chain = std::make_shared<testnode::RegtestChain>();
  std::optional<wallet::Wallet> w;
  std::optional<chainsync::SyncSnapshot> snapshot;

  Setup() {
    node.set_backend(chain);
    node.start();
    records::WalletData d = testsupport::seeded_data(chainspec::Network::Regtest);
    d.rpc.url = node.url();
    d.rpc.mode = records::NodeMode::OwnNode;
    d.sapling = records::SaplingState{};
    const auto path = dir.path() / "regtest.wallet";
    w.emplace(std::move(*wallet::Wallet::from_data(path, util::secret_text("pw"), std::move(d),
                                                   std::move(*storage::lock_wallet(path)))));

    // Every tenth block pays the wallet in both pools and someone else
    // beside; the others carry only their transparent coinbase.
    auto other = keys::WalletKeys::from_seed(std::vector<uint8_t>(64, 7), chainspec::Network::Regtest);
    testnode::CoinbaseSpec spec;
    spec.sapling = {{w->keys().sapling_address_at(0)->second, 1000, {0xF6}},
                    {other->keys.sapling_address_at(0)->second, 5, {0xF6}}};
    spec.orchard = {{*w->keys().orchard_address_at(0), 2000, {0xF6}},
                    {*other->keys.orchard_address_at(0), 5, {0xF6}}};
    for (uint32_t h = 1; h <= kBlocks; ++h) chain->mine(h % 10 == 0 ? spec : testnode::CoinbaseSpec{});
    snapshot = *w->sync_snapshot();
    node.set_delay(kLatency);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void round_with(benchmark::State& state, sapling::FetchMode mode) {
  Setup& s = setup();
  for (auto _ : state) {
    chainsync::RoundOptions options{.fetch = mode};
    auto report = chainsync::run_round(*s.snapshot, std::chrono::minutes(10), options);
    auto* scan = std::get_if<sapling::ShieldedScan>(&report.shielded);
    if (!scan || scan->scanned_height != kBlocks) state.SkipWithError("the round did not reach the tip");
  }
  state.counters["blocks_per_s"] =
      benchmark::Counter(double(kBlocks) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_RoundPrefetch(benchmark::State& state) { round_with(state, sapling::FetchMode::Prefetch); }
void BM_RoundInline(benchmark::State& state) { round_with(state, sapling::FetchMode::Inline); }

// Only the block fetches of a round, in batches of 20.
void BM_FetchOnly(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto client = rpc::NodeClient::create(s.snapshot->rpc);
    for (uint32_t h = 1; h <= kBlocks; h += sapling::kBlockBatch) {
      auto m = sapling::fetch_block_batch(*client, h, std::min(h + sapling::kBlockBatch - 1, kBlocks));
      benchmark::DoNotOptimize(m);
    }
  }
  state.counters["blocks_per_s"] =
      benchmark::Counter(double(kBlocks) * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RoundPrefetch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundInline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FetchOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
