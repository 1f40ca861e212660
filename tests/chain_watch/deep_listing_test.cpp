// The deposit listing across a reorganisation deeper than the scan follows:
// 30 blocks (101 to 130) replaced by a branch up to 125 that pays a
// deposit at 103. While the deeper reorganisation stands (also once the
// rescan it names has reached the branch's tip 125, short of the old top
// 130) the listing is refused, whatever the cursor. Once the branch has
// passed 130 and the fork is over, a cursor the exchange saved between the
// last shared block L and the old top gets a rewind cursor at or below L,
// so that listing from it shows the deposit of block 103; 20 blocks below
// the cursor would lie above it. A cursor at or below L is still the
// node's: the listing goes on from it. Also through the server, whose
// listing reads a view of the wallet taken under its lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain_watch/watch_fixture.hpp"
#include "exchange/book.hpp"
#include "exchange/deposits.hpp"
#include "server_e2e/server_fixture.hpp"
#include "support/deposit_listing.hpp"

namespace {

using namespace synctest;
using J = nlohmann::json;

constexpr uint64_t kOldDeposit = 40'000, kNewDeposit = 7'000;

struct CursorRow {
  const char* id;
  uint32_t cursor;
};

void PrintTo(const CursorRow& r, std::ostream* os) { *os << "cursor at block " << r.cursor; }

const CursorRow kCursorRows[] = {{"AtTheOldTop", 130}, {"At126", 126}, {"At90BelowTheFork", 90}};

class DeepListing : public SyncTest, public ::testing::WithParamInterface<CursorRow> {
 protected:
  CoinbaseSpec paying(uint64_t value) const {
    CoinbaseSpec b{};
    b.sapling = {out(w->keys().sapling_address_at(book_index)->second, value)};
    return b;
  }

  void mine_to(uint32_t height) {
    if (chain->height() < height) chain->mine_n(height - chain->height());
  }

  // The listing from `cursor` on, three rows a page, to its end or to
  // the first page's reorganisation notice.
  using Listed = testsupport::Listed;
  Listed list_from(std::optional<std::string> cursor) { return testsupport::list_from(*w, std::move(cursor), 3); }

  // While the fork stands the listing is refused, from the saved cursor or
  // from the start.
  void expect_refused(const std::string& saved, const std::string& text) {
    for (const std::optional<std::string>& from : {std::optional<std::string>(saved), std::optional<std::string>()}) {
      auto page = exchange::list_deposits(*w, from, 1, 3);
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().kind, util::ErrorKind::NotSynced);
      EXPECT_THAT(page.error().message(),
                  ::testing::AllOf(::testing::StartsWith("not ready to list deposits: "), ::testing::HasSubstr(text)));
    }
  }

  // The saved cursor gets a rewind cursor at or below `l` when it lies
  // above it; listing from there (or from the cursor itself) shows the
  // deposit of block 103 once.
  void expect_rewind(const std::string& saved, uint32_t l) {
    Listed first = list_from(saved);
    std::optional<std::string> from = saved;
    if (GetParam().cursor > l) {
      ASSERT_TRUE(first.reorg) << "no rewind for the cursor at " << GetParam().cursor;
      EXPECT_EQ(first.reorg->cursor_height, GetParam().cursor);
      const auto rewind = exchange::DepositCursor::parse(first.reorg->rewind_cursor);
      ASSERT_TRUE(rewind) << first.reorg->rewind_cursor;
      EXPECT_LE(rewind->height, l);
      EXPECT_EQ(rewind->block_hash, chain->block_hash(rewind->height));
      from = first.reorg->rewind_cursor;
    } else {
      EXPECT_FALSE(first.reorg);
    }
    const Listed again = list_from(from);
    EXPECT_FALSE(again.reorg);
    EXPECT_EQ(std::count(again.rows.begin(), again.rows.end(), std::pair<uint32_t, uint64_t>(103, kNewDeposit)), 1)
        << testing::PrintToString(again.rows);
    for (const auto& [h, v] : again.rows) EXPECT_NE(v, kOldDeposit) << "a deposit of the old chain at " << h;
  }

  uint64_t book_index = 0;
};

TEST_P(DeepListing, ACursorTheDeeperReorganisationTookAwayRewindsBelowItsSharedBlock) {
  const uint32_t at = GetParam().cursor;
  chain->mine();
  ASSERT_TRUE(sync_ok().caught_up);
  auto entry = exchange::new_deposit_address(*w, records::AddressKind::Unified, "customer");
  ASSERT_TRUE(entry) << entry.error().message();
  book_index = entry->index;

  // The old chain pays a deposit at 115; the exchange lists up to `at`.
  Listed saved;
  const auto list_at = [&] {
    mine_to(at);
    ASSERT_TRUE(sync_ok().caught_up);
    saved = list_from(std::nullopt);
    ASSERT_TRUE(saved.last_cursor);
    ASSERT_EQ(exchange::DepositCursor::parse(*saved.last_cursor)->height, at);
  };
  if (at < 115) list_at();
  ASSERT_FALSE(HasFatalFailure());
  mine_to(114);
  chain->mine(paying(kOldDeposit));
  if (at >= 115) list_at();
  ASSERT_FALSE(HasFatalFailure());
  mine_to(130);
  ASSERT_TRUE(sync_ok().caught_up);

  std::vector<CoinbaseSpec> branch(25, CoinbaseSpec{});
  branch[2] = paying(kNewDeposit);
  chain->reorg(30, branch);
  ASSERT_EQ(chain->height(), 125u);
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  const uint32_t l = watchtest::expect_deep_error(r.error().message(), 130, 100);
  {
    SCOPED_TRACE("when the fork is found");
    expect_refused(*saved.last_cursor, watchtest::deep_error(130, l));
  }

  // A rescan from L + 1 or lower reaches 125, short of 130: L stands.
  auto again = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(w->data().sapling->tip->height, 125u);
  ASSERT_FALSE(w->rescan(l + 2, kLongBudget)) << "L no longer bounds a rescan";
  {
    SCOPED_TRACE("while the rescan is under way");
    expect_refused(*saved.last_cursor, watchtest::fork_head(130, l));
  }

  // The branch passes 130: the deeper reorganisation is over.
  mine_to(131);
  auto over = w->sync(kLongBudget);
  ASSERT_TRUE(over) << over.error().message();
  ASSERT_TRUE(over->caught_up);
  {
    SCOPED_TRACE("after L cleared");
    expect_rewind(*saved.last_cursor, l);
  }
}

