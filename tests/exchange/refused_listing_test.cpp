// The deposit listing while the node will not answer "getblockhash" for a
// block it holds (busy, or refusing a band of heights): the listing is
// refused with the node's error and the exchange takes nothing back; only a
// height above the node's block count (a shorter chain) is a block the node
// has not got. The chain pays the wallet at 12 and 30 (one Sapling and one
// Orchard deposit each) and never changes unless a row says so.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exchange/deposits.hpp"
#include "support/node_tip.hpp"
#include "support/refused_hashes.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using synctest::SyncTest;

class RefusedListing : public SyncTest {
 protected:
  // The chain up to `tip` with the deposits at 12 and 30, the wallet synced.
  void chain_to(uint32_t tip) {
    mine_deposit_chain(12, 12);
    mine_deposit_chain(30, tip);
    ASSERT_TRUE(sync_ok().caught_up);
  }

  void refuse(uint32_t height) {
    testsupport::refuse_hashes(node, chain, [height](uint32_t h) { return h == height; });
  }

  // The cursor after every deposit up to `height` of the node's chain.
  std::string cursor_at(uint32_t height) const {
    return exchange::DepositCursor{height, chain->block_hash(height), std::nullopt}.to_text();
  }

  // The ids of the wallet's deposits up to `height`, in deposit order.
  std::vector<std::string> ids_up_to(uint32_t height) const {
    std::vector<std::string> out;
    for (const auto& r : exchange::deposit_rows(*w))
      if (r.height <= height) out.push_back(r.id);
    return out;
  }
};

TEST_F(RefusedListing, ACursorBlockTheNodeWillNotAnswerTakesNoRowBack) {
  chain_to(60);
  const std::vector<std::string> final_ids = ids_up_to(40);
  ASSERT_EQ(final_ids.size(), 4u);

  // The exchange books the first final deposit and stores its cursor.
  auto first = exchange::list_deposits(*w, std::nullopt, 21, 1);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->deposits.size(), 1u);
  ASSERT_TRUE(first->more && first->next_cursor);
  std::vector<std::string> booked{first->deposits[0].id};
  const std::string cursor = *first->next_cursor;
  ASSERT_EQ(exchange::DepositCursor::parse(cursor)->height, 12u);

  // The node will not answer the cursor's block; its chain is unchanged.
  // Every call meanwhile is refused with the node's error, never a page
  // that would have the exchange take back what it booked.
  refuse(12);
  for (int call = 0; call < 2; ++call) {
    auto refused = exchange::list_deposits(*w, cursor, 21, 1);
    ASSERT_FALSE(refused) << "a page"
                          << (refused->reorg ? " telling a reorganisation, rewinding to " + refused->reorg->rewind_cursor
                                             : std::string());
    EXPECT_EQ(refused.error().kind, util::ErrorKind::Rpc);
    EXPECT_EQ(refused.error().code, testsupport::kRefusedCode);
    EXPECT_EQ(refused.error().message(), testsupport::refused_listing(12));
  }

  // Answered again, the listing pages on from the same cursor: every final
  // deposit once, with the ids it had, and the next listing starts at the
  // horizon.
  node.clear_scripts();
  std::optional<std::string> next = cursor;
  for (int guard = 0; guard < 10; ++guard) {
    auto page = exchange::list_deposits(*w, next, 21, 1);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_FALSE(page->reorg) << page->reorg->rewind_cursor;
    for (const auto& r : page->deposits) booked.push_back(r.id);
    next = page->next_cursor;
    if (!page->more) break;
  }
  EXPECT_EQ(booked, final_ids);
  EXPECT_EQ(next, cursor_at(40));
}

// What the listing answers when the node will not hash one block.
enum class Answer {
  Refused,  // the node's error, naming the block
  Reorg,    // a page rewinding to the block, as for a cursor the chain lost
  Missing,  // NotSynced "no block {height} on the node"
};

