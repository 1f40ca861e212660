// The server's `rescan` starts where the wallet asks it to, whatever the
// birthday. The wallet, rescanned from birthday 125 and synced to 130, meets
// a reorganisation that keeps only the blocks up to 96 and whose chain ends
// at 118, below the birthday: the fork text names block 97. The served
// wallet's `rescan` is taken from there, its rounds go on up to the node's
// tip (the fork standing), the sync status no longer repeats the advice the
// rescan answered, and once the node's chain passes 130 the fork clears.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "fork_state/fork_fixture.hpp"
#include "server_e2e/server_fixture.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;
using J = nlohmann::json;

TEST_F(ForkTest, TheServersRescanStartsAtTheBlockTheForkNamesBelowTheBirthday) {
  mine_to(130);
  auto born = w->rescan(125, kLongBudget);
  ASSERT_TRUE(born) << born.error().message();
  ASSERT_TRUE(born->caught_up);
  ASSERT_EQ(w->data().sapling->birthday, 125u);

  reorganise(96, 118);
  ASSERT_FALSE(HasFatalFailure());
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  const std::string advice = fork_text(130, 96, 97);
  ASSERT_THAT(r.error().message(), HasSubstr(advice));

  servertest::ServerRunner server;
  server.start(std::move(*w));
  w.reset();
  const auto& c = server.client;
  // A round of the server meets the fork too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  J info;
  for (;;) {
    info = c.call("getinfo");
    if (info.is_object() && info["sync"]["last_error"].is_string() &&
        info["sync"]["last_error"].get<std::string>().find(advice) != std::string::npos)
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no round met the fork: " << c.last.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const J reset = c.call("rescan");
  ASSERT_TRUE(reset.is_object()) << c.last.body;
  EXPECT_LE(reset["start"], 97) << c.last.body;
  EXPECT_EQ(reset["birthday"], 125) << c.last.body;
  info = c.call("getinfo");
  ASSERT_TRUE(info.is_object()) << c.last.body;
  if (info["sync"]["last_error"].is_string()) {
    EXPECT_THAT(info["sync"]["last_error"].get<std::string>(), ::testing::Not(HasSubstr("rescan from block")))
        << c.last.body;
  }

  info = servertest::wait_recovering(c, 118);
  EXPECT_EQ(info["deep_reorganisation"]["last_shared"], 96) << info;
  mine_to(131);
  info = servertest::wait_synced(c, 131);
  EXPECT_EQ(info["deep_reorganisation"], nullptr) << info;
  EXPECT_EQ(info["sync"]["last_error"], nullptr) << info;
}

}  // namespace