INSTANTIATE_TEST_SUITE_P(Cursors, DeepListing, ::testing::ValuesIn(kCursorRows),
                         [](const auto& info) { return std::string(info.param.id); });

class DeepListingServer : public SyncTest {
 protected:
  void TearDown() override { server.halt(); }

  // The rows of a listing from `cursor` to its end at one confirmation: a
  // page with a reorganisation notice ends it.
  servertest::Listing list(std::optional<std::string> cursor) {
    return servertest::list_all(server.client, std::move(cursor), 3);
  }

  static size_t rows_at(const servertest::Listing& l, uint32_t height, uint64_t value) {
    size_t n = 0;
    for (const auto& r : l.rows)
      if (r["height"] == height && r["value"] == value) ++n;
    return n;
  }

  // The saved cursor rewinds to at or below `l`, and the listing from there
  // shows the deposit of block 103 once.
  void expect_rewind(const std::string& saved, uint32_t l) {
    const servertest::Listing noticed = list(saved);
    ASSERT_TRUE(noticed.reorg.is_object()) << server.client.last.body;
    EXPECT_EQ(noticed.reorg["cursor_height"], 130);
    const auto rewind = exchange::DepositCursor::parse(noticed.reorg["rewind_cursor"].get<std::string>());
    ASSERT_TRUE(rewind);
    EXPECT_LE(rewind->height, l);
    const servertest::Listing again = list(noticed.reorg["rewind_cursor"].get<std::string>());
    EXPECT_TRUE(again.reorg.is_null());
    EXPECT_EQ(rows_at(again, 103, kNewDeposit), 1u);
  }

  // While the fork stands the listing is refused, naming L.
  void expect_refused(const std::string& saved, uint32_t l) {
    EXPECT_EQ(server.client.call("list_deposits", {{"cursor", saved}, {"minconf", 1}}), nullptr)
        << server.client.last.body;
    const J& error = server.client.last.json["error"];
    EXPECT_EQ(error["data"]["kind"], "NotSynced") << server.client.last.body;
    EXPECT_THAT(error["message"].get<std::string>(),
                ::testing::AllOf(::testing::StartsWith("not ready to list deposits: "),
                                 ::testing::HasSubstr(watchtest::fork_head(130, l))))
        << server.client.last.body;
  }

  servertest::ServerRunner server;
};

TEST_F(DeepListingServer, ACursorTheDeeperReorganisationTookAwayRewindsBelowItsSharedBlock) {
  chain->mine();
  ASSERT_TRUE(sync_ok().caught_up);
  auto entry = exchange::new_deposit_address(*w, records::AddressKind::Unified, "customer");
  ASSERT_TRUE(entry) << entry.error().message();
  const keys::RawAddress to = w->keys().sapling_address_at(entry->index)->second;
  const auto paying = [&](uint64_t value) {
    CoinbaseSpec b{};
    b.sapling = {out(to, value)};
    return b;
  };
  chain->mine_n(113);
  chain->mine(paying(kOldDeposit));
  chain->mine_n(15);
  ASSERT_EQ(chain->height(), 130u);
  server.start(std::move(*w));
  w.reset();
  const auto& c = server.client;
  servertest::wait_synced(c, 130);
  const servertest::Listing first = list(std::nullopt);
  ASSERT_TRUE(first.next_cursor);
  ASSERT_EQ(rows_at(first, 115, kOldDeposit), 1u);

  std::vector<CoinbaseSpec> branch(25, CoinbaseSpec{});
  branch[2] = paying(kNewDeposit);
  chain->reorg(30, branch);
  // The sync fails naming L.
  std::optional<uint32_t> l;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!l && std::chrono::steady_clock::now() < deadline) {
    const J info = c.call("getinfo");
    if (info["sync"]["last_error"].is_string())
      l = watchtest::named_last_shared(info["sync"]["last_error"].get<std::string>());
    if (!l) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(l) << c.last.body;
  EXPECT_EQ(*l, 100u);
  {
    SCOPED_TRACE("when the fork is found");
    expect_refused(*first.next_cursor, *l);
  }

  const J reset = c.call("rescan");
  EXPECT_LE(reset["start"], *l + 1) << c.last.body;
  const J recovering = servertest::wait_recovering(c, 125);
  EXPECT_EQ(recovering["deep_reorganisation"], (J{{"last_shared", *l}, {"rescan_from", *l + 1}, {"top", 130}}))
      << c.last.body;
  {
    SCOPED_TRACE("while the rescan is under way");
    expect_refused(*first.next_cursor, *l);
  }
  chain->mine_n(6);
  const J over = servertest::wait_synced(c, 131);
  EXPECT_EQ(over["deep_reorganisation"], nullptr) << c.last.body;
  {
    SCOPED_TRACE("after L cleared");
    expect_rewind(*first.next_cursor, *l);
  }
}

}  // namespace
