// The block hashes a round's check asks the node, counted in the node's
// request log. A steady round, whether the node mined nothing or a few
// blocks, asks none beyond the round's own two: the node's tip, confirmed
// at the round's start, and the scan's stored tip, which the scan asks
// before it goes on. A round stopped from outside while it scans (the
// server shutting down) asks the check nothing and keeps nothing of what it
// read, where the same round run to its end compares the blocks below the
// reorganisation it followed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "chain_watch/refused_fixture.hpp"

namespace {

using namespace synctest;
using refusedtest::file_bytes;
using refusedtest::hashes_asked;

constexpr uint32_t kTop = 130;

// ---- A steady round ----

struct SteadyRow {
  uint32_t mined;
};

void PrintTo(const SteadyRow& r, std::ostream* os) { *os << r.mined << " blocks mined"; }

const SteadyRow kSteadyRows[] = {{0}, {1}, {5}};

class SteadyQuestions : public refusedtest::RefusedChain, public ::testing::WithParamInterface<SteadyRow> {};

TEST_P(SteadyQuestions, TheCheckOfASteadyRoundAsksNoHash) {
  synced_at(kTop);
  chain->mine_n(GetParam().mined);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint32_t stored = w->data().sapling->tip->height;
    node.clear_requests();
    ASSERT_TRUE(sync_ok().caught_up);
    std::vector<uint32_t> asked = hashes_asked(node);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<uint32_t>{stored, chain->height()}));
    EXPECT_EQ(w->data().chain.top, chain->height());
  }
}

INSTANTIATE_TEST_SUITE_P(NewBlocks, SteadyQuestions, ::testing::ValuesIn(kSteadyRows),
                         [](const auto& info) { return "Mined" + std::to_string(info.param.mined); });

// ---- A round stopped from outside ----

// Synced at 130, the node's blocks above 120 are replaced by a branch up to
// 131. The round's scan follows it; the server shuts down when the scan
// fetches its first block, or never.
struct StopRow {
  const char* id;
  bool stopped;
};

void PrintTo(const StopRow& r, std::ostream* os) { *os << (r.stopped ? "stopped while it scans" : "run to its end"); }

const StopRow kStopRows[] = {{"StoppedWhileItScans", true}, {"RunToItsEnd", false}};

class StoppedRound : public refusedtest::RefusedChain, public ::testing::WithParamInterface<StopRow> {
 protected:
  // The heights asked "getblockhash" after the first "getblock": the
  // questions of the round once its scan fetched blocks.
  std::vector<uint32_t> hashes_after_the_scan_began() const {
    std::vector<uint32_t> out;
    bool scanning = false;
    for (const auto& e : node.calls()) {
      if (!e.is_object()) continue;
      const std::string method = e.value("method", "");
      if (method == "getblock") scanning = true;
      if (scanning && method == "getblockhash") out.push_back(e["params"][0].get<uint32_t>());
    }
    return out;
  }
};

TEST_P(StoppedRound, ARoundStoppedFromOutsideAsksNoCheckAndKeepsNothing) {
  const bool stopped = GetParam().stopped;
  synced_at(kTop);
  reorganise(120, kTop + 1);
  const auto stop = std::make_shared<chainsync::StopSignal>();
  node.on("getblock", [c = chain, stop, stopped](const Json& params) -> testnode::CallResult {
    if (stopped) stop->set();
    return c->call("getblock", params);
  });
  const records::WalletData before = w->data();
  const std::string bytes = file_bytes(path);
  node.clear_requests();

  auto snap = w->sync_snapshot();
  ASSERT_TRUE(snap) << snap.error().message();
  auto applied = w->apply_sync(chainsync::run_round(std::move(*snap), kLongBudget, RoundOptions{.stop = stop.get()}));
  node.clear_scripts();
  ASSERT_TRUE(applied) << applied.error().message();
  const std::vector<uint32_t> checked = hashes_after_the_scan_began();
  if (stopped) {
    EXPECT_TRUE(applied->stale);
    EXPECT_TRUE(checked.empty()) << testing::PrintToString(checked);
    EXPECT_EQ(w->data(), before);
    EXPECT_EQ(file_bytes(path), bytes);
    return;
  }
  // The check compared the kept blocks below the shared one, within 40 of
  // the top.
  EXPECT_FALSE(applied->stale);
  EXPECT_FALSE(checked.empty());
  EXPECT_GE(refusedtest::lowest(checked), kTop - 40) << testing::PrintToString(checked);
  expect_scan_at_node_tip();
  expect_locator_on_node();
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedRound, ::testing::ValuesIn(kStopRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
