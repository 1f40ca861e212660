// A withdrawal sent to the server right after a reorganisation replaced the
// wallet's tip, while the background sync thread waits out its interval and
// has not seen the change: the chain accepts what the server builds.
#include <gtest/gtest.h>

#include "exchange/withdraw_fixture.hpp"
#include "server_e2e/server_fixture.hpp"

namespace {

using namespace withdrawtest;
using servertest::ServerRunner;
using J = nlohmann::json;

class SendAfterReorg : public WithdrawTest {
 protected:
  void TearDown() override {
    server.halt();
    WithdrawTest::TearDown();
  }

  ServerRunner server;
};

TEST_F(SendAfterReorg, AWithdrawalTheSyncThreadHasNotCaughtUpWithIsBuiltOnTheNodesChain) {
  // A tip whose Sapling tree root is its own.
  CoinbaseSpec tip{.transparent_address = foreign_taddr};
  tip.sapling = {out(foreign_sapling, 5)};
  chain->mine(tip);
  const uint32_t height = chain->height();
  const std::string payee = receiver_sapling(0);

  // One round at the start, then an hour's pause.
  server.start(std::move(*w), 1, std::chrono::seconds(3600));
  w.reset();
  const auto& c = server.client;
  servertest::wait_synced(c, height);

  CoinbaseSpec instead = tip;
  instead.sapling = {out(foreign_sapling, 8)};
  chain->reorg(1, {instead});

  const J sent = c.call("send", {{"request_id", "after-reorg"},
                                 {"payments", J::array({J{{"address", payee}, {"amount", 15'000}}})}});
  ASSERT_TRUE(sent.is_object()) << c.last.body;
  EXPECT_EQ(sent["status"]["status"], "pending") << sent;
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{sent["txid"].get<std::string>()});

  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  ASSERT_EQ(chain->block_transactions(height + 1).size(), 2u);
}

}  // namespace
