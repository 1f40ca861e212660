// The exchange server over loopback, on a wallet with 10,000 deposits: how
// many getinfo and list_deposits requests 16 concurrent clients get answered
// per second, and how long one request takes while a sync round runs beside
// it (a round held long by a node that is slow to answer) against the same
// request on an idle server. Each request is one connection, as the server
// serves them; a client's wait for the accept loop (it polls every 25 ms
// when nothing is waiting) is part of what is measured.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "exchange/server/server.hpp"
#include "support/http_client.hpp"
#include "support/wallet_support.hpp"
#include "testnode/test_node.hpp"
#include "util/hex.hpp"

namespace {

constexpr auto kNet = chainspec::Network::Testnet;
constexpr uint32_t kTip = 2'000'000;
constexpr size_t kDeposits = 10'000;
constexpr size_t kAddresses = 1000;
constexpr std::string_view kToken = "bench-token-0123456789abcdef";

std::string hash_at(uint32_t h) {
  std::string s = std::to_string(h);
  return std::string(64 - s.size(), 'a') + s;
}

// Holds the node's answers to the sync round until released (or a minute
// has passed): a round that lasts as long as the benchmark does.
struct SlowNode {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> round_waiting{false};
};

struct Server {
  testsupport::TempDir dir;
  testnode::TestNode node;
  std::shared_ptr<SlowNode> slow;
  server::StopFlag stop = std::make_shared<chainsync::StopSignal>();
  std::thread thread;
  httpclient::RpcClient client;
  std::string middle_cursor;

  ~Server() {
    if (slow) {
      std::lock_guard lock(slow->mu);
      slow->released = true;
      slow->cv.notify_all();
    }
    stop->set();
    if (thread.joinable()) thread.join();
  }
};

// The wallet's scan tip filled with the deposits, to 1,000 addresses of both
// pools; the node answers the listing's block hashes, and with `slow` holds
// every round's first question.
std::unique_ptr<Server> start(bool slow) {
  auto s = std::make_unique<Server>();
  s->node.on("getblockcount", [](const testnode::Json&) -> testnode::CallResult { return testnode::Json(kTip); });
  s->node.on("getblockhash", [](const testnode::Json& p) -> testnode::CallResult {
    return testnode::Json(hash_at(p[0].get<uint32_t>()));
  });
  if (slow) {
    s->slow = std::make_shared<SlowNode>();
    s->node.on("getblockchaininfo", [n = s->slow](const testnode::Json&) -> testnode::CallResult {
      std::unique_lock lock(n->mu);
      n->round_waiting = true;
      n->cv.wait_for(lock, std::chrono::minutes(1), [&] { return n->released; });
      n->round_waiting = false;
      return testnode::NodeError{-1, "slow node"};
    });
  }
  s->node.start();

  records::WalletData d = testsupport::seeded_data(kNet);
  d.rpc.url = s->node.url();
  d.rpc.mode = records::NodeMode::Custom;
  d.rpc.timeout_secs = 300;
  d.transparent.height = kTip;
  records::SaplingState st;
  records::ScanPoint tip;
  tip.height = kTip;
  tip.block_hash = hash_at(kTip);
  auto keys = keys::WalletKeys::from_seed(*testsupport::wallet_from_data(s->dir.path() / "k.wallet", d)->seed(), kNet);
  std::vector<std::string> sapling, orchard;
  for (size_t i = 0; i < kAddresses / 2; ++i) {
    sapling.push_back(util::to_hex(keys->keys.sapling_address_at(i * 4)->second));
    orchard.push_back(util::to_hex(*keys->keys.orchard_address_at(i * 4 + 1)));
  }
  const std::string memo = "f6" + std::string(1022, '0');
  for (size_t i = 0; i < kDeposits; ++i) {
    const uint32_t height = kTip - 50'000 + static_cast<uint32_t>(i * 49'000 / kDeposits);
    std::string txid = util::to_hex(std::array<uint8_t, 8>{uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8),
                                                           uint8_t(i), 1, 2, 3, 4}) +
                       std::string(48, '0');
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
    st.note_blocks[height] = hash_at(height);
  }
  st.tip = std::move(tip);
  d.sapling = std::move(st);
  auto w = testsupport::wallet_from_data(s->dir.path() / "w.wallet", std::move(d));
  if (!w) return nullptr;
  const uint32_t mid = kTip - 25'000;
  s->middle_cursor = "v1:" + std::to_string(mid) + ":" + hash_at(mid);

  server::ServerConfig config;
  config.token = util::secret_text(kToken);
  config.listen = server::SocketAddress{"127.0.0.1", 0, false};
  // Once caught up the wallet would wait this long; its rounds here fail,
  // and a failed round waits at most five seconds.
  config.sync_interval = std::chrono::seconds(3600);
  config.minconf = 10;
  auto listener = server::bind(config);
  if (!listener) return nullptr;
  auto local = listener->local_address();
  if (!local) return nullptr;
  s->client = httpclient::RpcClient(local->port, std::string(kToken));
  s->thread = std::thread([l = std::move(*listener), w = std::move(*w), config, stop = s->stop]() mutable {
    (void)server::serve(std::move(l), std::move(w), config, stop);
  });
  if (slow) {
    // The first round is under way and waiting for the node.
    for (int i = 0; i < 2000 && !s->slow->round_waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!s->slow->round_waiting) return nullptr;
  }
  return s;
}

