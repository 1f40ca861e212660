// What the served wallet answers while a reorganisation deeper than it
// follows stands, on the validating regtest chain: every method about money
// is refused with NotSynced and the text that names the rescan, getinfo
// shows the reorganisation, and the methods that touch no money answer.
// Once the recovery rescan has passed the replaced chain's top on the
// node's chain, everything answers again, and a listing cursor on a
// replaced block rewinds to the last shared block, below the ordinary
// rewind, so that a deposit the new chain holds just above it is listed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "exchange/withdraw_fixture.hpp"
#include "server_e2e/server_fixture.hpp"

namespace {

using namespace withdrawtest;
using servertest::ServerRunner;
using J = nlohmann::json;

// The chain: the payments are mined at 104 and final long before the
// wallet's top 150; the node then replaces the blocks above 125 by a
// branch up to 148 (25 blocks deep, 5 more than the wallet follows).
constexpr uint32_t kPaidAt = 104, kShared = 125, kTop = 150, kBranchTip = 148;
constexpr uint32_t kOldDeposit = 130, kNewDeposit = 128;

constexpr std::string_view kForkHead =
    "chain reorganized deeper than 20 blocks below height 150; the node's chain keeps the wallet's blocks up to "
    "block 125";

// The fork text while the scan cannot settle the reorganisation.
std::string rescan_text() {
  return std::string(kForkHead) +
         ": rescan from block 126 (a rescan without a block starts there or lower by itself; one given a block "
         "moves the birthday to it, and notes below that block drop out of view)";
}

// The fork text while the recovery scan from `start` is on the node's
// chain at its tip, below the replaced chain's top.
std::string scanning_text(uint32_t start) {
  return std::string(kForkHead) + ": the scan from block " + std::to_string(start) +
         " is at block 148, and the wallet answers again once it has passed block 150; the node is at block 148: "
         "wait for its chain to pass block 150, or use a node whose chain has";
}

// The second field of a cursor: its block.
uint32_t cursor_height(const J& cursor) {
  const std::string text = cursor.get<std::string>();
  return static_cast<uint32_t>(std::stoul(text.substr(3, text.find(':', 3) - 3)));
}

class DeepForkAnswers : public WithdrawTest {
 protected:
  void TearDown() override {
    server.halt();
    WithdrawTest::TearDown();
  }

  CoinbaseSpec deposit(uint64_t value) const {
    CoinbaseSpec b = plain();
    b.sapling = {out(sapling_addr, value)};
    return b;
  }

  struct Call {
    std::string method;
    J params;
    bool new_payment = false;  // builds a transaction once answered
  };

