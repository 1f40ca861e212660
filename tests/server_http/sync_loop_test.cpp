// The background sync thread against the loopback regtest node.
#include <atomic>
#include <functional>
#include <future>

#include "server_http/http_support.hpp"
#include "sync/sync_fixture.hpp"

namespace httptest {
namespace {

using server::SyncStatus;

class SyncLoop : public synctest::SyncTest {
 protected:
  void SetUp() override {
    synctest::SyncTest::SetUp();
    chain->mine_n(3, synctest::CoinbaseSpec{.transparent_address = foreign_taddr});
  }

  server::StateRef make_state() {
    return std::make_shared<server::ServerState>(std::move(*w), util::secret_text(kToken), 1, stop);
  }

  static SyncStatus status(server::ServerState& s) {
    std::lock_guard lock(s.status_mu);
    return s.status;
  }

  // Polls until `pred` holds for the status (at most 2 minutes).
  template <class Pred>
  SyncStatus wait_status(server::ServerState& s, Pred pred) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    SyncStatus st = status(s);
    while (!pred(st) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      st = status(s);
    }
    EXPECT_TRUE(pred(st)) << "rounds " << st.rounds;
    return st;
  }

  static testnode::HttpAnswer dropped(std::chrono::milliseconds delay = 0ms) {
    testnode::HttpAnswer a;
    a.close = true;
    a.delay = delay;
    return a;
  }

  // The sync thread with an interval of an hour, stopped and joined when the
  // test leaves, also on a failed assertion.
  struct Running {
    Running(server::StateRef state, server::StopFlag stop)
        : stop(std::move(stop)), thread(server::sync_loop, std::move(state), std::chrono::hours(1)) {}
    ~Running() {
      stop->set();
      thread.join();
    }
    server::StopFlag stop;
    std::thread thread;
  };

  server::StopFlag stop = std::make_shared<chainsync::StopSignal>();
};

TEST_F(SyncLoop, RecordsFailedRoundsAndTheRecoveryAfterThem) {
  node.set_http_always(dropped(1s));
  const uint64_t started = util::unix_now();
  auto state = make_state();
  std::thread t(server::sync_loop, state, 100ms);
  // The first round still waits for the node.
  EXPECT_EQ(status(*state), SyncStatus{});

  SyncStatus st = wait_status(*state, [](const SyncStatus& s) { return s.rounds >= 3; });
  ASSERT_TRUE(st.last_error);
  EXPECT_FALSE(st.last_error->empty());
  EXPECT_FALSE(st.last_ok);
  EXPECT_FALSE(st.caught_up);

  node.set_http_always(std::nullopt);
  st = wait_status(*state, [](const SyncStatus& s) { return s.last_ok.has_value(); });
  EXPECT_FALSE(st.last_error);
  EXPECT_TRUE(st.caught_up);
  EXPECT_GE(*st.last_ok, started);
  {
    std::lock_guard lock(state->wallet_mu);
    EXPECT_EQ(state->wallet.data().sapling->tip->height, 3u);
  }

  // Failing again: the time of the last success stays.
  node.set_http_always(dropped());
  st = wait_status(*state, [](const SyncStatus& s) { return s.last_error.has_value(); });
  const auto last_ok = st.last_ok;
  const uint64_t rounds = st.rounds;
  st = wait_status(*state, [&](const SyncStatus& s) { return s.rounds >= rounds + 2; });
  EXPECT_EQ(st.last_ok, last_ok);
  EXPECT_TRUE(st.last_error);
  EXPECT_FALSE(st.caught_up);

  stop->set();
  t.join();
}

TEST_F(SyncLoop, RetriesAfterTheFailurePauseAndWaitsBeyondTheClockUntilTheStop) {
  node.set_http_always(dropped());
  auto state = make_state();
  // An interval whose end no clock can hold: the failure pause is still 5 s,
  // and a caught-up wallet waits until the stop.
  auto done = std::async(std::launch::async, server::sync_loop, state, std::chrono::milliseconds::max());
  wait_status(*state, [](const SyncStatus& s) { return s.rounds >= 1; });
  node.set_http_always(std::nullopt);
  SyncStatus st = wait_status(*state, [](const SyncStatus& s) { return s.rounds >= 2; });
  EXPECT_TRUE(st.caught_up);
  EXPECT_FALSE(st.last_error);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status(*state).rounds, 2u);
  stop->set();
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
}