Server& server_of(bool slow) {
  static std::mutex mu;
  static std::map<bool, std::unique_ptr<Server>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[slow];
  if (!slot) slot = start(slow);
  return *slot;
}

// 0: getinfo, 1: a page of 100 deposits after a cursor in the middle.
httpclient::Json request_of(const Server& s, int64_t which, std::string& method) {
  if (which == 0) {
    method = "getinfo";
    return httpclient::Json::object();
  }
  method = "list_deposits";
  return {{"cursor", s.middle_cursor}, {"limit", 100}, {"minconf", 10}};
}

bool answered(const httpclient::Answer& a, int64_t which) {
  if (a.status != 200 || !a.json.is_object() || !a.json.contains("result")) return false;
  return which == 0 || a.json["result"]["deposits"].size() == 100;
}

// Requests per second with 16 clients at once; a client told "busy" (503,
// all 16 connection threads running) counts it and asks again.
void BM_ConcurrentRequests(benchmark::State& state) {
  Server& s = server_of(false);
  std::string method;
  const auto params = request_of(s, state.range(0), method);
  int64_t ok = 0, busy = 0;
  for (auto _ : state) {
    const httpclient::Answer a = s.client.post(method, params);
    if (a.status == 503) {
      ++busy;
      continue;
    }
    if (!answered(a, state.range(0))) {
      state.SkipWithError("request failed");
      break;
    }
    ++ok;
  }
  state.SetItemsProcessed(ok);
  // Answers of "busy" among all answers.
  state.counters["busy_share"] = benchmark::Counter(
      ok + busy == 0 ? 0.0 : static_cast<double>(busy) / static_cast<double>(ok + busy), benchmark::Counter::kAvgThreads);
  state.SetLabel(method);
}

// One request at a time, on an idle server (range 1 = 0) or beside a sync
// round that waits for a slow node (range 1 = 1).
void BM_OneRequest(benchmark::State& state) {
  const bool beside_round = state.range(1) == 1;
  Server& s = server_of(beside_round);
  std::string method;
  const auto params = request_of(s, state.range(0), method);
  for (auto _ : state) {
    const httpclient::Answer a = s.client.post(method, params);
    if (!answered(a, state.range(0))) {
      state.SkipWithError("request failed");
      break;
    }
  }
  if (beside_round && !s.slow->round_waiting) state.SkipWithError("the round ended during the measurement");
  state.SetLabel(method + (beside_round ? " beside a sync round" : " idle"));
}

BENCHMARK(BM_ConcurrentRequests)->Arg(0)->Arg(1)->Threads(16)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_OneRequest)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace
