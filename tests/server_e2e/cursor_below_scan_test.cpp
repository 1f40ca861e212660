// The exchange's stored cursor after the operator rescanned from a block
// above it, through the server over its socket. The exchange booked the
// deposit D0 of block 105 at one confirmation and stored the cursor at 105;
// D1 is mined at block 113 and not yet listed. With the server stopped the
// operator rescans the wallet file given block 140: the scan starts at 120
// and holds nothing below it, D1 included. A page from the stored cursor
// would come back empty with a cursor at the tip, and the exchange would
// never see D1. The listing is refused instead, naming the rescan that
// reaches the cursor; after that rescan the same cursor lists D1 once.
#include <gtest/gtest.h>

#include "server_e2e/server_fixture.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using namespace synctest;
using servertest::ServerRunner;
using J = nlohmann::json;

constexpr uint64_t kD0 = 41'000, kD1 = 42'000;

class CursorBelowScan : public SyncTest {
 protected:
  void TearDown() override {
    server.halt();
    SyncTest::TearDown();
  }

  // The wallet now belongs to the server, which syncs it to the tip.
  void serve() {
    server.start(std::move(*w));
    w.reset();
    servertest::wait_synced(server.client, chain->height());
  }

  // The server stopped and the wallet file opened again, as the command
  // line opens it.
  void stop_server() {
    server.halt();
    testsupport::reopen_wallet(w, path);
  }

  CoinbaseSpec paying(uint64_t value) const {
    CoinbaseSpec b = plain();
    b.sapling = {out(sapling_addr, value)};
    return b;
  }

  // Blocks up to 105, which pays D0.
  void mine_d0() {
    chain->mine_n(104, plain());
    chain->mine(paying(kD0));
  }

  // Blocks from 106 up to 150: D1 at 113.
  void mine_d1() {
    ASSERT_EQ(chain->height(), 105u);
    chain->mine_n(7, plain());
    chain->mine(paying(kD1));
    chain->mine_n(150 - 113, plain());
  }

  // The rescan given `given` on the wallet file, which starts the scan at
  // `start` and syncs to the tip.
  void rescan(uint32_t given, uint32_t start) {
    auto r = w->rescan(given, kLongBudget);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->caught_up);
    EXPECT_EQ(wallet::scan_start(w->data()), start);
  }

  // The deposit id of the Sapling output of block `height`'s coinbase.
  std::string id_at(uint32_t height) const { return coinbase_txid(height) + ":sapling:0"; }

  std::string cursor_at(uint32_t height) const {
    return "v1:" + std::to_string(height) + ":" + chain->block_hash(height);
  }

  ServerRunner server;
};

TEST_F(CursorBelowScan, AStoredCursorBelowARescansStartIsRefusedUntilARescanReachesIt) {
  mine_d0();
  serve();
  const auto& c = server.client;
  const servertest::Listing booked = servertest::list_all(c, std::nullopt, 100);
  ASSERT_EQ(servertest::ids_of(booked.rows), std::vector<std::string>{id_at(105)});
  const std::string stored = cursor_at(105);
  ASSERT_EQ(booked.next_cursor, stored);

  stop_server();
  ASSERT_FALSE(HasFatalFailure());
  mine_d1();
  ASSERT_FALSE(HasFatalFailure());
  rescan(140, 120);
  ASSERT_FALSE(HasFatalFailure());
  serve();
  EXPECT_EQ(c.call("getinfo")["scan_start"], 120) << c.last.body;

  const std::string text =
      "not ready to list deposits: the cursor is at block 105, and deposits after it may lie below block 120 where "
      "the scan starts: with the server stopped, run the command line's rescan --birthday 106 or lower, then list "
      "from this cursor again";
  const J params = {{"cursor", stored}, {"minconf", 1}};
  EXPECT_TRUE(c.call("list_deposits", params).is_null()) << c.last.body;
  ASSERT_TRUE(servertest::well_formed(c.last));
  EXPECT_EQ(c.last.json["error"], (J{{"code", -32000}, {"data", {{"kind", "NotSynced"}, {"message", text}}},
                                     {"message", text}}));

  // The rescan the refusal names: the same cursor lists D1 once, and D0
  // not again.
  stop_server();
  ASSERT_FALSE(HasFatalFailure());
  rescan(106, 86);
  ASSERT_FALSE(HasFatalFailure());
  serve();
  const servertest::Listing after = servertest::list_all(c, stored, 100);
  EXPECT_TRUE(after.reorg.is_null()) << after.reorg;
  ASSERT_EQ(servertest::ids_of(after.rows), std::vector<std::string>{id_at(113)});
  EXPECT_EQ(after.rows[0]["height"], 113);
  EXPECT_EQ(after.rows[0]["value"], kD1);
  EXPECT_EQ(after.next_cursor, cursor_at(150));
}

// Right after a rescan given block 140 (start 120) at the tip 150, a new
// listing at 40 confirmations reaches only block 111: no cursor, which
// would pass D1 over. Once the chain brings the horizon to block 119, the
// block before the start, the cursor there lists on.
TEST_F(CursorBelowScan, NoCursorBelowTheBlockBeforeARescansStart) {
  mine_d0();
  mine_d1();
  ASSERT_FALSE(HasFatalFailure());
  rescan(140, 120);
  ASSERT_FALSE(HasFatalFailure());
  serve();
  const auto& c = server.client;
  const J early = c.call("list_deposits", {{"minconf", 40}});
  ASSERT_TRUE(early.is_object()) << c.last.body;
  EXPECT_EQ(early["horizon_height"], 111) << early;
  EXPECT_EQ(early["deposits"], J::array()) << early;
  EXPECT_EQ(early["next_cursor"], nullptr) << early;

  chain->mine_n(8, plain());
  servertest::wait_synced(c, 158);
  const J reached = c.call("list_deposits", {{"minconf", 40}});
  ASSERT_TRUE(reached.is_object()) << c.last.body;
  EXPECT_EQ(reached["next_cursor"], cursor_at(119)) << reached;
  const servertest::Listing from = servertest::list_all(c, cursor_at(119), 100);
  EXPECT_TRUE(from.reorg.is_null()) << from.reorg;
  EXPECT_TRUE(from.rows.empty()) << J(from.rows);
  EXPECT_EQ(from.next_cursor, cursor_at(158));
}

}  // namespace
