// w-1 is mined at 110 and not yet final at 124 when a deeper
// reorganisation (sharing the blocks up to 103) takes its block away. While
// the fork stands the wallet answers nothing about it, through the server
// too (tx_status is refused, getinfo shows the fork and the block to rescan
// from: 90, where w-1's window begins); it never reads "mined at 110".
// After the rescan it reads "pending".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fork_state/fork_fixture.hpp"
#include "server_e2e/server_fixture.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;

TEST_F(ForkTest, APaymentMinedAtAReplacedBlockIsNotAnsweredWhileTheForkStands) {
  mine_to(109);
  ASSERT_TRUE(sync_ok().caught_up);
  const Made w1 = pay("w-1");
  chain->mine(plain());
  ASSERT_EQ(block_of(w1.txid), 110u);
  mine_to(124);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(answer(w1), "mined at 110");

  reorganise(103, 125);
  ASSERT_FALSE(HasFatalFailure());
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(fork_text(124, 103, 90)));
  EXPECT_EQ(answer(w1), "refused");
  EXPECT_THAT(refusal_text(), HasSubstr("NotSynced: " + fork_text(124, 103, 90)));

  servertest::ServerRunner server;
  server.start(std::move(*w));
  w.reset();
  const auto& c = server.client;
  const httpclient::Answer refused = c.post("tx_status", {{"txid", w1.txid}});
  ASSERT_TRUE(refused.json.is_object()) << refused.body;
  const httpclient::Json error = refused.json.value("error", httpclient::Json::object());
  EXPECT_EQ(error.value("data", httpclient::Json::object()).value("kind", ""), "NotSynced") << refused.body;
  EXPECT_THAT(error.value("message", ""), HasSubstr("rescan from block 90")) << refused.body;
  const httpclient::Json info = c.call("getinfo");
  ASSERT_TRUE(info.is_object()) << c.last.body;
  EXPECT_EQ(info["deep_reorganisation"],
            (httpclient::Json{{"last_shared", 103}, {"top", 124}, {"rescan_from", 90}}))
      << c.last.body;

  const httpclient::Json reset = c.call("rescan");
  ASSERT_TRUE(reset.is_object()) << c.last.body;
  EXPECT_LE(reset["start"], 90) << c.last.body;
  servertest::wait_synced(c, 125);
  const httpclient::Json status = c.call("tx_status", {{"txid", w1.txid}});
  ASSERT_TRUE(status.is_object()) << c.last.body;
  EXPECT_EQ(status["status"], "pending") << c.last.body;
  EXPECT_TRUE(c.call("getinfo")["deep_reorganisation"].is_null()) << c.last.body;
}

}  // namespace