struct RefusedRow {
  const char* id;
  uint32_t node_tip;              // the node's chain, 50 or shorter (the wallet follows it)
  std::optional<uint32_t> count;  // the node's block count reads this instead
  uint32_t cursor;                // the cursor's block, 0 for none
  bool replaced;                  // the cursor names another block than the node's
  uint32_t minconf;
  uint32_t refused;  // the block the node will not hash
  Answer answer;
  uint32_t height;  // the block the answer names
};

void PrintTo(const RefusedRow& r, std::ostream* os) { *os << r.id; }

const RefusedRow kRefusedRows[] = {
    // The cursor's block, just below, at and just above the node's count.
    {"CursorBelowTheCount", 50, std::nullopt, 49, false, 1, 49, Answer::Refused, 49},
    {"CursorAtTheCount", 50, 49, 49, false, 1, 49, Answer::Refused, 49},
    {"CursorAboveTheCount", 50, 48, 49, false, 1, 49, Answer::Reorg, 29},
    // The node went back to 45 on another block there; the cursor is of
    // the longer chain it left.
    {"CursorAboveAShorterChain", 45, std::nullopt, 46, false, 1, 46, Answer::Reorg, 25},
    // A cursor the chain lost rewinds 20 blocks: the rewind's block.
    {"RewindRefused", 50, std::nullopt, 40, true, 1, 20, Answer::Refused, 20},
    {"RewindAboveTheCount", 50, 19, 40, true, 1, 20, Answer::Missing, 20},
    // The horizon at 5 confirmations, 46, where the last page ends.
    {"HorizonRefused", 50, std::nullopt, 0, false, 5, 46, Answer::Refused, 46},
    {"HorizonAboveTheCount", 50, 45, 0, false, 5, 46, Answer::Missing, 46},
};

class RefusedHeight : public RefusedListing, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(RefusedHeight, OnlyABlockAboveTheNodesCountIsMissing) {
  const RefusedRow& row = GetParam();
  chain_to(50);
  std::optional<std::string> cursor;
  if (row.cursor != 0)
    cursor = row.replaced ? exchange::DepositCursor{row.cursor, std::string(64, 'a'), std::nullopt}.to_text()
                          : cursor_at(row.cursor);
  if (row.node_tip != 50) {
    node_at(row.node_tip);
    ASSERT_TRUE(sync_ok().caught_up);
    ASSERT_EQ(w->data().sapling->tip->height, row.node_tip);
  }
  if (row.count) testsupport::lag_at(node, chain, *row.count);
  refuse(row.refused);

  auto page = exchange::list_deposits(*w, cursor, row.minconf, 100);
  switch (row.answer) {
    case Answer::Refused:
      ASSERT_FALSE(page) << "a page" << (page->reorg ? " rewinding to " + page->reorg->rewind_cursor : std::string());
      EXPECT_EQ(page.error().kind, util::ErrorKind::Rpc);
      EXPECT_EQ(page.error().code, testsupport::kRefusedCode);
      EXPECT_EQ(page.error().message(), testsupport::refused_listing(row.height));
      break;
    case Answer::Reorg:
      ASSERT_TRUE(page) << page.error().message();
      ASSERT_TRUE(page->reorg);
      EXPECT_EQ(page->reorg->cursor_height, row.cursor);
      EXPECT_EQ(page->reorg->rewind_cursor, cursor_at(row.height));
      EXPECT_TRUE(page->deposits.empty());
      EXPECT_EQ(page->next_cursor, cursor);
      break;
    case Answer::Missing:
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().kind, util::ErrorKind::NotSynced);
      EXPECT_EQ(page.error().message(),
                "not ready to list deposits: no block " + std::to_string(row.height) + " on the node");
      break;
  }

  // Once the node answers, the same call answers: a page, telling a
  // reorganisation only where the cursor's block is not the node's.
  node.clear_scripts();
  auto again = exchange::list_deposits(*w, cursor, row.minconf, 100);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->reorg.has_value(), row.replaced || row.cursor > row.node_tip);
}

