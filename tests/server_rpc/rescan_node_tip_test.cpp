// The server's rescan on a wallet synced against the loopback test chain. It
// asks the node for its tip without holding the wallet, then resets the
// scan from the stored birthday. A scan that would start above the node's
// next block (a node far behind) or a node out of reach is refused with
// nothing changed: the file, the status, the balance and the deposit rows
// the listings share. A birthday above the node's next block alone refuses
// nothing: the scan starts the reorganisation window below it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "exchange/server/methods.hpp"
#include "server_e2e/server_fixture.hpp"
#include "server_rpc/server_support.hpp"
#include "support/node_tip.hpp"
#include "support/vectors.hpp"

namespace {

using namespace rpctest;
using synctest::CoinbaseSpec;
using namespace std::chrono_literals;

// Block 30 pays the wallet a Sapling and an Orchard note; the node is at
// block 40 and the wallet, rescanned from its birthday 38, has scanned to it
// from block 18.
constexpr uint32_t kDepositBlock = 30;
constexpr uint32_t kNodeTip = 40;
constexpr uint32_t kBirthday = 38;

class ServerRescanTip : public ServedChainTest<synctest::SyncTest> {
 protected:
  void SetUp() override {
    ServedChainTest<synctest::SyncTest>::SetUp();
    mine_deposit_chain(kDepositBlock, kNodeTip);
    auto r = w->rescan(kBirthday, synctest::kLongBudget);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->caught_up);
    ASSERT_EQ(w->data().sapling->start, kBirthday - 20);
    deposits = deposit_ids();
    ASSERT_EQ(deposits.size(), 2u);
  }

  // The ids of the rows pending_deposits lists.
  std::set<std::string> deposit_ids() {
    std::set<std::string> ids;
    if (!state_) {
      // Before the server holds the wallet.
      for (const auto& r : exchange::deposit_rows(*w)) ids.insert(r.id);
      return ids;
    }
    const Json rows = result_of(call(serve(), "pending_deposits", R"({"minconf":1000})"));
    for (const auto& r : rows.at("deposits")) ids.insert(r.at("id").get<std::string>());
    return ids;
  }

  // What a refused rescan leaves as it was: the file's bytes, the answers
  // of the status, balance and both listings (list_deposits, which asks the
  // node, while it answers), the deposit rows the listings share (the very
  // object) and the count of the server's changes to the wallet.
  struct Seen {
    std::string bytes;
    Json info, balance, pending, listed;
    std::shared_ptr<const exchange::DepositView> view;
    uint64_t changes = 0;
  };
  Seen seen(bool node_answers = true) {
    Seen s;
    s.bytes = testsupport::read_file(path);
    s.info = call(serve(), "getinfo");
    s.balance = call(serve(), "balance");
    s.pending = call(serve(), "pending_deposits", R"({"minconf":1000})");
    if (node_answers) s.listed = call(serve(), "list_deposits", R"({"minconf":1})");
    std::lock_guard lock(serve().wallet_mu);
    s.view = server::current_deposit_view(serve());
    s.changes = serve().wallet_changes;
    return s;
  }
  void expect_same(const Seen& before, bool node_answers = true) {
    const Seen after = seen(node_answers);
    EXPECT_TRUE(after.bytes == before.bytes) << "the file changed";
    EXPECT_EQ(after.info, before.info);
    EXPECT_EQ(after.balance, before.balance);
    EXPECT_EQ(after.pending, before.pending);
    EXPECT_EQ(after.listed, before.listed);
    EXPECT_EQ(after.view.get(), before.view.get()) << "the rows were built again";
    EXPECT_EQ(after.changes, before.changes);
  }

  std::set<std::string> deposits;
};

// The error object of a reply that must have failed; an empty one (with
// empty data) when it did not.
Json error_in(const Json& reply) {
  EXPECT_TRUE(reply.contains("error")) << "taken: " << reply;
  const Json e = reply.value("error", Json::object());
  return e.contains("data") ? e : Json{{"data", Json::object()}};
}

