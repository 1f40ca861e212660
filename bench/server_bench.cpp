// The exchange server over loopback, on a wallet with 10,000 deposits: how
// many getinfo and list_deposits requests 16 concurrent clients get answered
// per second, and how long one request takes while a sync round runs beside
// it (a round held long by a node that is slow to answer) against the same
// request on an idle server. The Heavy run does the same for getinfo beside
// listings of a wallet of 100,000 deposits to 100,000 book addresses: a
// listing must not keep the other methods waiting (at most twice the idle
// latency). Leave it out with --benchmark_filter='^[^H]*$'. Each request is one connection, as the server
// serves them; a client's wait for the accept loop (it polls every 25 ms
// when nothing is waiting) is part of what is measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "deposit_wallet.hpp"
#include "exchange/server/server.hpp"
#include "support/http_client.hpp"

namespace {

constexpr size_t kDeposits = 10'000;
constexpr std::string_view kToken = "bench-token-0123456789abcdef";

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
// pools (or the shape asked for); the node answers the listing's block
// hashes, and with `slow` holds every round's first question.
std::unique_ptr<Server> start(bool slow, const benchsupport::DepositWalletShape& shape) {
  auto s = std::make_unique<Server>();
  benchsupport::answer_chain(s->node);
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

  auto d = benchsupport::deposit_wallet_data(s->dir.path(), s->node.url(), shape);
  if (!d) return nullptr;
  d->rpc.timeout_secs = 300;
  auto w = testsupport::wallet_from_data(s->dir.path() / "w.wallet", std::move(*d));
  if (!w) return nullptr;
  s->middle_cursor = benchsupport::middle_cursor();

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

// Null when the server could not be started.
Server* server_of(bool slow, const benchsupport::DepositWalletShape& shape = {kDeposits}) {
  static std::mutex mu;
  static std::map<std::tuple<bool, size_t, size_t, bool>, std::unique_ptr<Server>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[{slow, shape.deposits, shape.addresses, shape.in_book}];
  if (!slot) slot = start(slow, shape);
  return slot.get();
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
  Server* sp = server_of(false);
  if (!sp) return state.SkipWithError("the server could not be started");
  Server& s = *sp;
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
  Server* sp = server_of(beside_round);
  if (!sp) return state.SkipWithError("the server could not be started");
  Server& s = *sp;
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

// getinfo on the server of 100,000 deposits to 100,000 book addresses, idle
// (range 0 = 0) or while another client lists pages of 1,000 deposits back
// to back (range 0 = 1).
void BM_GetinfoBesideListing(benchmark::State& state) {
  Server* sp = server_of(false, benchsupport::DepositWalletShape{100'000, 100'000, true});
  if (!sp) return state.SkipWithError("the server could not be started");
  Server& s = *sp;
  const httpclient::Json page = {{"cursor", s.middle_cursor}, {"limit", 1000}, {"minconf", 10}};
  auto listed = [&] {
    const httpclient::Answer a = s.client.post("list_deposits", page);
    return a.status == 200 && a.json.contains("result") && a.json["result"]["deposits"].size() == 1000;
  };
  // The first listing reads the book and the receivers.
  if (!listed()) return state.SkipWithError("listing failed");
  std::atomic<bool> stop{false};
  std::atomic<int64_t> listings{0}, failures{0};
  std::thread lister;
  if (state.range(0) == 1) {
    lister = std::thread([&] {
      while (!stop) (listed() ? listings : failures)++;
    });
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const httpclient::Answer a = s.client.post("getinfo");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!answered(a, 0)) {
      state.SkipWithError("getinfo failed");
      break;
    }
  }
  stop = true;
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
  }
  if (lister.joinable()) lister.join();
  if (failures > 0) state.SkipWithError("a listing failed");
  state.counters["listings"] = static_cast<double>(listings);
  state.SetLabel(state.range(0) == 1 ? "getinfo beside listings" : "getinfo idle");
}

BENCHMARK(BM_GetinfoBesideListing)
    ->Name("Heavy_GetinfoBesideListing")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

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