  // Every method about money, replays of the request ids made included.
  std::vector<Call> money_calls() const {
    const J pay = J::array({J{{"address", payee}, {"amount", 15'000}}});
    return {
        {"balance", J::object()},
        {"tx_status", {{"txid", wd_txid}}},
        {"confirmations", {{"txid", sh_txid}}},
        {"list_deposits", {{"cursor", old_cursor}, {"minconf", 1}}},
        {"list_deposits", J::object()},
        {"pending_deposits", {{"minconf", 30}}},
        {"received_by_address", {{"address", own}}},
        {"send", {{"request_id", "wd-1"}, {"payments", pay}}},
        {"send", {{"request_id", "wd-2"}, {"payments", pay}}, true},
        {"shield", {{"request_id", "sh-1"}}},
        {"shield", {{"request_id", "sh-2"}}, true},
    };
  }

  // Each money call is refused with NotSynced and `text`; nothing reaches
  // the node. The calls that answer deposits name the listing, the others
  // a payment.
  void expect_money_refused(const std::string& text) {
    const auto& c = server.client;
    for (const auto& call : money_calls()) {
      SCOPED_TRACE(call.method + " " + call.params.dump());
      EXPECT_TRUE(c.call(call.method, call.params).is_null());
      ASSERT_TRUE(servertest::well_formed(c.last));
      const J& error = c.last.json["error"];
      EXPECT_EQ(error["code"], -32000) << c.last.body;
      EXPECT_EQ(error["data"]["kind"], "NotSynced") << c.last.body;
      const bool deposits = call.method == "list_deposits" || call.method == "pending_deposits" ||
                            call.method == "received_by_address";
      EXPECT_EQ(error["message"], (deposits ? "not ready to list deposits: " : "not ready to send: ") + text)
          << c.last.body;
    }
    EXPECT_TRUE(chain->mempool().empty());
  }

  // The methods that touch no money answer.
  void expect_others_answer() {
    const auto& c = server.client;
    const std::vector<Call> calls = {
        {"getinfo", J::object()},
        {"sync_status", J::object()},
        {"validate_address", {{"address", payee}}},
        {"new_deposit_address", {{"kind", "sapling"}, {"label", "during"}}},
        {"list_deposit_addresses", J::object()},
        {"final_confirmations", J::object()},
    };
    for (const auto& call : calls) EXPECT_FALSE(c.call(call.method, call.params).is_null()) << c.last.body;
  }

  // The first getinfo that shows `fork` and a round's error.
  J wait_for_fork(const J& fork) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (;;) {
      const J info = server.client.call("getinfo");
      if (info.is_object() && info["deep_reorganisation"] == fork && info["sync"]["last_error"].is_string())
        return info;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no round met the reorganisation " << fork.dump() << ": " << server.client.last.body;
        return info;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ServerRunner server;
  std::string payee, own, wd_txid, sh_txid;
  J old_cursor;
};

TEST_F(DeepForkAnswers, MoneyIsRefusedWhileTheForkStandsAndAnswersAgainOnceTheRescanPassedItsTop) {
  payee = address::encode_sapling(kNet, foreign_sapling);
  own = address::encode_sapling(kNet, sapling_addr);
  server.start(std::move(*w));
  w.reset();
  const auto& c = server.client;
  servertest::wait_synced(c, 103);

  // A withdrawal and a shield, mined at 104; a deposit at 130 on the chain
  // the node replaces later. The exchange has listed up to the top.
  const J wd = c.call("send", {{"request_id", "wd-1"},
                               {"payments", J::array({J{{"address", payee}, {"amount", 15'000}}})}});
  ASSERT_TRUE(wd.is_object()) << c.last.body;
  const J sh = c.call("shield", {{"request_id", "sh-1"}});
  ASSERT_TRUE(sh.is_object()) << c.last.body;
  wd_txid = wd["txid"].get<std::string>();
  sh_txid = sh["txid"].get<std::string>();
  while (chain->height() < kTop) chain->mine(chain->height() + 1 == kOldDeposit ? deposit(50'000) : plain());
  ASSERT_EQ(chain->block_transactions(kPaidAt).size(), 3u);
  EXPECT_EQ(servertest::wait_synced(c, kTop)["deep_reorganisation"], nullptr);
  const servertest::Listing listed = servertest::list_all(c, std::nullopt, 1000);
  ASSERT_TRUE(listed.next_cursor);
  old_cursor = *listed.next_cursor;
  ASSERT_EQ(cursor_height(old_cursor), kTop);
  ASSERT_EQ(listed.rows.back()["height"], kOldDeposit);
  ASSERT_EQ(c.call("tx_status", {{"txid", wd_txid}})["final"], true) << c.last.body;

  // The node replaces the blocks above 125; its branch holds a deposit at
  // 128 and none at 130, and ends below the wallet's top.
  std::vector<CoinbaseSpec> branch;
  for (uint32_t h = kShared + 1; h <= kBranchTip; ++h) branch.push_back(h == kNewDeposit ? deposit(40'000) : plain());
  chain->reorg(kTop - kShared, branch);
  const J fork = {{"last_shared", kShared}, {"rescan_from", kShared + 1}, {"top", kTop}};
  J info = wait_for_fork(fork);
  EXPECT_EQ(info["caught_up"], false) << info;
  EXPECT_EQ(info["scanned_height"], kTop) << info;
  EXPECT_EQ(info["sync"]["last_error"], "internal error: " + rescan_text()) << info;
  {
    SCOPED_TRACE("the scan refused");
    expect_money_refused(rescan_text());
    expect_others_answer();
  }

  // The rescan without a block starts at block 126 or lower. Its scan
  // reaches the node's tip, below the top: the fork stands, but the round
  // no longer fails.
  const J reset = c.call("rescan");
  ASSERT_TRUE(reset.is_object()) << c.last.body;
  const uint32_t start = reset["start"].get<uint32_t>();
  EXPECT_LE(start, kShared + 1);
  info = servertest::wait_recovering(c, kBranchTip);
  EXPECT_EQ(info["deep_reorganisation"], fork) << info;
  EXPECT_EQ(info["sync"]["last_error"], nullptr) << info;
  {
    SCOPED_TRACE("the recovery scan below the top");
    expect_money_refused(scanning_text(start));
    expect_others_answer();
  }

  // The node's chain passes the top: the fork clears, and every money
  // method answers again. The payments mined below the shared block kept
  // their verdicts.
  chain->mine_n(kTop + 1 - kBranchTip, plain());
  info = servertest::wait_synced(c, kTop + 1);
  EXPECT_EQ(info["deep_reorganisation"], nullptr) << info;
  EXPECT_EQ(info["verdicts_withdrawn"], J::array()) << info;
  for (const auto& call : money_calls()) {
    if (call.new_payment) continue;
    EXPECT_FALSE(c.call(call.method, call.params).is_null()) << call.method << ": " << c.last.body;
  }
  const J now_wd = c.call("tx_status", {{"txid", wd_txid}});
  EXPECT_EQ(now_wd["status"], "mined") << c.last.body;
  EXPECT_EQ(now_wd["height"], kPaidAt) << c.last.body;
  EXPECT_EQ(now_wd["final"], true) << c.last.body;

  // The cursor at the replaced top rewinds to the shared block 125, below
  // the ordinary rewind (20 below the cursor: 130), and the listing from
  // there finds the deposit the new chain holds at 128.
  const J page = c.call("list_deposits", {{"cursor", old_cursor}, {"minconf", 1}});
  ASSERT_TRUE(page.contains("reorg")) << c.last.body;
  EXPECT_EQ(page["reorg"]["cursor_height"], kTop) << page;
  EXPECT_EQ(cursor_height(page["reorg"]["rewind_cursor"]), kShared) << page;
  const servertest::Listing again =
      servertest::list_all(c, page["reorg"]["rewind_cursor"].get<std::string>(), 1000);
  ASSERT_EQ(again.rows.size(), 1u) << c.last.body;
  EXPECT_EQ(again.rows[0]["height"], kNewDeposit);
  EXPECT_EQ(again.rows[0]["value"], 40'000);
}

}  // namespace