// The node's chain becomes shorter than the wallet's birthday: the rescan
// is taken, its scan starting 20 below the birthday. A node that reports a
// tip below the block before that start refuses it, until its tip is that
// block.
TEST_F(ServerRescanTip, ARescanIsRefusedOnlyWhileItsStartLiesAboveTheNodesNextBlock) {
  struct Row {
    const char* name;
    uint32_t node;        // the node's height at the rescan
    bool lagging;         // the node reports that height below its chain's
    std::string refusal;  // empty: taken
  };
  const uint32_t start = kBirthday - 20;
  const Row rows[] = {
      {"the chain shorter than the birthday", 35, false, ""},
      {"a node two below the start", start - 2, true, testsupport::start_above_next(start, start - 2)},
      {"its next block the start", start - 1, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.lagging) {
      testsupport::lag_at(node, chain, row.node);
    } else {
      node.clear_scripts();
      node_at(row.node);
    }
    ASSERT_FALSE(HasFatalFailure());
    if (!row.refusal.empty()) {
      const Seen before = seen(false);
      const Json e = error_in(call(serve(), "rescan"));
      EXPECT_EQ(e.at("data").value("kind", ""), "Refused") << e;
      EXPECT_EQ(e.value("message", ""), row.refusal) << e;
      expect_same(before, false);
      continue;
    }
    const Json r = result_of(call(serve(), "rescan"));
    EXPECT_EQ(r.at("birthday"), kBirthday) << r;
    EXPECT_EQ(r.at("start"), kBirthday - 20) << r;
    EXPECT_EQ(result_of(call(serve(), "getinfo")).at("caught_up"), false);
    auto stored = testsupport::read_wallet_data(path);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->sapling->tip);
    EXPECT_EQ(stored->sapling->birthday, kBirthday);
    EXPECT_EQ(stored->sapling->start, kBirthday - 20);
    // The next round scans the node's chain from block 18 and, where the
    // chain holds block 30, finds its deposits again.
    sync_served();
    EXPECT_EQ(result_of(call(serve(), "getinfo")).at("scanned_height"), row.node);
    if (row.node >= kDepositBlock) EXPECT_EQ(deposit_ids(), deposits);
  }
}

TEST_F(ServerRescanTip, ANodeOutOfReachRefusesTheRescanWithNothingChanged) {
  serve();
  node.stop();
  const Seen before = seen(false);
  const Json e = error_in(call(serve(), "rescan"));
  EXPECT_EQ(e.at("data").value("kind", ""), "NodeUnreachable") << e;
  expect_same(before, false);
  EXPECT_EQ(deposit_ids(), deposits);
}

// While the node holds its answer, the other methods answer.
TEST_F(ServerRescanTip, TheNodeIsAskedWithoutHoldingTheWallet) {
  servertest::Gate gate;
  node.on("getblockchaininfo", [this, &gate](const testnode::Json& params) -> testnode::CallResult {
    gate.pass();
    return chain->call("getblockchaininfo", params);
  });
  serve();
  auto rescan = std::async(std::launch::async, [&] { return call(serve(), "rescan"); });
  const bool asked = gate.wait_entered();
  auto info = std::async(std::launch::async, [&] { return call(serve(), "getinfo"); });
  const bool answered = info.wait_for(60s) == std::future_status::ready;
  gate.open();
  ASSERT_TRUE(asked) << "the rescan never asked the node";
  EXPECT_TRUE(answered) << "getinfo waited for the node's answer to the rescan";
  EXPECT_EQ(result_of(info.get()).at("birthday"), kBirthday);
  const Json r = result_of(rescan.get());
  EXPECT_EQ(r.at("start"), kBirthday - 20) << r;
  EXPECT_EQ(gate.entered(), 1u);
}

}  // namespace
