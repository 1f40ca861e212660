// A cursor whose next deposits may lie below the block the scan starts at
// is refused, naming the rescan after which it lists again; the listing
// never hands out such a cursor itself. A rescan given a block starts 20
// blocks below it, so one given a block above an exchange's stored cursor
// leaves the deposits between them out of the scan: listed from that
// cursor as if the scan covered them, they would be passed over for good.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "exchange/deposits.hpp"
#include "support/earlier_files.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using synctest::CoinbaseSpec;
using synctest::SyncTest;

class UnreachedCursor : public SyncTest {
 protected:
  // Plain blocks up to `height` - 1, then block `height` paying the wallet
  // a Sapling note of `value`.
  void deposit_at(uint32_t height, uint64_t value) {
    chain->mine_n(height - 1 - chain->height(), plain());
    CoinbaseSpec paying = plain();
    paying.sapling = {synctest::out(sapling_addr, value)};
    chain->mine(paying);
    deposits[height] = coinbase_txid(height) + ":sapling:0";
  }

  void mine_to(uint32_t height) { chain->mine_n(height - chain->height(), plain()); }

  void rescan_from(wallet::Wallet& wl, uint32_t block, uint32_t start) {
    auto r = wl.rescan(block, synctest::kLongBudget);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->caught_up);
    ASSERT_EQ(wallet::scan_start(wl.data()), start);
  }

  // The listing from `cursor` to its end at `minconf`: the ids in order and
  // the last cursor, or the first page's error.
  struct Listed {
    std::vector<std::string> ids;
    std::optional<std::string> cursor;
  };
  static util::Result<Listed> list(const wallet::Wallet& wl, std::optional<std::string> cursor,
                                   uint32_t minconf = 1) {
    Listed out;
    for (int guard = 0; guard < 50; ++guard) {
      auto page = exchange::list_deposits(wl, cursor, minconf, 2);
      if (!page) return std::unexpected(std::move(page).error());
      EXPECT_FALSE(page->reorg);
      EXPECT_FALSE(page->catching_up);
      for (const auto& r : page->deposits) out.ids.push_back(r.id);
      out.cursor = cursor = page->next_cursor;
      if (!page->more) return out;
    }
    ADD_FAILURE() << "the listing does not end";
    return out;
  }

  static std::string refusal(uint32_t height, uint32_t start) {
    return "not ready to list deposits: the cursor is at block " + std::to_string(height) +
           ", and deposits after it may lie below block " + std::to_string(start) +
           " where the scan starts: with the server stopped, run the command line's rescan --birthday " +
           std::to_string(height + 1) + " or lower, then list from this cursor again";
  }

  static void expect_refused(const util::Result<Listed>& got, uint32_t height, uint32_t start) {
    ASSERT_FALSE(got) << "listed " << testing::PrintToString(got->ids) << " up to " << got->cursor.value_or("none");
    EXPECT_EQ(got.error().kind, util::ErrorKind::NotSynced);
    EXPECT_EQ(got.error().message(), refusal(height, start));
  }

  std::string short_cursor(uint32_t height) const {
    return exchange::DepositCursor{height, chain->block_hash(height), std::nullopt}.to_text();
  }
  // A cursor within block `height`, before every deposit of it.
  std::string long_cursor(uint32_t height) const {
    return exchange::DepositCursor{height, chain->block_hash(height),
                                   exchange::RowKey{std::string(64, '0'), "sapling", 0}}
        .to_text();
  }

  std::map<uint32_t, std::string> deposits;  // height -> id
};

