// Whether the wallet's view of the chain is fresh enough to pay from.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support.hpp"

using chainspec::Network;
using records::NodeMode;
using namespace recipient_test;

namespace {

// A fixed clock: base() stamps the node answer with kNow, so c.now - kNow is exactly the answer's
// age in seconds.
constexpr uint64_t kNow = 1'700'000'000;

// The inputs of freshness_problem. The defaults describe a Testnet wallet on a public node with
// both scan heights at 500.
struct Case {
  Network net = Network::Testnet;
  NodeMode mode = NodeMode::Public;
  wallet::ScanView scan{500, 500};
  std::optional<rpc::ChainInfo> info;
  uint64_t now = kNow;
};

// Adds a node answer at block 500, stamped kNow, with 8 peers, so the untouched case is ready.
// Each row then changes only what it tests.
Case base() {
  Case c;
  rpc::ChainInfo info;
  info.blocks = 500;
  info.time = kNow;
  info.peers = 8;
  c.info = info;
  return c;
}

rpc::NodeHealth health(std::optional<bool> synced, std::optional<uint32_t> peers) {
  rpc::NodeHealth h;
  h.synced = synced;
  h.peers = peers;
  return h;
}

}  // namespace

// Only the first problem is reported. Example: at exactly 600 seconds the age passes, so the scan
// at 499 is reported; at 601 the age wins even with the scan at 3. A future timestamp passes, and
// a scan ahead of the node is refused. Regtest rows pass without peers or sync. Own node ignores
// health. An unknown peer count is not treated as zero, and health peers, when present, replace
// the node's count.
TEST(Freshness, FirstProblemDecides) {
  struct Row {
    const char* label;
    std::function<void(Case&)> change;
    std::string want;  // empty: ready
  };
  const Row rows[] = {
      {"ready", [](Case&) {}, ""},
      {"no node answer", [](Case& c) { c.info.reset(); c.scan.shielded_tip.reset(); },
       "the wallet has not reached the node yet"},
      {"601 seconds old", [](Case& c) { c.now = kNow + 601; c.scan.shielded_tip = 3; },
       "no recent answer from the node"},
      {"600 seconds old, next rule decides", [](Case& c) { c.now = kNow + 600; c.scan.shielded_tip = 499; },
       "the wallet has scanned to block 499 of 500"},
      {"600 seconds old", [](Case& c) { c.now = kNow + 600; }, ""},
      {"answer from the future", [](Case& c) { c.now = kNow - 100000; }, ""},
      {"nothing scanned", [](Case& c) { c.scan.shielded_tip.reset(); c.scan.transparent_height = 3; },
       "the wallet has not scanned any blocks yet (node at 500)"},
      {"scan behind", [](Case& c) { c.scan.shielded_tip = 499; }, "the wallet has scanned to block 499 of 500"},
      {"scan ahead after a reorganisation", [](Case& c) { c.scan.shielded_tip = 501; },
       "the wallet has scanned to block 501 of 500"},
      {"transparent behind", [](Case& c) { c.scan.transparent_height = 498; },
       "the transparent balance is from block 498, the node is at 500"},
      {"regtest own node without peers",
       [](Case& c) {
         c.net = Network::Regtest;
         c.mode = NodeMode::OwnNode;
         c.info->peers = 0;
       },
       ""},
      {"regtest public mode not synced", [](Case& c) { c.net = Network::Regtest; c.info->health = health(false, 0); },
       ""},
      {"own node without peers", [](Case& c) { c.mode = NodeMode::OwnNode; c.info->peers = 0; },
       "your node has no peers, so its tip may be old"},
      {"own node, peers unknown", [](Case& c) { c.mode = NodeMode::OwnNode; c.info->peers.reset(); }, ""},
      {"own node ignores health", [](Case& c) { c.mode = NodeMode::OwnNode; c.info->health = health(false, 0); },
       ""},
      {"public node catching up with 8 peers", [](Case& c) { c.info->health = health(false, 8); },
       "the public node is still catching up with the network"},
      {"custom node catching up", [](Case& c) { c.mode = NodeMode::Custom; c.info->health = health(false, 8); },
       "the node is still catching up with the network"},
      {"mainnet custom node catching up",
       [](Case& c) {
         c.net = Network::Mainnet;
         c.mode = NodeMode::Custom;
         c.info->health = health(false, 8);
       },
       "the node is still catching up with the network"},
      {"public node without peers", [](Case& c) { c.info->peers = 0; },
       "the public node has no peers, so its tip may be old"},
      {"custom node without peers", [](Case& c) { c.mode = NodeMode::Custom; c.info->peers = 0; },
       "the node has no peers, so its tip may be old"},
      {"health peers preferred over node peers (3 vs 0)",
       [](Case& c) { c.mode = NodeMode::Custom; c.info->peers = 0; c.info->health = health(true, 3); }, ""},
      {"health peers preferred over node peers (0 vs 5)",
       [](Case& c) { c.info->peers = 5; c.info->health = health(true, 0); },
       "the public node has no peers, so its tip may be old"},
      {"health without peers falls back to the node's",
       [](Case& c) { c.info->peers = 0; c.info->health = health(std::nullopt, std::nullopt); },
       "the public node has no peers, so its tip may be old"},
      {"nothing known about peers",
       [](Case& c) {
         c.mode = NodeMode::Custom;
         c.info->peers.reset();
         c.info->health = health(std::nullopt, std::nullopt);
       },
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Case c = base();
    r.change(c);
    // This is a static call with every input passed in, so no wallet is needed.
    auto got = wallet::Wallet::freshness_problem(c.net, c.mode, c.scan, c.info, c.now);
    if (r.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, util::ErrorKind::NotSynced);
    // Every refusal is NotSynced and starts with "not ready to send: ".
    EXPECT_EQ(got.error().message(), "not ready to send: " + r.want);
  }
}

// check_fresh reads the same inputs from the wallet itself: its scan heights, node mode and last
// node answer.
TEST(Freshness, CheckFreshReadsTheWalletsScanStateAndNodeMode) {
  auto o = seeded(Network::Testnet, 700);
  auto& w = *o->w;
  auto problem = [&] {
    auto s = w.check_fresh();
    return s ? std::string() : s.error().message();
  };
  EXPECT_EQ(problem(), "not ready to send: the wallet has not reached the node yet");

  rpc::ChainInfo info;
  info.blocks = 700;
  // The answer is stamped with the real clock, so the age rule passes and later rules decide.
  info.time = util::unix_now();
  info.peers = 0;
  w.set_chain_info(info);
  w.data().sapling.reset();
  EXPECT_EQ(problem(), "not ready to send: the wallet has not scanned any blocks yet (node at 700)");

  records::SaplingState state;
  state.tip = records::ScanPoint{};
  state.tip->height = 700;
  w.data().sapling = state;
  // Changing data().rpc.mode directly keeps the node answer, which set_node would drop. Only the
  // wording of the peer refusal changes.
  w.data().rpc.mode = NodeMode::OwnNode;
  EXPECT_EQ(problem(), "not ready to send: your node has no peers, so its tip may be old");
  w.data().rpc.mode = NodeMode::Custom;
  EXPECT_EQ(problem(), "not ready to send: the node has no peers, so its tip may be old");
  info.peers = 4;
  w.set_chain_info(info);
  // With 4 peers the peer rule passes, and every other input is at 700, so check_fresh succeeds.
  EXPECT_EQ(problem(), "");
  // The transparent height is one block behind the node, so that rule now fails.
  w.data().transparent.height = 699;
  EXPECT_EQ(problem(), "not ready to send: the transparent balance is from block 699, the node is at 700");
}