INSTANTIATE_TEST_SUITE_P(Heights, RefusedHeight, ::testing::ValuesIn(kRefusedRows),
                         [](const auto& info) { return std::string(info.param.id); });

// What the node answers for getblockhash of one block.
enum class HashGiven {
  Chain,     // the hash of the node's chain there
  Refused,   // a JSON-RPC error
  Number,    // a number, no block hash
  NotHex,    // a text that is no block hash
};

// What the listing answers for it.
enum class HashAnswer {
  NodeError,     // the node's error, naming getblockhash and the block
  BadAnswer,     // Internal, naming getblockhash and the block
  ChainChanged,  // NotSynced: the node's chain left the tip; a sync follows it
};

struct HashRow {
  const char* id;
  uint32_t node_tip;              // the node's chain: 50, longer, or shorter
  std::optional<uint32_t> count;  // the node's block count reads this instead
  bool replaced;                  // the node's block 50 is another than the wallet's
  uint32_t at;                    // the block the node answers as `hash` says
  HashGiven hash;
  HashAnswer answer;
};

void PrintTo(const HashRow& r, std::ostream* os) { *os << r.id; }

const HashRow kHashRows[] = {
    // The node holds the tip's block (at or below its count) and will not
    // answer it, or answers something else than a hash: no chain changed.
    {"RefusedAtTheCount", 50, std::nullopt, false, 50, HashGiven::Refused, HashAnswer::NodeError},
    {"RefusedBelowTheCount", 53, std::nullopt, false, 50, HashGiven::Refused, HashAnswer::NodeError},
    {"NumberAtTheCount", 50, std::nullopt, false, 50, HashGiven::Number, HashAnswer::BadAnswer},
    {"NotHexBelowTheCount", 53, std::nullopt, false, 50, HashGiven::NotHex, HashAnswer::BadAnswer},
    // The node's chain left the tip: another block there, or a chain that
    // is shorter than the tip (by its count, or really).
    {"Replaced", 50, std::nullopt, true, 50, HashGiven::Chain, HashAnswer::ChainChanged},
    {"RefusedAboveTheCount", 50, 49, false, 50, HashGiven::Refused, HashAnswer::ChainChanged},
    {"NumberAboveTheCount", 50, 49, false, 50, HashGiven::Number, HashAnswer::ChainChanged},
    {"ShorterChain", 48, std::nullopt, false, 50, HashGiven::Chain, HashAnswer::ChainChanged},
    // A text that is no block hash, for the cursor's block or the
    // horizon's, is no block of another chain and no cursor to hand out.
    {"CursorNotHex", 50, std::nullopt, false, 12, HashGiven::NotHex, HashAnswer::BadAnswer},
    {"HorizonNotHex", 50, std::nullopt, false, 46, HashGiven::NotHex, HashAnswer::BadAnswer},
};

class BadHash : public RefusedListing, public ::testing::WithParamInterface<HashRow> {};

