// One exchange day against the server over its socket: deposit addresses for
// the customers, deposits to them listed page by page and again across a
// reorganisation, receipts and balance, a withdrawal repeated under its
// request id and followed to finality, and a shield of mined coins. The
// chain checks every proof and signature of what the wallet sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "exchange/withdraw_fixture.hpp"
#include "server_e2e/server_fixture.hpp"

namespace {

using namespace withdrawtest;
using servertest::Listing;
using servertest::ServerRunner;
using J = nlohmann::json;

// One deposit: the book entry it pays, its value and memo text.
struct Deposit {
  size_t entry = 0;
  uint64_t value = 0;
  std::optional<std::string> memo;
};

class ExchangeDay : public WithdrawTest {
 protected:
  void TearDown() override {
    server.halt();
    WithdrawTest::TearDown();
  }

  // The wallet now belongs to the server.
  void serve() {
    server.start(std::move(*w));
    w.reset();
  }

  // A block whose coinbase pays the deposits (and nothing to the wallet's
  // transparent addresses).
  CoinbaseSpec block_of(const std::vector<Deposit>& deposits) const {
    CoinbaseSpec b{.transparent_address = foreign_taddr};
    for (const auto& d : deposits) {
      const J& e = book.at(d.entry);
      ShieldedOut o;
      o.value = d.value;
      if (d.memo) {
        o.memo.fill(0);
        std::copy(d.memo->begin(), d.memo->end(), o.memo.begin());
      }
      const std::string text = e["address"].get<std::string>();
      if (e["kind"] == "sapling") {
        auto a = address::decode_sapling(kNet, text);
        EXPECT_TRUE(a) << text;
        if (a) o.address = *a;
        b.sapling.push_back(o);
      } else {
        auto r = address::decode_unified(kNet, text);
        EXPECT_TRUE(r && *r && (*r)->orchard) << text;
        if (r && *r && (*r)->orchard) o.address = *(*r)->orchard;
        b.orchard.push_back(o);
      }
    }
    return b;
  }

  // The row of the listing with this value (values are unique per deposit).
  static const J* row_of(const std::vector<J>& rows, uint64_t value) {
    const J* found = nullptr;
    for (const auto& r : rows)
      if (r["value"] == value) {
        EXPECT_EQ(found, nullptr) << "two rows of " << value;
        found = &r;
      }
    return found;
  }

  // The rows show each deposit on its book entry, with its label and memo.
  void expect_rows_show(const std::vector<J>& rows, const std::vector<Deposit>& deposits, uint32_t height,
                        uint32_t tip) const {
    for (const auto& d : deposits) {
      const J* r = row_of(rows, d.value);
      ASSERT_NE(r, nullptr) << "deposit of " << d.value << " missing";
      const J& e = book.at(d.entry);
      EXPECT_EQ((*r)["address"], e["address"]);
      EXPECT_EQ((*r)["diversifier_index"], e["index"]);
      EXPECT_EQ((*r)["label"], e["label"]);
      EXPECT_EQ((*r)["in_address_book"], true);
      EXPECT_EQ((*r)["pool"], e["kind"] == "sapling" ? "sapling" : "orchard");
      EXPECT_EQ((*r)["height"], height);
      EXPECT_EQ((*r)["confirmations"], tip - height + 1);
      EXPECT_EQ((*r)["memo"], d.memo ? J(*d.memo) : J(nullptr));
      EXPECT_EQ((*r)["block_hash"], chain->block_hash(height));
    }
  }

  static uint64_t sum_of(const std::vector<Deposit>& deposits, std::string_view pool, const std::vector<J>& book) {
    uint64_t s = 0;
    for (const auto& d : deposits)
      if ((book.at(d.entry)["kind"] == "sapling") == (pool == "sapling")) s += d.value;
    return s;
  }

  static J without_status(J answer) {
    answer.erase("status");
    return answer;
  }