// Rounds that each end where the one before did: the fourth alike is
// reported, naming why, and the next round waits for the interval instead of
// following at once.
TEST_F(SyncLoop, RoundsThatMakeNoProgressAreReportedAndWaitForTheInterval) {
  struct Case {
    const char* name;
    std::function<void()> node_behaviour;
    const char* error;
  };
  auto replaced = std::make_shared<std::atomic<uint64_t>>(0);
  const Case cases[] = {
      // Blocks past the wallet's tip do not link up.
      {"blocks that do not link up", [&] { break_blocks_from(2); },
       "internal error: sync made no progress (scanned Some(1), node 3); try again"},
      // The tip is replaced by another block during every round, so none
      // is applied.
      {"a chain that changes during every round",
       [&] {
         node.on("getaddresstxids", [c = chain, replaced, a = foreign_taddr](const Json& p) -> testnode::CallResult {
           c->reorg(1, {synctest::CoinbaseSpec{.transparent_address = a,
                                               .transparent_value = 600'000'000 - ++*replaced}});
           return c->call("getaddresstxids", p);
         });
       },
       "internal error: the node's chain changed during each of 4 sync rounds in a row, so none of them was applied "
       "(the last: the node's block 3 is no longer the one the scan read); try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.clear_scripts();
    c.node_behaviour();
    path = dir.path() / (std::string(c.name) + ".wallet");
    w.emplace(make_wallet());
    stop = std::make_shared<chainsync::StopSignal>();
    auto state = make_state();
    const Running loop(state, stop);
    // A stale round names its own cause until the fourth alike ends the
    // rounds.
    SyncStatus st = wait_status(
        *state, [](const SyncStatus& s) { return s.last_error && s.last_error->starts_with("internal error: "); });
    ASSERT_TRUE(st.last_error);
    EXPECT_EQ(*st.last_error, c.error);
    EXPECT_FALSE(st.caught_up);
    EXPECT_LE(st.rounds, 5u);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(status(*state).rounds, st.rounds);
  }
}

// A wallet whose first block is above the node's tip: the status names the
// sync as what is not ready, not a payment.
TEST_F(SyncLoop, ANodeBelowTheWalletsFirstBlockShowsInTheStatus) {
  w->data().sapling->birthday = 500;
  w->data().sapling->start = w->data().sapling->lookup_from = 480;
  auto state = make_state();
  const Running loop(state, stop);
  SyncStatus st = wait_status(*state, [](const SyncStatus& s) { return s.last_error.has_value(); });
  ASSERT_TRUE(st.last_error);
  EXPECT_EQ(*st.last_error, "not ready to sync: the node is at block 3, before this wallet's first block 480");
  EXPECT_FALSE(st.caught_up);
}

// A node that cannot say what its mempool holds while a payment is pending:
// the rounds still sync, and the status names what the node failed to say.
TEST_F(SyncLoop, AMempoolTheNodeCannotReadShowsInTheStatus) {
  records::PendingTx p;
  p.txid = std::string(64, 'a');
  p.raw_hex = "00";
  p.expiry_height = 1000;
  w->data().pending = {p};
  node.on("getrawmempool", [](const Json&) -> testnode::CallResult {
    return testnode::NodeError{-32601, "Method not found"};
  });
  auto state = make_state();
  const Running loop(state, stop);
  SyncStatus st = wait_status(*state, [](const SyncStatus& s) { return s.caught_up; });
  ASSERT_TRUE(st.last_error);
  EXPECT_NE(st.last_error->find("mempool"), std::string::npos) << *st.last_error;
  EXPECT_NE(st.last_error->find("Method not found"), std::string::npos) << *st.last_error;
  EXPECT_TRUE(st.last_ok);
}

// A rescan that comes after a round was applied and before its status is
// written: the status does not read caught up again until a round after the
// rescan has caught up, and getinfo's two answers agree all along.
TEST_F(SyncLoop, ARoundAppliedBeforeARescanDoesNotReadCaughtUp) {
  auto state = make_state();
  auto caught_up_round = [&] {
    server::AppliedRound r = server::sync_round(*state);
    for (int i = 0; i < 10 && r.outcome && !r.outcome->caught_up; ++i) r = server::sync_round(*state);
    EXPECT_TRUE(r.outcome && r.outcome->caught_up) << (r.outcome ? "" : r.outcome.error().message());
    return r;
  };
  auto both_caught_up = [&](bool want) {
    const auto info = server::dispatch(*state, "getinfo", server::Json::object());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at("caught_up"), want) << info->dump();
    EXPECT_EQ(info->at("sync").at("caught_up"), want) << info->dump();
  };

  const server::AppliedRound before = caught_up_round();
  const auto rescan = server::dispatch(*state, "rescan", server::Json::object());
  ASSERT_TRUE(rescan);
  EXPECT_FALSE(server::record_round(*state, before, std::nullopt));
  EXPECT_TRUE(status(*state).last_ok) << "the round itself succeeded";
  both_caught_up(false);

  EXPECT_TRUE(server::record_round(*state, caught_up_round(), std::nullopt));
  both_caught_up(true);
}

