// One page of 1,000 deposits after a cursor, and the receipts of one
// address, over wallets with 10,000 and 100,000 deposits to 1,000 addresses
// of both pools. The node is the loopback test node answering from memory.
// The cost per call should grow no faster than the number of deposits (the
// 100,000 run at most about ten times the 10,000 run).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "exchange/book.hpp"
#include "exchange/deposits.hpp"
#include "support/wallet_support.hpp"
#include "testnode/test_node.hpp"
#include "util/hex.hpp"

namespace {

constexpr auto kNet = chainspec::Network::Testnet;
constexpr uint32_t kTip = 2'000'000;
constexpr size_t kAddresses = 1000;

std::string hash_at(uint32_t h) {
  std::string s = std::to_string(h);
  return std::string(64 - s.size(), 'a') + s;
}

struct Fixture {
  testsupport::TempDir dir;
  testnode::TestNode node;
  std::optional<wallet::Wallet> w;
  std::string middle_cursor;
};

std::unique_ptr<Fixture> build(size_t deposits) {
  auto f = std::make_unique<Fixture>();
  f->node.on("getblockcount", [](const testnode::Json&) -> testnode::CallResult { return testnode::Json(kTip); });
  f->node.on("getblockhash", [](const testnode::Json& p) -> testnode::CallResult {
    return testnode::Json(hash_at(p[0].get<uint32_t>()));
  });
  f->node.start();

  records::WalletData d = testsupport::seeded_data(kNet);
  d.rpc.url = f->node.url();
  d.rpc.mode = records::NodeMode::Custom;
  d.transparent.height = kTip;
  records::SaplingState s;
  records::ScanPoint tip;
  tip.height = kTip;
  tip.block_hash = hash_at(kTip);
  // Build the key set once to make the receivers.
  auto keys = keys::WalletKeys::from_seed(*testsupport::wallet_from_data(f->dir.path() / "k.wallet", d)->seed(), kNet);
  std::vector<std::string> sapling, orchard;
  for (size_t i = 0; i < kAddresses / 2; ++i) {
    sapling.push_back(util::to_hex(keys->keys.sapling_address_at(i * 4)->second));
    orchard.push_back(util::to_hex(*keys->keys.orchard_address_at(i * 4 + 1)));
  }
  const std::string memo = "f6" + std::string(1022, '0');
  for (size_t i = 0; i < deposits; ++i) {
    const uint32_t height = kTip - 50'000 + static_cast<uint32_t>(i * 49'000 / deposits);
    std::string txid = util::to_hex(std::array<uint8_t, 8>{uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8),
                                                           uint8_t(i), 1, 2, 3, 4}) + std::string(48, '0');
    if (i % 2 == 0) {
      records::NoteRec n;
      n.txid = txid;
      n.height = height;
      n.value = 1000 + i;
      n.recipient = sapling[(i / 2) % sapling.size()];
      n.memo = memo;
      tip.notes.push_back(std::move(n));
    } else {
      records::OrchardNoteRec n;
      n.txid = txid;
      n.height = height;
      n.value = 1000 + i;
      n.recipient = orchard[(i / 2) % orchard.size()];
      n.memo = memo;
      tip.orchard_notes.push_back(std::move(n));
    }
    s.note_blocks[height] = hash_at(height);
  }
  s.tip = std::move(tip);
  d.sapling = std::move(s);
  f->w.emplace(std::move(*testsupport::wallet_from_data(f->dir.path() / "w.wallet", std::move(d))));
  const uint32_t mid = kTip - 25'000;
  f->middle_cursor = "v1:" + std::to_string(mid) + ":" + hash_at(mid);
  return f;
}

Fixture& fixture(size_t deposits) {
  static std::map<size_t, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[deposits];
  if (!slot) slot = build(deposits);
  return *slot;
}

void BM_ListDepositsPage(benchmark::State& state) {
  Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto page = exchange::list_deposits(*f.w, f.middle_cursor, 10, 1000);
    if (!page || page->deposits.size() != 1000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(page);
  }
  state.counters["deposits"] = static_cast<double>(state.range(0));
}

void BM_ReceivedByAddress(benchmark::State& state) {
  Fixture& f = fixture(static_cast<size_t>(state.range(0)));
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
