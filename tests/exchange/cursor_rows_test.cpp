/*
 * Tests deposit cursors and deposit rows. Cursor text is parsed and written back; the short form
 * is `v1:height:hash` and the long form adds `txid:pool:index`. Row tests show which notes become
 * rows, their order, and what each row takes from the address book, the memo and the stored block
 * hashes. They also show the two filters that cut rows after a cursor and up to a height. Filters
 * and cursors share one order: height, then txid, then Sapling before Orchard, then output index.
 */
#include <gtest/gtest.h>

#include "exchange/deposits.hpp"
#include "exchange_support.hpp"

namespace {

using exchange::DepositCursor;
using exchange::DepositRecord;
using extest::ExchangeWallet;

// The hash mixes lower and upper case so the tests can check that case is kept.
const std::string kHash = std::string(32, 'a') + std::string(32, 'B');
const std::string kTx = std::string(64, 'c');

TEST(DepositCursor, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t height = 0;
    bool long_form = false;
  };
  // Accepted forms: surrounding whitespace, a leading `+`, and heights up to 4294967295. Rejected
  // forms: a trailing colon, `V1`, `v2`, a hash one character short or long, a non-hex digit, a
  // sign without digits, an empty height, 2^32, a space after the height, `Sapling` with a
  // capital, an empty or extra index field, a short txid, empty text, and a text of 100000 colons.
  const Case cases[] = {
      {"v1:7:" + kHash, true, 7},
      {"  v1:7:" + kHash + "\t", true, 7},
      {"v1:+7:" + kHash, true, 7},
      {"v1:4294967295:" + kHash, true, 4294967295u},
      {"v1:12:" + kHash + ":" + kTx + ":sapling:3", true, 12, true},
      {"v1:12:" + kHash + ":" + kTx + ":orchard:+0", true, 12, true},
      {"v1:7:" + kHash + ":", false},
      {"V1:7:" + kHash, false},
      {"v2:7:" + kHash, false},
      {"v1:7:" + kHash.substr(1), false},
      {"v1:7:" + kHash + "0", false},
      {"v1:7:" + std::string(63, 'a') + "g", false},
      {"v1:-7:" + kHash, false},
      {"v1:+:" + kHash, false},
      {"v1::" + kHash, false},
      {"v1:4294967296:" + kHash, false},
      {"v1:7 :" + kHash, false},
      {"v1:12:" + kHash + ":" + kTx + ":Sapling:3", false},
      {"v1:12:" + kHash + ":" + kTx + ":sapling:", false},
      {"v1:12:" + kHash + ":" + kTx + ":sapling:3:", false},
      {"v1:12:" + kHash + ":" + kTx.substr(2) + ":sapling:3", false},
      {"", false},
      {std::string(100000, ':'), false},
  };
  for (const auto& c : cases) {
    auto r = DepositCursor::parse(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text.substr(0, 120);
    if (c.ok) {
      EXPECT_EQ(r->height, c.height);
      EXPECT_EQ(r->block_hash, kHash);  // case kept
      EXPECT_EQ(r->position.has_value(), c.long_form);
    } else {
      EXPECT_EQ(r.error().kind, util::ErrorKind::InvalidAmount);
      // The text as passed, cut after 200 characters.
      const std::string quoted = c.text.size() > 200 ? c.text.substr(0, 200) + "\u2026" : c.text;
      EXPECT_EQ(r.error().message(), "invalid amount: invalid cursor " + quoted) << "quotes the text as passed";
    }
  }
}

// `to_text` drops surrounding whitespace, the `+` sign and leading zeros, so `+007` is written as
// `7`.
TEST(DepositCursor, TextFormRoundTripsWithoutSignsOrLeadingZeros) {
  const std::string long_text = "v1:12:" + kHash + ":" + kTx + ":orchard:3";
  EXPECT_EQ(DepositCursor::parse(" " + long_text + " ")->to_text(), long_text);
  EXPECT_EQ(DepositCursor::parse("v1:+007:" + kHash)->to_text(), "v1:7:" + kHash);
}

TEST_F(ExchangeWallet, SaplingIndexIsRecoveredFromTheAddress) {
  // The asked indices include values past 2^32 and 2^70. `sapling_address_at` returns the index it
  // actually used together with the address, and the recovered index must equal that used index.
  const keys::u128 asked[] = {0, 1, 2, 7, 1000, (keys::u128(1) << 32) + 5, keys::u128(1) << 70};
  for (keys::u128 i : asked) {
    const auto [used, addr] = *w().keys().sapling_address_at(i);
    auto found = exchange::sapling_external_index(w().keys(), addr);
    ASSERT_TRUE(found) << static_cast<uint64_t>(i);
    EXPECT_TRUE(*found == used) << static_cast<uint64_t>(i);
  }
  // Change addresses and another wallet's addresses have no external index.
  EXPECT_FALSE(exchange::sapling_external_index(w().keys(), *w().keys().sapling_internal_address()));
  auto other = keys::WalletKeys::from_seed(std::vector<uint8_t>(64, 7), extest::kTestnet);
  ASSERT_TRUE(other);
  EXPECT_FALSE(exchange::sapling_external_index(w().keys(), other->keys.sapling_address_at(0)->second));
}

// Rows left out: internal change in either pool, and a foreign Orchard note. The others sort by
// height (850, then 900, then 1005). At 900 they sort by txid; within txid 1, Sapling output 9
// comes before Orchard output 0. The note at 1005 is above the scanned height but still appears
// last, with 1 confirmation.
TEST_F(ExchangeWallet, RowsSkipChangeAndForeignNotesAndFollowDepositOrder) {
  const keys::u128 s3 = sapling_index_at(3);
  add_sapling(sapling_at(3), 900, 10, extest::txid_of(2), 5);
  add_sapling(sapling_at(3), 900, 11, extest::txid_of(1), 9);
  add_sapling(*w().keys().sapling_internal_address(), 900, 12, extest::txid_of(1), 1).internal = true;
  add_orchard(orchard_at(4), 900, 13, extest::txid_of(1), 0);
  add_orchard(*w().keys().orchard_internal_address(), 900, 14, extest::txid_of(1), 2).internal = true;
  auto other = keys::WalletKeys::from_seed(std::vector<uint8_t>(64, 7), extest::kTestnet);
  add_orchard(*other->keys.orchard_address_at(0), 900, 15, extest::txid_of(1), 3);
  add_orchard(orchard_at(4), 850, 16, extest::txid_of(9), 1);
  add_sapling(sapling_at(3), 1005, 17, extest::txid_of(3), 0);  // above the scanned height

  const auto rows = exchange::deposit_rows(w());
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  const std::vector<std::string> want = {
      extest::txid_of(9) + ":orchard:1", extest::txid_of(1) + ":sapling:9", extest::txid_of(1) + ":orchard:0",
      extest::txid_of(2) + ":sapling:5", extest::txid_of(3) + ":sapling:0"};
  EXPECT_EQ(ids, want);
  EXPECT_EQ(rows[1].diversifier_index, static_cast<uint64_t>(s3));
  EXPECT_EQ(rows[1].address, address::encode_sapling(extest::kTestnet, sapling_at(3)));
  EXPECT_EQ(rows[2].diversifier_index, 4u);
  EXPECT_EQ(rows[2].address, w().unified_address_at(4)->address);
  EXPECT_EQ(rows[1].confirmations, 101u);
  EXPECT_EQ(rows[4].confirmations, 1u);
  EXPECT_EQ(rows[1].spent, std::optional<bool>(false));
}

// The book entry's kind is Unified while the notes are Sapling. The rows still take its address
// and label, so the match is by index alone.
TEST_F(ExchangeWallet, RowsTakeBookAddressLabelMemoAndBlockHash) {
  const uint64_t s = static_cast<uint64_t>(sapling_index_at(2));
  records::BookEntry e;
  e.index = s;
  e.kind = records::AddressKind::Unified;  // other kind than the note's pool
  e.address = "book-address";
  e.label = "alice";
  tw->data().exchange.addresses.push_back(e);
  state().note_blocks[950] = std::string(64, '5');

  struct Case {
    std::string memo;
    std::optional<std::string> text;
    std::optional<std::string> hex;
  };
  // Expected memos: an empty memo or `memo_hex({})` gives neither text nor hex; bytes FF 01 give
  // hex `ff01`; a text memo gives text; `zz` gives neither.
  const Case cases[] = {
      {extest::empty_memo(), std::nullopt, std::nullopt},
      {extest::memo_hex({}), std::nullopt, std::nullopt},
      {extest::memo_hex({0xFF, 0x01}), std::nullopt, "ff01"},
      {extest::text_memo("order 42"), "order 42", std::nullopt},
      {"zz", std::nullopt, std::nullopt},
  };
  // Each note gets output index i, so the rows come back in the order of the cases.
  for (uint32_t i = 0; i < std::size(cases); ++i) add_sapling(sapling_at(2), 950, 1, extest::txid_of(1), i, cases[i].memo);
  const auto rows = exchange::deposit_rows(w());
  ASSERT_EQ(rows.size(), std::size(cases));
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rows[i].memo, cases[i].text) << i;
    EXPECT_EQ(rows[i].memo_hex, cases[i].hex) << i;
    EXPECT_EQ(rows[i].address, "book-address");
    EXPECT_EQ(rows[i].label, std::optional<std::string>("alice"));
    EXPECT_TRUE(rows[i].in_address_book);
    EXPECT_EQ(rows[i].block_hash, std::optional<std::string>(std::string(64, '5')));
  }
}

