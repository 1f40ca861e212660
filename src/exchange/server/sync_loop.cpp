// The background sync thread: rounds back to back while the wallet is
// behind, a pause once it is caught up, a shorter one after a failure. The
// wallet's mutex is held only to copy from the wallet, to write into it and
// to write the status of a round that caught up, never while the node is
// asked.
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "exchange/server/server.hpp"
#include "sync/round.hpp"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest single wait on the stop flag; longer waits are made of these.
constexpr milliseconds kLongestWait = std::chrono::hours(1);

// Waits `d`, or less when the stop flag is set meanwhile. A wait whose end
// lies beyond the monotonic clock's range lasts until the stop.
void wait_or_stop(chainsync::StopSignal& stop, milliseconds d) {
  if (d <= milliseconds::zero()) return;
  const auto start = Clock::now();
  const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - start);
  if (d >= room) {
    while (!stop.wait_for(kLongestWait)) {
    }
    return;
  }
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(d);
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    const auto left = std::min(std::chrono::ceil<milliseconds>(deadline - now), kLongestWait);
    if (stop.wait_for(left)) return;
  }
}

}  // namespace

AppliedRound sync_round(ServerState& state) {
  try {
    util::Result<chainsync::SyncSnapshot> snapshot = [&] {
      std::lock_guard lock(state.wallet_mu);
      return state.wallet.sync_snapshot();
    }();
    if (!snapshot) return {util::fail(std::move(snapshot).error())};
    chainsync::RoundOptions options;
    options.stop = state.stop.get();  // a shutdown does not wait for the node
    chainsync::ScanReport report = chainsync::run_round(std::move(*snapshot), kRoundBudget, options);
    std::lock_guard lock(state.wallet_mu);
    // A round refused for changed node settings, one whose node check
    // failed, or a stale one (started before the wallet followed the chain
    // elsewhere, or read while the node's chain changed) changes nothing;
    // any other may have merged something, even when it fails later. A
    // stale round reports the wallet not caught up, so the next one follows
    // at once.
    const bool may_merge = report.rpc == state.wallet.data().rpc && report.chain;
    util::Result<chainsync::SyncOutcome> applied = state.wallet.apply_sync(std::move(report));
    if (may_merge && !(applied && applied->stale)) ++state.wallet_changes;
    return {std::move(applied), state.wallet.transparent_addresses().size(), state.wallet.scan_generation()};
  } catch (const std::exception& e) {
    // The thread outlives any one round.
    return {util::fail(util::WalletError::internal(std::string("sync round: ") + e.what()))};
  }
}

bool record_round(ServerState& state, const AppliedRound& round, const std::optional<util::WalletError>& stuck) {
  const bool round_caught_up = round.outcome && !stuck && round.outcome->caught_up;
  // A rescan resets the scan and clears caught_up under the wallet's mutex:
  // held here, the scan generation tells whether one came after the round.
  std::unique_lock wallet_lock(state.wallet_mu, std::defer_lock);
  if (round_caught_up) wallet_lock.lock();
  const bool caught_up = round_caught_up && state.wallet.scan_generation() == round.generation;
  std::lock_guard lock(state.status_mu);
  SyncStatus& s = state.status;
  s.rounds += 1;
  s.caught_up = caught_up;
  if (!round.outcome) {
    s.last_error = round.outcome.error().message();
    return caught_up;
  }
  // A round that otherwise succeeded says what the operator must know of
  // it: the node's mempool could not be read (pending payments are not
  // being sent again), a withdrawal given up was mined after all, the
  // block a verdict rested on is gone, or a withdrawal found mined after
  // it was given up is given up again. A failing round's error carries the
  // last three itself; a round that ends the rounds alike says them after
  // the stall's error, since no later round tells them again.
  const auto join = [](std::optional<std::string>& to, const std::string& more) {
    to = to ? *to + "; " + more : more;
  };
  std::optional<std::string> told;
  if (const auto& mined = round.outcome->mined_after_expired) join(told, "a withdrawal or shield was " + *mined);
  if (const auto& withdrawn = round.outcome->verdicts_withdrawn) join(told, *withdrawn);
  if (const auto& again = round.outcome->given_up_again) join(told, *again);
  if (stuck) {
    s.last_error = stuck->message();
    if (told) join(s.last_error, *told);
    return caught_up;
  }
  // A stale round applied nothing: its cause is the last error, and the
  // last good round stays the one before it.
  if (round.outcome->stale) {
    s.last_error = "the round was not applied: " + round.outcome->stale_why + "; the next round reads the chain again";
    return caught_up;
  }
  s.last_ok = util::unix_now();
  std::optional<std::string> notice = round.outcome->mempool_error;
  if (told) join(notice, *told);
  s.last_error = std::move(notice);
  return caught_up;
}

void sync_loop(StateRef state, milliseconds interval) {
  const milliseconds failure_pause = std::min(interval, kMaxFailurePause);
  // Rounds that neither catch up nor move the wallet would follow each other
  // at once for as long as the node answers so: from the fourth alike in a
  // row on, each is reported as a failure and followed after the interval.
  chainsync::StallWatch stall;
  while (!state->stop->is_set()) {
    const AppliedRound round = sync_round(*state);
    std::optional<util::WalletError> stuck;
    if (!round.outcome || round.outcome->caught_up)
      stall = {};
    else
      stuck = stall.observe(*round.outcome, round.addresses);
    const bool caught_up = record_round(*state, round, stuck);
    if (!round.outcome) {
      wait_or_stop(*state->stop, failure_pause);
    } else if (caught_up || stuck) {
      wait_or_stop(*state->stop, interval);
    }
  }
}

}  // namespace server
