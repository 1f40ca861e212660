// One page of 1,000 deposits after a cursor, and the receipts of one
// address, over wallets with 10,000 and 100,000 deposits. The node is the
// loopback test node answering from memory.
//
// The cost per call should grow no faster than the number of deposits (the
// 100,000 run at most about ten times the 10,000 run), and not with the
// number of addresses: the Heavy runs put 100,000 deposits to 1,000 and to
// 100,000 addresses of the deposit address book side by side (at most 1.5
// times apart), and time the first listing of a freshly opened wallet, which
// is what every `deposits` command pays. Building the wallets of 100,000
// addresses derives them all once per process; leave the Heavy runs out with
// --benchmark_filter='^[^H]*$'.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "deposit_wallet.hpp"
#include "exchange/book.hpp"
#include "exchange/deposits.hpp"

namespace {

using benchsupport::DepositWalletShape;

struct Fixture {
  testsupport::TempDir dir;
  testnode::TestNode node;
  std::optional<records::WalletData> data;
  std::optional<wallet::Wallet> w;
  std::string middle_cursor;
  // The receipts asked for: an address that was paid.
  std::string paid_address;
};

std::unique_ptr<Fixture> build(const DepositWalletShape& shape) {
  auto f = std::make_unique<Fixture>();
  benchsupport::answer_chain(f->node);
  f->node.start();

  auto d = benchsupport::deposit_wallet_data(f->dir.path(), f->node.url(), shape);
  if (!d) return nullptr;
  f->data = *d;
  auto w = testsupport::wallet_from_data(f->dir.path() / "w.wallet", std::move(*d));
  if (!w) return nullptr;
  f->w.emplace(std::move(*w));
  f->middle_cursor = benchsupport::middle_cursor();
  auto rows = exchange::deposit_rows(*f->w);
  if (rows.size() < 5) return nullptr;
  f->paid_address = rows[4].address;
  return f;
}

// Null when the wallet could not be built.
Fixture* fixture(const DepositWalletShape& shape) {
  static std::map<std::tuple<size_t, size_t, bool>, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[{shape.deposits, shape.addresses, shape.in_book}];
  if (!slot) slot = build(shape);
  return slot.get();
}

DepositWalletShape shape_of(const benchmark::State& state) {
  return DepositWalletShape{static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)),
                            state.range(2) == 1};
}

void count(benchmark::State& state) {
  state.counters["deposits"] = static_cast<double>(state.range(0));
  state.counters["addresses"] = static_cast<double>(state.range(1));
  state.counters["in_book"] = static_cast<double>(state.range(2));
}

void BM_ListDepositsPage(benchmark::State& state) {
  Fixture* fp = fixture(shape_of(state));
  if (!fp) return state.SkipWithError("the wallet could not be built");
  Fixture& f = *fp;
  for (auto _ : state) {
    auto page = exchange::list_deposits(*f.w, f.middle_cursor, 10, 1000);
    if (!page || page->deposits.size() != 1000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(page);
  }
  count(state);
}

void BM_ReceivedByAddress(benchmark::State& state) {
  Fixture* fp = fixture(shape_of(state));
  if (!fp) return state.SkipWithError("the wallet could not be built");
  Fixture& f = *fp;
  for (auto _ : state) {
    auto r = exchange::received_by_address(*f.w, f.paid_address, 10);
    if (!r || r->deposits.empty()) state.SkipWithError("receipts failed");
    benchmark::DoNotOptimize(r);
  }
  count(state);
}

// The shared rows the server lists from, made again after each change to
// the wallet while it holds the wallet's mutex.
void BM_DepositView(benchmark::State& state) {
  Fixture* fp = fixture(shape_of(state));
  if (!fp) return state.SkipWithError("the wallet could not be built");
  Fixture& f = *fp;
  for (auto _ : state) {
    auto view = exchange::deposit_view(*f.w);
    if (view->rows.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("rows missing");
    benchmark::DoNotOptimize(view);
  }
  count(state);
}

// The first listing of a wallet just built from its stored state: nothing
// learned yet about its receivers.
void BM_FirstListingAfterOpen(benchmark::State& state) {
  Fixture* fp = fixture(shape_of(state));
  if (!fp) return state.SkipWithError("the wallet could not be built");
  Fixture& f = *fp;
  f.w.reset();  // its lock
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<wallet::Wallet> w;
    if (auto built = testsupport::wallet_from_data(f.dir.path() / "w.wallet", *f.data)) w.emplace(std::move(*built));
    if (!w) {
      state.SkipWithError("the wallet could not be built");
      break;
    }
    state.ResumeTiming();
    auto page = exchange::list_deposits(*w, f.middle_cursor, 10, 1000);
    if (!page || page->deposits.size() != 1000) state.SkipWithError("listing failed");
    state.PauseTiming();
    w.reset();
    state.ResumeTiming();
  }
  auto w = testsupport::wallet_from_data(f.dir.path() / "w.wallet", *f.data);
  if (w) f.w.emplace(std::move(*w));
  count(state);
}

// deposits, addresses, in the book
BENCHMARK(BM_ListDepositsPage)->Args({10'000, 1000, 0})->Args({100'000, 1000, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceivedByAddress)->Args({10'000, 1000, 0})->Args({100'000, 1000, 0})->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ListDepositsPage)
    ->Name("Heavy_ListDepositsPage")
    ->Args({100'000, 1000, 1})
    ->Args({100'000, 100'000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceivedByAddress)
    ->Name("Heavy_ReceivedByAddress")
    ->Args({100'000, 1000, 1})
    ->Args({100'000, 100'000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DepositView)
    ->Name("Heavy_DepositView")
    ->Args({100'000, 1000, 1})
    ->Args({100'000, 100'000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstListingAfterOpen)
    ->Name("Heavy_FirstListingAfterOpen")
    ->Args({100'000, 1000, 1})
    ->Args({100'000, 100'000, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