// The wallet scanned to 50; the node then moves and answers as the row
// says, and the exchange lists after its cursor at 12 with 5 confirmations
// (the horizon at 46).
TEST_P(BadHash, OnlyAChainThatLeftTheTipIsAChangedChain) {
  const HashRow& row = GetParam();
  chain_to(50);
  const std::string tip_hash = chain->block_hash(50);
  const std::string cursor = cursor_at(12);
  if (row.replaced) {
    testnode::CoinbaseSpec other = plain();
    other.transparent_address = synctest::taddr(keys::Seed(64, 8), 0, 0);
    chain->reorg(1, {other});
    ASSERT_NE(chain->block_hash(50), tip_hash);
  }
  if (row.node_tip != 50) node_at(row.node_tip);
  if (row.count) testsupport::lag_at(node, chain, *row.count);
  if (row.hash != HashGiven::Chain) {
    node.on("getblockhash", [c = chain, at = row.at, hash = row.hash](const testnode::Json& params)
                                -> testnode::CallResult {
      if (params.is_array() && !params.empty() && params[0] == at) {
        if (hash == HashGiven::Refused)
          return testnode::NodeError{testsupport::kRefusedCode, testsupport::refused_message(at)};
        if (hash == HashGiven::Number) return testnode::Json(50);
        return testnode::Json(std::string(64, 'z'));
      }
      return c->call("getblockhash", params);
    });
  }

  auto page = exchange::list_deposits(*w, cursor, 5, 100);
  ASSERT_FALSE(page) << "a page of " << page->deposits.size() << " deposits"
                     << (page->reorg ? ", rewinding to " + page->reorg->rewind_cursor : std::string());
  switch (row.answer) {
    case HashAnswer::NodeError:
      EXPECT_EQ(page.error().kind, util::ErrorKind::Rpc);
      EXPECT_EQ(page.error().code, testsupport::kRefusedCode);
      EXPECT_EQ(page.error().message(), testsupport::refused_listing(row.at));
      break;
    case HashAnswer::BadAnswer:
      EXPECT_EQ(page.error().kind, util::ErrorKind::Internal);
      EXPECT_EQ(page.error().message(), "internal error: getblockhash for block " + std::to_string(row.at) +
                                            ": the answer is no block hash; the node would not answer block " +
                                            std::to_string(row.at) + ": list again from the same cursor");
      break;
    case HashAnswer::ChainChanged:
      EXPECT_EQ(page.error().kind, util::ErrorKind::NotSynced);
      EXPECT_EQ(page.error().message(),
                "not ready to list deposits: the node's chain changed at or below block 50 since the wallet scanned "
                "it; the next sync catches up");
      break;
  }

  // Once the node answers the block, the same call answers with the
  // deposits at 30; where the chain left the tip, once a sync followed it.
  node.clear_scripts();
  if (row.replaced || row.node_tip < 50) {
    ASSERT_TRUE(sync_ok().caught_up);
  }
  auto again = exchange::list_deposits(*w, cursor, 5, 100);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->reorg) << again->reorg->rewind_cursor;
  std::vector<std::string> ids;
  for (const auto& r : again->deposits) ids.push_back(r.id);
  const std::vector<std::string> all = ids_up_to(30);
  EXPECT_EQ(ids, std::vector<std::string>(all.begin() + 2, all.end()));
}

INSTANTIATE_TEST_SUITE_P(Hashes, BadHash, ::testing::ValuesIn(kHashRows),
                         [](const auto& info) { return std::string(info.param.id); });

// The listing's own refusals name the listing, over the wallet and over a
// view of it as the server lists: before any scan, and before a scan has a
// block.
TEST_F(RefusedListing, TheListingsNotSyncedNamesTheListing) {
  const std::string unscanned = "not ready to list deposits: the wallet has not scanned any blocks yet";
  auto from_wallet = exchange::list_deposits(*w, std::nullopt, 1, 10);
  ASSERT_FALSE(from_wallet);
  EXPECT_EQ(from_wallet.error().kind, util::ErrorKind::NotSynced);
  EXPECT_EQ(from_wallet.error().message(), unscanned);

  auto from_view = exchange::prepare_listing(*exchange::deposit_view(*w), std::nullopt, 1, 10);
  ASSERT_FALSE(from_view);
  EXPECT_EQ(from_view.error().kind, util::ErrorKind::NotSynced);
  EXPECT_EQ(from_view.error().message(), unscanned);

  auto no_scan = exchange::prepare_listing(exchange::DepositView{}, std::nullopt, 1, 10);
  ASSERT_FALSE(no_scan);
  EXPECT_EQ(no_scan.error().kind, util::ErrorKind::NotSynced);
  EXPECT_EQ(no_scan.error().message(), "not ready to list deposits: no scan yet");
}

}  // namespace
