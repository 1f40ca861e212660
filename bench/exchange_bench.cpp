// One page of 1,000 deposits after a cursor, and the receipts of one
// address, over wallets with 10,000 and 100,000 deposits to 1,000 addresses
// of both pools. The node is the loopback test node answering from memory.
// The cost per call should grow no faster than the number of deposits (the
// 100,000 run at most about ten times the 10,000 run).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "deposit_wallet.hpp"
#include "exchange/book.hpp"
#include "exchange/deposits.hpp"

namespace {

struct Fixture {
  testsupport::TempDir dir;
  testnode::TestNode node;
  std::optional<wallet::Wallet> w;
  std::string middle_cursor;
};

std::unique_ptr<Fixture> build(size_t deposits) {
  auto f = std::make_unique<Fixture>();
  benchsupport::answer_chain(f->node);
  f->node.start();

  auto d = benchsupport::deposit_wallet_data(f->dir.path(), f->node.url(), deposits);
  if (!d) return nullptr;
  auto w = testsupport::wallet_from_data(f->dir.path() / "w.wallet", std::move(*d));
  if (!w) return nullptr;
  f->w.emplace(std::move(*w));
  f->middle_cursor = benchsupport::middle_cursor();
  return f;
}

// Null when the wallet could not be built.
Fixture* fixture(size_t deposits) {
  static std::map<size_t, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[deposits];
  if (!slot) slot = build(deposits);
  return slot.get();
}

void BM_ListDepositsPage(benchmark::State& state) {
  Fixture* fp = fixture(static_cast<size_t>(state.range(0)));
  if (!fp) return state.SkipWithError("the wallet could not be built");
  Fixture& f = *fp;
  for (auto _ : state) {
    auto page = exchange::list_deposits(*f.w, f.middle_cursor, 10, 1000);
    if (!page || page->deposits.size() != 1000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(page);
  }
  state.counters["deposits"] = static_cast<double>(state.range(0));
}

void BM_ReceivedByAddress(benchmark::State& state) {
  Fixture* fp = fixture(static_cast<size_t>(state.range(0)));
  if (!fp) return state.SkipWithError("the wallet could not be built");
  Fixture& f = *fp;
  for (auto _ : state) {
    auto r = exchange::received_by_address(*f.w, "#4", 10);
    if (!r || r->deposits.empty()) state.SkipWithError("receipts failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["deposits"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_ListDepositsPage)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceivedByAddress)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