  ServerRunner server;
  std::vector<J> book;
};

TEST_F(ExchangeDay, DepositsWithdrawalAndShieldOverTheSocket) {
  serve();
  const auto& c = server.client;
  servertest::wait_synced(c, 103);

  // ---- The address book: twelve customers, every third one on Sapling.
  for (size_t i = 0; i < 12; ++i) {
    char label[32];
    std::snprintf(label, sizeof label, "customer-%02zu", i);
    J params = {{"label", label}};
    if (i % 3 == 2) params["kind"] = "sapling";
    const J e = c.call("new_deposit_address", params);
    ASSERT_TRUE(e.is_object()) << c.last.body;
    EXPECT_EQ(e["kind"], i % 3 == 2 ? "sapling" : "unified") << "a wallet with an Orchard key hands out unified";
    EXPECT_EQ(e["label"], label);
    EXPECT_EQ(e["created_height"], 103);
    book.push_back(e);
  }
  std::set<uint64_t> indexes;
  std::set<std::string> addresses;
  for (const auto& e : book) {
    indexes.insert(e["index"].get<uint64_t>());
    addresses.insert(e["address"].get<std::string>());
  }
  EXPECT_EQ(indexes.size(), 12u);
  EXPECT_EQ(addresses.size(), 12u);
  const J listed = c.call("list_deposit_addresses");
  EXPECT_EQ(listed, (J{{"addresses", book}, {"offset", 0}, {"total", 12}})) << c.last.body;

  // ---- Deposits: six at block 104, six at block 125, tip 127.
  const std::vector<Deposit> early = {{0, 1'010'000, "invoice 0"}, {1, 1'020'000, std::nullopt},
                                      {2, 1'030'000, "invoice 2"}, {3, 1'040'000, std::nullopt},
                                      {4, 1'050'000, std::nullopt}, {5, 1'060'000, "invoice 5"}};
  const std::vector<Deposit> late = {{6, 2'070'000, std::nullopt}, {7, 2'080'000, "invoice 7"},
                                     {8, 2'090'000, std::nullopt}, {9, 2'100'000, std::nullopt},
                                     {10, 2'110'000, "invoice 10"}, {11, 2'120'000, std::nullopt}};
  const CoinbaseSpec blank{.transparent_address = foreign_taddr};
  chain->mine(block_of(early));
  chain->mine_n(20, blank);
  chain->mine(block_of(late));
  chain->mine_n(2, blank);
  ASSERT_EQ(chain->height(), 127u);
  servertest::wait_synced(c, 127);

  // Page by page, five at a time: the wallet's own three notes of blocks 1
  // and 2 and the twelve deposits, each once, in deposit order.
  const Listing first = servertest::list_all(c, std::nullopt, 5);
  ASSERT_TRUE(first.reorg.is_null()) << first.reorg;
  ASSERT_EQ(first.rows.size(), 15u);
  EXPECT_EQ(first.pages, 3u);
  const auto first_ids = servertest::ids_of(first.rows);
  EXPECT_EQ(std::set<std::string>(first_ids.begin(), first_ids.end()).size(), 15u);
  EXPECT_TRUE(std::is_sorted(first.rows.begin(), first.rows.end(),
                             [](const J& a, const J& b) { return a["height"] < b["height"]; }));
  expect_rows_show(first.rows, early, 104, 127);
  expect_rows_show(first.rows, late, 125, 127);
  EXPECT_EQ(first.next_cursor, "v1:127:" + chain->block_hash(127));
  // Nothing new after the last cursor.
  const Listing nothing = servertest::list_all(c, first.next_cursor, 5);
  EXPECT_TRUE(nothing.rows.empty());
  EXPECT_EQ(nothing.next_cursor, first.next_cursor);

  // ---- A reorganisation drops block 125 and the two after it. The new
  // block 125 pays three of the late deposits again and a second deposit to
  // customer 3; the other three late deposits are gone.
  const std::vector<Deposit> replayed = {{6, 2'070'000, std::nullopt}, {7, 2'080'000, "invoice 7"},
                                         {8, 2'090'000, std::nullopt}, {3, 3'040'000, "second"}};
  chain->reorg(3, {block_of(replayed), blank, blank, blank});
  ASSERT_EQ(chain->height(), 128u);
  servertest::wait_synced(c, 128);

  const Listing noticed = servertest::list_all(c, first.next_cursor, 5);
  ASSERT_TRUE(noticed.reorg.is_object()) << "the cursor's block is gone";
  EXPECT_TRUE(noticed.rows.empty());
  EXPECT_EQ(noticed.reorg, (J{{"cursor_height", 127}, {"rewind_cursor", "v1:107:" + chain->block_hash(107)}}));
  // The exchange drops what it booked above the rewind height and lists
  // again from there.
  std::vector<J> ledger;
  for (const auto& r : first.rows)
    if (r["height"].get<uint32_t>() <= 107) ledger.push_back(r);
  const Listing again = servertest::list_all(c, noticed.reorg["rewind_cursor"].get<std::string>(), 5);
  ASSERT_TRUE(again.reorg.is_null());
  ledger.insert(ledger.end(), again.rows.begin(), again.rows.end());
  const Listing now = servertest::list_all(c, std::nullopt, 5);
  EXPECT_EQ(servertest::ids_of(ledger), servertest::ids_of(now.rows)) << "nothing lost, nothing twice";
  ASSERT_EQ(now.rows.size(), 3u + early.size() + replayed.size());
  expect_rows_show(now.rows, early, 104, 128);
  expect_rows_show(now.rows, replayed, 125, 128);
  for (uint64_t gone : {2'100'000u, 2'110'000u, 2'120'000u}) EXPECT_EQ(row_of(now.rows, gone), nullptr) << gone;

  // ---- Receipts of customer 3, by address and by index: the deposit of
  // block 104 has 25 confirmations, the one of block 125 only 4.
  const J by_address = c.call("received_by_address", {{"address", book[3]["address"]}});
  ASSERT_TRUE(by_address.is_object()) << c.last.body;
  EXPECT_EQ(by_address["received"], 1'040'000 + 3'040'000);
  EXPECT_EQ(by_address["pending"], 0);
  EXPECT_EQ(by_address["minconf"], 1);
  EXPECT_EQ(by_address["label"], "customer-03");
  EXPECT_EQ(by_address["deposits"].size(), 2u);
  const J by_index = c.call("received_by_address", {{"index", book[3]["index"]}, {"minconf", 10}});
  ASSERT_TRUE(by_index.is_object()) << c.last.body;
  EXPECT_EQ(by_index["address"], book[3]["address"]);
  EXPECT_EQ(by_index["received"], 1'040'000);
  EXPECT_EQ(by_index["pending"], 3'040'000);

  // ---- Balance: the wallet's own 150,000 Sapling zats and the deposits on
  // the chain now; with minconf 10 those of block 125 are unconfirmed.
  const uint64_t own_sapling = kSapling30k + kSapling20k + kSapling100k;
  const J bal = c.call("balance");
  ASSERT_TRUE(bal.is_object()) << c.last.body;
  const uint64_t sapling_now = own_sapling + sum_of(early, "sapling", book) + sum_of(replayed, "sapling", book);
  const uint64_t orchard_now = sum_of(early, "orchard", book) + sum_of(replayed, "orchard", book);
  EXPECT_EQ(bal["sapling"], sapling_now);
  EXPECT_EQ(bal["orchard"], orchard_now);
  EXPECT_EQ(bal["unconfirmed"], 0);
  EXPECT_EQ(bal["total"], sapling_now + orchard_now);
  EXPECT_EQ(bal["scanned_height"], 128);
  const J bal10 = c.call("balance", {{"minconf", 10}});
  ASSERT_TRUE(bal10.is_object()) << c.last.body;
  EXPECT_EQ(bal10["unconfirmed"], sum_of(replayed, "sapling", book) + sum_of(replayed, "orchard", book));
  EXPECT_EQ(bal10["total"], bal["total"]);

  // ---- A withdrawal, and the same request again while it is pending: one
  // transaction, the same answer, the raw transaction never in an answer.
  const J pay = {{"request_id", "wd-0001"},
                 {"payments", J::array({{{"address", receiver_sapling(0)}, {"amount", 15'000}, {"memo", "order 17"}}})}};
  const J sent = c.call("send", pay);
  ASSERT_TRUE(sent.is_object()) << c.last.body;
  const std::string txid = sent["txid"].get<std::string>();
  EXPECT_FALSE(sent.contains("raw_hex"));
  EXPECT_EQ(sent["request_id"], "wd-0001");
  EXPECT_EQ(sent["payments"], J::array({{{"amount", 15'000}, {"memo", "order 17"}, {"to", receiver_sapling(0)}}}));
  EXPECT_EQ(sent["status"]["status"], "pending");
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{txid});
  const J repeat = c.call("send", pay);
  ASSERT_TRUE(repeat.is_object()) << c.last.body;
  EXPECT_EQ(repeat, sent);
  const auto raws = sent_raw();
  ASSERT_FALSE(raws.empty());
  EXPECT_TRUE(std::all_of(raws.begin(), raws.end(), [&](const std::string& r) { return r == raws[0]; }))
      << "a repeat may send the same transaction again, never another one";
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{txid});

  chain->mine(blank);
  servertest::wait_synced(c, 129);
  const J mined = c.call("tx_status", {{"txid", txid}});
  EXPECT_EQ(mined, (J{{"confirmations", 1},
                      {"expiry_height", sent["expiry_height"]},
                      {"final", false},
                      {"height", 129},
                      {"request_id", "wd-0001"},
                      {"status", "mined"},
                      {"txid", txid}}))
      << c.last.body;
  // Mined: the repeat answers the record with its fresh status and sends
  // nothing.
  const size_t sends_before = sent_raw().size();
  const J late_repeat = c.call("send", pay);
  ASSERT_TRUE(late_repeat.is_object()) << c.last.body;
  EXPECT_EQ(without_status(late_repeat), without_status(sent));
  EXPECT_EQ(late_repeat["status"], mined);
  EXPECT_EQ(sent_raw().size(), sends_before);
  // The change came back: the Sapling pool lost the payment and the fee.
  const J after_send = c.call("balance");
  EXPECT_EQ(after_send["sapling"], sapling_now - 15'000 - sent["fee"].get<uint64_t>()) << c.last.body;

  chain->mine_n(20, blank);
  servertest::wait_synced(c, 149);
  const J final_status = c.call("confirmations", {{"txid", txid}});
  EXPECT_EQ(final_status["confirmations"], 21) << c.last.body;
  EXPECT_EQ(final_status["final"], true);
  EXPECT_EQ(c.call("tx_status", {{"txid", txid}}), final_status);
  EXPECT_EQ(received().first, (std::vector<Received>{{15'000, "order 17"}}));

  // ---- A shield of two of the three mature mined coins.
  const J shielded = c.call("shield", {{"request_id", "sh-1"}, {"max_inputs", 2}});
  ASSERT_TRUE(shielded.is_object()) << c.last.body;
  EXPECT_EQ(shielded["shield"], true);
  EXPECT_EQ(shielded["payments"], J::array());
  EXPECT_EQ(shielded["status"]["status"], "pending");
  EXPECT_FALSE(shielded.contains("raw_hex"));
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{shielded["txid"].get<std::string>()});
  chain->mine(blank);
  servertest::wait_synced(c, 150);
  const J shield_status = c.call("tx_status", {{"txid", shielded["txid"]}});
  EXPECT_EQ(shield_status["status"], "mined") << c.last.body;
  EXPECT_EQ(shield_status["request_id"], "sh-1");
  const J after_shield = c.call("balance");
  EXPECT_EQ(after_shield["total"].get<uint64_t>(),
            after_send["total"].get<uint64_t>() + 2 * kCoinbase - shielded["fee"].get<uint64_t>())
      << c.last.body;

  const J info = c.call("getinfo");
  EXPECT_EQ(info["address_book"], 12);
  EXPECT_EQ(info["sync"]["last_error"], nullptr) << info;
  server.halt();
  // Everything the day changed is in the wallet file.
  const auto stored_data = stored();
  EXPECT_EQ(stored_data.exchange.addresses.size(), 12u);
  EXPECT_EQ(stored_data.exchange.sends.size(), 2u);
}

}  // namespace