// The exchange booked D0 (block 105) at minconf 1 and stored the cursor at
// 105; D1 (block 113) is not listed yet when the operator rescans from 140,
// so the scan starts at 120. The stored cursor is refused, naming the
// rescan from 106; after it, the same cursor lists D1 once and not D0.
TEST_F(UnreachedCursor, AStoredCursorBelowARescansStartIsRefusedUntilTheNamedRescan) {
  deposit_at(105, 50'000);
  sync_ok();
  auto booked = list(*w, std::nullopt);
  ASSERT_TRUE(booked) << booked.error().message();
  ASSERT_EQ(booked->ids, std::vector<std::string>{deposits[105]});
  ASSERT_EQ(booked->cursor, short_cursor(105));

  deposit_at(113, 60'000);
  mine_to(153);
  sync_ok();
  rescan_from(*w, 140, 120);
  expect_refused(list(*w, booked->cursor), 105, 120);

  rescan_from(*w, 106, 86);
  auto after = list(*w, booked->cursor);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->ids, std::vector<std::string>{deposits[113]});
  EXPECT_EQ(after->cursor, short_cursor(153));
}

// Both sides of where the scan starts (block 120 after a rescan from 140),
// for a cursor after every deposit of its block and one within its block;
// a scan from block 1 reaches every cursor. A cursor the scan reaches lists
// every deposit after it.
TEST_F(UnreachedCursor, TheCursorsTheScanReaches) {
  for (const uint32_t h : {118u, 119u, 120u}) deposit_at(h, 1'000 + h);
  mine_to(153);
  sync_ok();
  ASSERT_EQ(wallet::scan_start(w->data()), 1u);

  struct Row {
    uint32_t rescan = 0;  // 0: the first scan, from block 1
    uint32_t height = 0;
    bool within_block = false;
    bool reached = false;
  };
  const Row rows[] = {
      {0, 0, false, true},     {0, 0, true, true},      {0, 118, true, true},
      {140, 119, false, true}, {140, 118, false, false}, {140, 120, true, true}, {140, 119, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "scan from " << (row.rescan ? row.rescan - 20 : 1) << ", cursor "
                                    << (row.within_block ? "within" : "after") << " block " << row.height);
    if (row.rescan && wallet::scan_start(w->data()) == 1) rescan_from(*w, row.rescan, row.rescan - 20);
    const uint32_t start = wallet::scan_start(w->data());
    const std::string cursor = row.within_block ? long_cursor(row.height) : short_cursor(row.height);
    const auto got = list(*w, cursor);
    if (!row.reached) {
      expect_refused(got, row.height, start);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> expected;
    for (const auto& [h, id] : deposits)
      if (h > row.height || (h == row.height && row.within_block)) expected.push_back(id);
    EXPECT_EQ(got->ids, expected);
    EXPECT_EQ(got->cursor, short_cursor(153));
  }
}

// A wallet restored with a later birthday starts its scan 20 blocks below
// it: the cursor the exchange stored from the wallet before is refused
// until a rescan reaches it, and then lists what came after it.
TEST_F(UnreachedCursor, ARestoredWalletWithALaterBirthdayRefusesAnEarlierCursor) {
  deposit_at(105, 50'000);
  sync_ok();
  auto booked = list(*w, std::nullopt);
  ASSERT_TRUE(booked) << booked.error().message();
  deposit_at(113, 60'000);
  mine_to(153);

  w.reset();
  auto restored = wallet::Wallet::restore(dir.path() / "restored.wallet", testsupport::kTestPassphrase,
                                          testsupport::kTestPhrase, synctest::kNet,
                                          testsupport::test_node_settings(node.url()), 140);
  ASSERT_TRUE(restored) << restored.error().message();
  ASSERT_EQ(wallet::scan_start(restored->data()), 120u);
  ASSERT_TRUE(restored->data().sapling->tip);
  expect_refused(list(*restored, booked->cursor), 105, 120);

  rescan_from(*restored, 106, 86);
  auto after = list(*restored, booked->cursor);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->ids, std::vector<std::string>{deposits[113]});
}

// Right after a rescan from 140 (the scan starts at 120, scanned to 153) a
// listing at minconf 40 has its horizon at 114: no cursor yet, rather than
// one the listing would refuse. Once the horizon reaches 119 the cursor it
// hands out lists on, and the deposit at 120 comes with its 40th block.
TEST_F(UnreachedCursor, NoCursorIsHandedOutBelowTheBlockBeforeTheScansStart) {
  deposit_at(120, 70'000);
  mine_to(153);
  sync_ok();
  rescan_from(*w, 140, 120);

  auto early = exchange::list_deposits(*w, std::nullopt, 40, 10);
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ(early->horizon_height, 114u);
  EXPECT_TRUE(early->deposits.empty());
  EXPECT_EQ(early->next_cursor, std::nullopt);

  mine_to(158);
  sync_ok();
  auto first = list(*w, std::nullopt, 40);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->ids.empty());
  ASSERT_EQ(first->cursor, short_cursor(119));

  mine_to(159);
  sync_ok();
  auto next = list(*w, first->cursor, 40);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->ids, std::vector<std::string>{deposits[120]});
  EXPECT_EQ(next->cursor, short_cursor(120));
}

// A cursor below the scan's start whose block the node's chain replaced
// takes the reorganisation's road: its rewind below the start is refused
// with the rescan that lets it list again, as before.
TEST_F(UnreachedCursor, AReplacedCursorBelowTheStartKeepsTheRewindsRefusal) {
  mine_to(110);
  sync_ok();
  auto booked = list(*w, std::nullopt);
  ASSERT_TRUE(booked) << booked.error().message();
  ASSERT_EQ(booked->cursor, short_cursor(110));
  const std::string stored = *booked->cursor;

  CoinbaseSpec paying = plain();
  paying.sapling = {synctest::out(sapling_addr, 80'000)};
  chain->reorg(2, {paying, plain(), plain(), plain()});
  mine_to(153);
  sync_ok();
  rescan_from(*w, 140, 120);
  auto refused = exchange::list_deposits(*w, stored, 1, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, util::ErrorKind::NotSynced);
  EXPECT_EQ(refused.error().message(),
            "not ready to list deposits: the listing must start again from block 90, below block 120 where the scan "
            "starts: rescan from block 91 or lower, then list from this cursor again");
}

// A file an earlier release rewrote keeps no start: it is read as starting
// at its birthday (30 here), though its scan began at block 1 and holds the
// deposit at 5. The listing reaches from that deposit's block: without a
// cursor it lists it and hands out the horizon's cursor, a cursor below the
// birthday lists what follows it, and only one below the deposit's block
// is refused, naming that block.
TEST_F(UnreachedCursor, AFileAnEarlierReleaseRewroteListsFromItsLowestDeposit) {
  deposit_at(5, 50'000);
  mine_to(60);
  sync_ok();
  w->data().sapling->birthday = 30;
  w->data() = testsupport::as_older_release(w->data());
  save_and_reopen();
  ASSERT_EQ(wallet::scan_start(w->data()), 30u);

  auto first = list(*w, std::nullopt, 40);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->ids, std::vector<std::string>{deposits[5]});
  EXPECT_EQ(first->cursor, short_cursor(21));

  auto below_birthday = list(*w, short_cursor(4));
  ASSERT_TRUE(below_birthday) << below_birthday.error().message();
  EXPECT_EQ(below_birthday->ids, std::vector<std::string>{deposits[5]});
  expect_refused(list(*w, short_cursor(3)), 3, 5);
}

}  // namespace
