// What the exchange hears through the server when the block a final
// withdrawal rests on is taken away deeper than the scan follows. While the
// deeper reorganisation stands, getinfo and sync_status show it (the last
// block both chains share, the old top, the block to rescan from) and the
// round's last_error names the block to rescan from; every answer about
// money (tx_status, balance, the deposit listings, received_by_address)
// and every payment is refused with NotSynced and that text, and the
// verdict stands. The server's rescan starts at that block at the latest;
// its scan passes block 104 without w-1: tx_status reads "pending" and
// getinfo lists w-1 under verdicts_withdrawn, for good; once w-1 is mined
// on the new chain it is final there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain_watch/watch_fixture.hpp"
#include "server_e2e/server_fixture.hpp"

namespace {

using namespace watchtest;
using servertest::ServerRunner;
using ::testing::HasSubstr;
using J = nlohmann::json;

class ServerWatch : public VerdictWatch {
 protected:
  void TearDown() override {
    gate.open();
    server.halt();
    VerdictWatch::TearDown();
  }

  J tx_status() const { return server.client.call("tx_status", {{"txid", txid}}); }

  RoundGate gate;
  ServerRunner server;
};

TEST_F(ServerWatch, NothingAboutMoneyIsAnsweredUntilTheRescanAndTheVerdictIsUnsettledByIt) {
  final_w1();
  ASSERT_FALSE(HasFatalFailure());
  const uint32_t birthday = w->data().sapling->birthday;
  server.start(std::move(*w));
  w.reset();
  const auto& c = server.client;
  const J synced = servertest::wait_synced(c, kFinalTip);
  EXPECT_EQ(synced["verdicts_withdrawn"], J::array());
  EXPECT_EQ(synced["deep_reorganisation"], nullptr) << c.last.body;
  J s = tx_status();
  EXPECT_EQ(s["status"], "mined") << c.last.body;
  EXPECT_EQ(s["final"], true) << c.last.body;

  // The next round reads a chain that replaced blocks 104 to 124 (the
  // branch up to 125 never mines w-1); the round after it waits.
  gate.arm(node, chain, [this] {
    std::vector<CoinbaseSpec> branch(22, plain(false));
    chain->reorg(21, branch);
    (void)chain->drop_from_mempool(txid);
  });
  ASSERT_TRUE(gate.wait_held());
  ASSERT_EQ(block_of(txid), 0u);
  for (const char* method : {"getinfo", "sync_status"}) {
    SCOPED_TRACE(method);
    const J info = c.call(method);
    ASSERT_TRUE(info.is_object()) << c.last.body;
    EXPECT_EQ(info["verdicts_withdrawn"], J::array()) << c.last.body;
    EXPECT_EQ(info["deep_reorganisation"], (J{{"last_shared", 103}, {"rescan_from", 104}, {"top", kFinalTip}}))
        << c.last.body;
    ASSERT_TRUE(info["sync"]["last_error"].is_string()) << c.last.body;
    const std::string error = info["sync"]["last_error"].get<std::string>();
    expect_deep_error(error, kFinalTip, 103);
    EXPECT_THAT(error, ::testing::Not(HasSubstr(std::string(kUnsettledNotice))));
  }

  // Every answer about money, and every payment, is refused.
  const std::pair<const char*, J> refused[] = {
      {"tx_status", {{"txid", txid}}},
      {"balance", J::object()},
      {"list_deposits", J::object()},
      {"pending_deposits", J::object()},
      {"received_by_address", {{"index", 0}}},
      {"send", {{"request_id", "w-2"}, {"payments", J::array({J{{"address", receiver_sapling(0)}, {"amount", 5'000}}})}}},
      {"shield", {{"request_id", "s-1"}}},
  };
  const size_t sent_before = sent_raw().size();
  for (const auto& [method, params] : refused) {
    SCOPED_TRACE(method);
    EXPECT_EQ(c.call(method, params), nullptr) << c.last.body;
    const J& error = c.last.json["error"];
    EXPECT_EQ(error["data"]["kind"], "NotSynced") << c.last.body;
    EXPECT_THAT(error["message"].get<std::string>(), HasSubstr(deep_error(kFinalTip, 103))) << c.last.body;
  }
  EXPECT_EQ(sent_raw().size(), sent_before);
  gate.open();

  // Without a block the scan starts at the block after L at the latest;
  // the birthday stays. It passes the old top 124: the fork is over.
  const J reset = c.call("rescan");
  ASSERT_TRUE(reset.is_object()) << c.last.body;
  EXPECT_LE(reset["start"].get<uint32_t>(), 104u) << c.last.body;
  EXPECT_EQ(reset["birthday"], birthday) << c.last.body;
  const J after = servertest::wait_synced(c, 125);
  EXPECT_EQ(after["verdicts_withdrawn"], J::array({txid})) << c.last.body;
  EXPECT_EQ(after["deep_reorganisation"], nullptr) << c.last.body;
  // The round that unsettled w-1 told of it; a later one tells nothing.
  if (after["sync"]["last_error"].is_string()) {
    EXPECT_EQ(after["sync"]["last_error"], w1_notice()) << c.last.body;
  }
  s = tx_status();
  EXPECT_EQ(s["status"], "pending") << c.last.body;
  EXPECT_EQ(s["final"], false) << c.last.body;
  EXPECT_EQ(s["confirmations"], 0) << c.last.body;
  EXPECT_FALSE(s.contains("height") && !s["height"].is_null()) << c.last.body;
  EXPECT_TRUE(c.call("balance").is_object()) << c.last.body;

  // w-1 is public: mined on the new chain at 126, it is final there at the
  // tip 146; getinfo still lists it, for the operator.
  const testnode::CallResult taken = chain->send_raw(raw);
  ASSERT_TRUE(std::holds_alternative<Json>(taken)) << std::get<testnode::NodeError>(taken).message;
  mine_to(146);
  ASSERT_EQ(block_of(txid), 126u);
  const J settled = servertest::wait_synced(c, 146);
  EXPECT_EQ(settled["verdicts_withdrawn"], J::array({txid})) << c.last.body;
  s = tx_status();
  EXPECT_EQ(s["status"], "mined") << c.last.body;
  EXPECT_EQ(s["height"], 126) << c.last.body;
  EXPECT_EQ(s["final"], true) << c.last.body;
}

}  // namespace