// A round that succeeded but found something amiss says so in last_error:
// the node's mempool it could not read, a withdrawal mined after it read
// "expired", or both.
TEST_F(SyncLoop, TheStatusNamesWhatASuccessfulRoundFoundAmiss) {
  auto state = make_state();
  const uint64_t generation = [&] {
    std::lock_guard lock(state->wallet_mu);
    return state->wallet.scan_generation();
  }();
  const std::string mempool = "the node's mempool could not be read, so no pending payment was sent again: x";
  const std::string mined = "mined after it read \"expired\", so the exchange may have paid it twice: " +
                            std::string(64, 'a');
  const std::string mined_notice = "a withdrawal or shield was " + mined;
  struct Row {
    std::optional<std::string> mempool_error, mined_after_expired, last_error;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {mempool, std::nullopt, mempool},
      {std::nullopt, mined, mined_notice},
      {mempool, mined, mempool + "; " + mined_notice},
  };
  for (const auto& row : rows) {
    chainsync::SyncOutcome o;
    o.caught_up = true;
    o.mempool_error = row.mempool_error;
    o.mined_after_expired = row.mined_after_expired;
    EXPECT_TRUE(server::record_round(*state, server::AppliedRound{o, 1, generation}, std::nullopt));
    const SyncStatus st = status(*state);
    EXPECT_EQ(st.last_error, row.last_error);
    EXPECT_TRUE(st.caught_up);
    EXPECT_TRUE(st.last_ok);
  }
}

// A stale round applied nothing: the status names why, and the last good
// round stays the one before it.
TEST_F(SyncLoop, AStaleRoundIsNoGoodRoundAndSaysWhy) {
  auto state = make_state();
  chainsync::SyncOutcome ok;
  ok.caught_up = true;
  EXPECT_TRUE(server::record_round(*state, server::AppliedRound{ok, 1, 0}, std::nullopt));
  const auto last_ok = status(*state).last_ok;
  ASSERT_TRUE(last_ok);
  for (const char* why : {"the node's block 7 changed while the round read its chain",
                          "the wallet's scan was reset, or followed the node's chain for a payment, while the round ran"}) {
    std::this_thread::sleep_for(1100ms);  // last_ok is in whole seconds
    chainsync::SyncOutcome stale;
    stale.stale = true;
    stale.stale_why = why;
    EXPECT_FALSE(server::record_round(*state, server::AppliedRound{stale, 1, 0}, std::nullopt));
    const SyncStatus st = status(*state);
    EXPECT_EQ(st.last_error, "the round was not applied: " + std::string(why) + "; the next round reads the chain again");
    EXPECT_EQ(st.last_ok, last_ok);
    EXPECT_FALSE(st.caught_up);
  }
}

