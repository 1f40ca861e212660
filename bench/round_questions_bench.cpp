// The block hashes one sync round asks the node, over a 300-block regtest
// chain behind the loopback node, for a wallet holding 16,000 withdrawals
// final at blocks of that chain: a steady round (one new block), the first
// round after a reorganisation of 5 blocks the wallet follows, and the
// first round after one 25 blocks deep. Each figure is a count of
// "getblockhash" calls (batch elements included) and of requests; the time
// is that of the one round measured.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "records/wallet_data.hpp"
#include "storage/wallet_lock.hpp"
#include "support/vectors.hpp"
#include "support/wallet_support.hpp"
#include "sync/round.hpp"
#include "testnode/chain.hpp"
#include "testnode/test_node.hpp"
#include "util/hex.hpp"
#include "wallet/wallet.hpp"

namespace {

constexpr uint32_t kBlocks = 300;
constexpr size_t kVerdicts = 16'000;

struct Setup {
  testsupport::TempDir dir;
  testnode::TestNode node;
  std::shared_ptr<testnode::RegtestChain> chain = std::make_shared<testnode::RegtestChain>();
  std::optional<wallet::Wallet> w;

  Setup() {
    node.set_backend(chain);
    node.start();
    records::WalletData d = testsupport::seeded_data(chainspec::Network::Regtest);
    d.rpc.url = node.url();
    d.rpc.mode = records::NodeMode::OwnNode;
    d.sapling = records::SaplingState{};
    for (size_t i = 0; i < kVerdicts; ++i) {
      records::SendRecord s;
      s.request_id = "w-" + std::to_string(i);
      std::array<uint8_t, 32> id{};
      for (size_t b = 0; b < 8; ++b) id[b] = static_cast<uint8_t>(i >> (8 * b));
      s.txid = util::to_hex(id);
      s.payments = {records::Payment{.to = "someone", .amount = 1000}};
      s.fee = 10'000;
      s.expiry_height = 1 + static_cast<uint32_t>(i % 200) + 40;
      s.final_height = 1 + static_cast<uint32_t>(i % 200);
      s.window_from = 1;
      d.exchange.sends.emplace(s.request_id, std::move(s));
    }
    const auto path = dir.path() / "regtest.wallet";
    w.emplace(std::move(*wallet::Wallet::from_data(path, util::secret_text("pw"), std::move(d),
                                                   std::move(*storage::lock_wallet(path)))));
    w->set_auto_sync(false);
    chain->mine_n(kBlocks);
    auto synced = w->sync(std::chrono::minutes(10));
    if (!synced || !synced->caught_up) std::abort();
  }
};

// One round after `change` altered the node's chain.
template <class Change>
void measure(benchmark::State& state, Change change) {
  for (auto _ : state) {
    state.PauseTiming();
    Setup s;
    change(*s.chain);
    s.node.clear_requests();
    state.ResumeTiming();
    auto snap = s.w->sync_snapshot();
    auto applied = s.w->apply_sync(chainsync::run_round(std::move(*snap), std::chrono::minutes(10)));
    state.PauseTiming();
    state.counters["getblockhash"] = static_cast<double>(s.node.params_of("getblockhash").size());
    state.counters["requests"] = static_cast<double>(s.node.request_count());
    state.counters["round_ok"] = applied ? 1 : 0;
    state.ResumeTiming();
  }
}

void BM_SteadyRound(benchmark::State& state) {
  measure(state, [](testnode::RegtestChain& c) { c.mine(); });
}

void BM_FollowedReorg5(benchmark::State& state) {
  measure(state, [](testnode::RegtestChain& c) {
    c.reorg(5, std::vector<testnode::CoinbaseSpec>(6));
  });
}

void BM_DeeperReorg25(benchmark::State& state) {
  measure(state, [](testnode::RegtestChain& c) {
    c.reorg(25, std::vector<testnode::CoinbaseSpec>(26));
  });
}

}  // namespace

BENCHMARK(BM_SteadyRound)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FollowedReorg5)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeeperReorg25)->Iterations(1)->Unit(benchmark::kMillisecond);
