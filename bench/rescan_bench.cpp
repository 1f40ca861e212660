// The check that refuses a rescan starting above a payment's window, as the
// server runs it under the wallet's lock: a reset asked to start above every
// withdrawal of an exchange wallet, which is refused. Each withdrawal is
// mined in the last 20 blocks (not yet final, so it still bounds a rescan)
// and spends four of the wallet's notes, so the notes are four times the
// withdrawals; the check reads the records, not the notes. Two shapes: the
// windows kept in the records (every record this wallet signs), and records
// signed before windows were kept, whose window follows from the expiry and
// which are each read for "expired" against the scan. Arguments:
// withdrawals, notes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/wallet_support.hpp"
#include "wallet/wallet.hpp"
#include "support/node_tip.hpp"

namespace {

constexpr uint32_t kTip = 2'000'000;

std::string hex64(char kind, size_t n) {
  std::string digits = std::to_string(n);
  return std::string(1, kind) + std::string(63 - digits.size(), '0') + digits;
}

records::WalletData exchange_wallet(size_t withdrawals, size_t notes) {
  records::WalletData d = testsupport::seeded_data(chainspec::Network::Testnet);
  d.rpc.url = "http://127.0.0.1:18732";
  d.transparent.height = kTip;
  records::SaplingState s;
  s.birthday = 1;
  records::ScanPoint tip;
  tip.height = kTip;
  tip.block_hash = hex64('b', kTip);
  const size_t per_withdrawal = notes / withdrawals;
  // Notes from 400,000 blocks below the tip, spent by withdrawals mined in
  // the last 20 blocks.
  const uint32_t first = kTip - 400'000;
  for (size_t i = 0; i < notes; ++i) {
    const size_t spender = i / per_withdrawal;
    const uint32_t height = first + static_cast<uint32_t>(i % 300'000);
    auto spent_by = spender < withdrawals ? std::optional<std::string>(hex64('a', spender)) : std::nullopt;
    auto add = [&](auto& notes) {
      auto& n = notes.emplace_back();
      n.txid = hex64('c', i);
      n.height = height;
      n.nullifier = hex64('d', i);
      n.spent_in = spent_by;
    };
    // Alternately Sapling and Orchard.
    if (i % 2 == 0)
      add(tip.notes);
    else
      add(tip.orchard_notes);
  }
  s.tip = std::move(tip);
  for (size_t k = 0; k < withdrawals; ++k) {
    const std::string txid = hex64('a', k);
    const uint32_t mined = kTip - static_cast<uint32_t>(k % 20);
    s.txs[txid] = records::TxInfo{.txid = txid, .height = mined};
    records::SendRecord r;
    r.request_id = "w-" + std::to_string(k);
    r.txid = txid;
    r.payments = {{"utest1payee", 90'000, std::nullopt}};
    r.fee = 10'000;
    r.expiry_height = mined + 40;
    r.raw_hex = "05";
    r.window_from = mined - 20;
    d.exchange.sends.emplace(r.request_id, std::move(r));
  }
  d.sapling = std::move(s);
  return d;
}

void run(benchmark::State& state, bool kept) {
  const size_t withdrawals = static_cast<size_t>(state.range(0));
  const size_t notes = static_cast<size_t>(state.range(1));
  testsupport::TempDir dir;
  auto w = testsupport::wallet_from_data(dir.path() / "w.wallet", exchange_wallet(withdrawals, notes));
  if (!w) {
    state.SkipWithError(w.error().message().c_str());
    return;
  }
  if (!kept)
    for (auto& [id, send] : w->data().exchange.sends) send.window_from = 0;
  for (auto _ : state) {
    auto refused = w->reset_scan(kTip, testsupport::kNodeFarAhead);
    if (refused) {
      state.SkipWithError("the reset was taken");
      return;
    }
    benchmark::DoNotOptimize(refused);
  }
  state.counters["withdrawals"] = static_cast<double>(withdrawals);
  state.counters["notes"] = static_cast<double>(notes);
}

void BM_RescanCheckKeptWindows(benchmark::State& state) { run(state, true); }
void BM_RescanCheckWindowsFromExpiry(benchmark::State& state) { run(state, false); }

}  // namespace

// A tenth, the size asked for, and twice that: past the caches, the time
// grows with the size.
BENCHMARK(BM_RescanCheckKeptWindows)
    ->Args({5'000, 20'000})
    ->Args({50'000, 200'000})
    ->Args({100'000, 400'000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RescanCheckWindowsFromExpiry)
    ->Args({5'000, 20'000})
    ->Args({50'000, 200'000})
    ->Args({100'000, 400'000})
    ->Unit(benchmark::kMillisecond);