// A round that found something amiss about a payment and that the stall
// watch reports as the fourth alike: the status names the stall, then what
// the round found (no later round says it again); a mempool that could not
// be read is left to the rounds after.
TEST_F(SyncLoop, ARoundThatEndsTheRoundsAlikeStillSaysWhatItFoundAmiss) {
  auto state = make_state();
  const std::string mined = "mined after it read \"expired\", so the exchange may have paid it twice: " +
                            std::string(64, 'a');
  const util::WalletError stuck = util::WalletError::internal("sync made no progress (scanned Some(3), node 4); try again");
  chainsync::SyncOutcome o;
  o.mempool_error = "the node's mempool could not be read, so no pending payment was sent again: x";
  o.mined_after_expired = mined;
  EXPECT_FALSE(server::record_round(*state, server::AppliedRound{o, 1, 0}, stuck));
  const SyncStatus st = status(*state);
  EXPECT_EQ(st.last_error, stuck.message() + "; a withdrawal or shield was " + mined);
  EXPECT_FALSE(st.caught_up);
  EXPECT_FALSE(st.last_ok);
}

// A withdrawal given up ("expired") that a block holds after all: the round
// that finds it names it in last_error, and getinfo names it from then on.
TEST_F(SyncLoop, AWithdrawalMinedAfterItReadExpiredIsNamedToTheOperator) {
  records::SendRecord send;
  send.request_id = "wd-1";
  send.txid = coinbase_txid(2);
  send.expiry_height = 3;
  send.window_from = 1;
  send.expired = true;
  w->data().exchange.sends[send.request_id] = send;
  auto state = make_state();
  auto listed = [&] {
    const auto info = server::dispatch(*state, "getinfo", server::Json::object());
    EXPECT_TRUE(info);
    return info ? info->at("mined_after_expired") : server::Json();
  };
  EXPECT_EQ(listed(), server::Json::array());

  server::AppliedRound round = server::sync_round(*state);
  ASSERT_TRUE(round.outcome) << round.outcome.error().message();
  ASSERT_TRUE(round.outcome->mined_after_expired);
  EXPECT_NE(round.outcome->mined_after_expired->find(send.txid), std::string::npos);
  server::record_round(*state, round, std::nullopt);
  EXPECT_EQ(status(*state).last_error, "a withdrawal or shield was " + *round.outcome->mined_after_expired);
  EXPECT_EQ(listed(), server::Json::array({send.txid}));

  // The next round has nothing new to say; getinfo still names it.
  round = server::sync_round(*state);
  ASSERT_TRUE(round.outcome) << round.outcome.error().message();
  server::record_round(*state, round, std::nullopt);
  EXPECT_FALSE(status(*state).last_error);
  EXPECT_EQ(listed(), server::Json::array({send.txid}));
}

TEST_F(SyncLoop, ServeSyncsTheWalletInTheBackgroundAndEndsOnTheStopFlag) {
  auto config = test_config();
  config.sync_interval = std::chrono::seconds::max();
  auto l = server::bind(config);
  ASSERT_TRUE(l);
  auto done = std::async(std::launch::async, [&, l = std::move(*l)]() mutable {
    return server::serve(std::move(l), std::move(*w), config, stop);
  });
  // The background rounds save the wallet as they go.
  std::optional<uint32_t> tip;
  for (int i = 0; i < 600 && tip != 3u; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto d = testsupport::read_wallet_data(path);
    if (d && d->sapling && d->sapling->tip) tip = d->sapling->tip->height;
  }
  EXPECT_EQ(tip, 3u);
  stop->set();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace httptest
