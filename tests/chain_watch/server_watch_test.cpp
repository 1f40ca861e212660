// What the exchange hears through the server when the block a final
// withdrawal rests on is taken away deeper than the scan follows: tx_status
// reads "pending" and not final, getinfo lists the withdrawal under
// verdicts_withdrawn and the round's last_error carries the notice and the
// block to rescan from; the server's rescan starts there at the latest; and
// once the withdrawal is mined on the new chain it is final there and the
// listing is empty again.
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

TEST_F(ServerWatch, TheExchangeHearsOfTheWithdrawnVerdictAndTheRescanFindsItMinedAgain) {
  final_w1();
  ASSERT_FALSE(HasFatalFailure());
  // A birthday above block 104: a rescan without a block would start at
  // 106 but for the deeper reorganisation.
  w->data().sapling->birthday = 126;
  ASSERT_TRUE(w->save());
  server.start(std::move(*w));
  w.reset();
  const auto& c = server.client;
  const J synced = servertest::wait_synced(c, kFinalTip);
  EXPECT_EQ(synced["verdicts_withdrawn"], J::array());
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
  const J info = c.call("getinfo");
  EXPECT_EQ(info["verdicts_withdrawn"], J::array({txid})) << c.last.body;
  ASSERT_TRUE(info["sync"]["last_error"].is_string()) << c.last.body;
  const std::string error = info["sync"]["last_error"].get<std::string>();
  const uint32_t l = expect_deep_error(error, kFinalTip, 103);
  EXPECT_THAT(error, HasSubstr(w1_notice()));
  s = tx_status();
  EXPECT_EQ(s["status"], "pending") << c.last.body;
  EXPECT_EQ(s["final"], false) << c.last.body;
  EXPECT_EQ(s["confirmations"], 0) << c.last.body;
  EXPECT_FALSE(s.contains("height") && !s["height"].is_null()) << c.last.body;
  gate.open();

  // Without a block the scan starts below 106: at the block after L, or at
  // w-1's window (built for block 104, it may be mined from 84 on) where
  // that is lower; the birthday stays.
  const J reset = c.call("rescan");
  EXPECT_EQ(reset["start"], std::min<uint32_t>(l + 1, kMinedAt - kDepth)) << c.last.body;
  EXPECT_EQ(reset["birthday"], 126) << c.last.body;
  const J after = servertest::wait_synced(c, 125);
  EXPECT_EQ(after["verdicts_withdrawn"], J::array({txid})) << c.last.body;
  EXPECT_EQ(after["sync"]["last_error"], nullptr) << c.last.body;
  s = tx_status();
  EXPECT_EQ(s["status"], "pending") << c.last.body;
  EXPECT_EQ(s["final"], false) << c.last.body;

  // w-1 is public: mined on the new chain at 126, it is final there at the
  // tip 146, and no verdict is withdrawn any more.
  const testnode::CallResult taken = chain->send_raw(raw);
  ASSERT_TRUE(std::holds_alternative<Json>(taken)) << std::get<testnode::NodeError>(taken).message;
  mine_to(146);
  ASSERT_EQ(block_of(txid), 126u);
  const J settled = servertest::wait_synced(c, 146);
  EXPECT_EQ(settled["verdicts_withdrawn"], J::array()) << c.last.body;
  s = tx_status();
  EXPECT_EQ(s["status"], "mined") << c.last.body;
  EXPECT_EQ(s["height"], 126) << c.last.body;
  EXPECT_EQ(s["final"], true) << c.last.body;
}

}  // namespace