// The wallet watches only through its incoming viewing key, so spends cannot be seen. The row's
// `spent` is unknown (nullopt) even though the note has `spent_in` set.
TEST_F(ExchangeWallet, IncomingViewingKeyCannotTellSpends) {
  records::WalletData d = testsupport::seeded_data(extest::kTestnet);
  // Watch-only from the seeded wallet's incoming key.
  auto uivk = w().keys().encode_uivk(extest::kTestnet);
  ASSERT_TRUE(uivk);
  d.seed_phrase.clear();
  d.watch_only = records::WatchOnlyData{util::secret_text(*uivk), "uivk", 0};
  make(std::move(d));
  add_orchard(orchard_at(1), 990, 5, extest::txid_of(1)).spent_in = extest::txid_of(2);
  const auto rows = exchange::deposit_rows(w());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].spent, std::nullopt);
}

// Rows are listed in cursor order.
TEST(DepositFilters, KeepAfterCursor) {
  auto row = [](uint32_t h, char tx, std::string pool, uint32_t i) {
    DepositRecord r;
    r.height = h;
    r.txid = std::string(64, tx);
    r.pool = pool;
    r.output_index = i;
    return r;
  };
  const std::vector<DepositRecord> all = {row(5, 'a', "sapling", 0), row(6, 'a', "sapling", 9),
                                          row(6, 'a', "orchard", 0), row(6, 'b', "sapling", 0),
                                          row(7, 'a', "sapling", 0)};
  auto after = [&](std::optional<DepositCursor> c) {
    auto rows = all;
    exchange::keep_after_cursor(rows, c);
    return rows.size();
  };
  // No cursor keeps all 5 rows. A short cursor at height 6 skips all of height 6, leaving 1.
  EXPECT_EQ(after(std::nullopt), 5u);
  EXPECT_EQ(after(DepositCursor{6, "", std::nullopt}), 1u);
  // A long cursor keeps only rows after its key. After (a, sapling, 9) that leaves Orchard a, tx b
  // and height 7, which is 3 rows. After (a, orchard, 0) it leaves 2.
  EXPECT_EQ(after(DepositCursor{6, "", exchange::RowKey{std::string(64, 'a'), "sapling", 9}}), 3u);
  EXPECT_EQ(after(DepositCursor{6, "", exchange::RowKey{std::string(64, 'a'), "orchard", 0}}), 2u);
  EXPECT_EQ(after(DepositCursor{6, "", exchange::RowKey{std::string(64, 'a'), "sapling", 100}}), 3u)
      << "a key without a row still places the cursor";
  // `keep_up_to_height(6)` keeps heights 5 and 6, which is 4 rows.
  auto up = all;
  exchange::keep_up_to_height(up, 6);
  EXPECT_EQ(up.size(), 4u);
}

}  // namespace
