// Deposits through the server on a wallet synced against the loopback test
// node: pages by cursor, receipts of a book address, the status answer of a
// caught-up wallet.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server_rpc/server_support.hpp"
#include "support/refused_hashes.hpp"

namespace {

using namespace rpctest;
using Names = std::vector<std::string>;

using ServerListing = ServedChainTest<synctest::SyncTest>;

// Two book addresses of different kinds each get one note in the same block; the listing must
// return exactly those two deposits, one per page in either order, and then an empty page.
TEST_F(ServerListing, DepositsPageByPage) {
  // These first blocks pay their coinbase to foreign_taddr, so no deposit exists before the book
  // entries; the later checks count on exactly two deposits.
  chain->mine_n(2, synctest::CoinbaseSpec{.transparent_address = foreign_taddr});
  sync_served();
  const Json alice = result_of(call(serve(), "new_deposit_address", R"({"label":"alice"})"));
  // Alice gives no kind and gets a unified address, as the check below shows; bob asks for Sapling
  // and has no label.
  const Json bob = result_of(call(serve(), "new_deposit_address", R"({"kind":"sapling"})"));
  ASSERT_TRUE(alice.is_object() && bob.is_object());
  EXPECT_EQ(alice.at("kind"), "unified");

  const auto& keys = serve().wallet.keys();
  synctest::CoinbaseSpec spec{.transparent_address = foreign_taddr};
  // Each note goes to the address at the index the server returned; the Sapling lookup yields a
  // pair whose second member is the address.
  spec.orchard.push_back(synctest::out(*keys.orchard_address_at(alice.at("index").get<uint64_t>()), 1000));
  spec.sapling.push_back(synctest::out(keys.sapling_address_at(bob.at("index").get<uint64_t>())->second, 2000));
  chain->mine(spec);
  sync_served();

  // address_book counts the two entries created above.
  const Json info = result_of(call(serve(), "getinfo"));
  EXPECT_EQ(info.at("caught_up"), true);
  EXPECT_EQ(info.at("node_tip"), chain->height());
  EXPECT_EQ(info.at("scanned_height"), chain->height());
  EXPECT_EQ(info.at("address_book"), 2);

  // A set is used because the order of the two deposits is not fixed here. The null cursor starts
  // from the beginning, and with limit 1 only the first page reports more.
  std::set<uint64_t> values;
  Json cursor = nullptr;
  for (int page = 0; page < 2; ++page) {
    const Json p = result_of(call(serve(), "list_deposits", Json{{"limit", 1}, {"minconf", 1}, {"cursor", cursor}}.dump()));
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(names(p), (Names{"catching_up", "deposits", "final", "horizon_height", "minconf", "more", "next_cursor",
                               "scanned_height"}));
    ASSERT_EQ(p.at("deposits").size(), 1u);
    EXPECT_EQ(p.at("more"), page == 0);
    EXPECT_EQ(p.at("scanned_height"), chain->height());
    values.insert(p.at("deposits")[0].at("value").get<uint64_t>());
    // next_cursor is a string even on the last page, so a caller can resume from it later.
    cursor = p.at("next_cursor");
    ASSERT_TRUE(cursor.is_string());
  }
  EXPECT_EQ(values, (std::set<uint64_t>{1000, 2000}));
  // Resuming from the last cursor gives no rows and more false, not an error.
  const Json last = result_of(call(serve(), "list_deposits", Json{{"minconf", 1}, {"cursor", cursor}}.dump()));
  EXPECT_EQ(last.at("deposits"), Json::array());
  EXPECT_EQ(last.at("more"), false);

  // Alice's note was paid to her Orchard receiver, so her one deposit is in the orchard pool and
  // she has received 1000 in total.
  const Json received =
      result_of(call(serve(), "received_by_address", Json{{"address", alice.at("address")}, {"minconf", 1}}.dump()));
  EXPECT_EQ(received.at("received"), 1000);
  EXPECT_EQ(received.at("label"), "alice");
  EXPECT_EQ(received.at("in_address_book"), true);
  ASSERT_EQ(received.at("deposits").size(), 1u);
  EXPECT_EQ(received.at("deposits")[0].at("label"), "alice");
  EXPECT_EQ(received.at("deposits")[0].at("pool"), "orchard");
}

// The node will not answer the block of the exchange's cursor, on a chain
// that never changed: the listing is the node's error (a -32000 error of
// kind Rpc with the node's code), never a page telling a reorganisation;
// once the node answers, the same call pages on.
TEST_F(ServerListing, ACursorBlockTheNodeWillNotAnswerIsTheNodesError) {
  // The deposits are at block 5 on a chain mined to 8. The one-row first page reports more, so
  // block 5 holds at least two deposits.
  mine_deposit_chain(5, 8);
  sync_served();
  const Json first = result_of(call(serve(), "list_deposits", R"({"limit":1,"minconf":1})"));
  ASSERT_EQ(first.at("deposits").size(), 1u) << first.dump();
  ASSERT_EQ(first.at("more"), true);
  // Both calls below use this same params text, so the retry is the identical request.
  const std::string params = Json{{"cursor", first.at("next_cursor")}, {"limit", 1}, {"minconf", 1}}.dump();

  // Only the hash of block 5, the cursor's block, is refused.
  testsupport::refuse_hashes(node, chain, [](uint32_t h) { return h == 5; });
  const std::string message = testsupport::refused_listing(5);
  EXPECT_EQ(error_of(call(serve(), "list_deposits", params)),
            (Json{{"code", -32000},
                  {"data", {{"code", testsupport::kRefusedCode}, {"kind", "Rpc"}, {"message", message}}},
                  {"message", message}}));

  // The node answers from the chain again, and the unchanged cursor now yields the other deposit
  // of block 5.
  node.clear_scripts();
  const Json again = result_of(call(serve(), "list_deposits", params));
  EXPECT_FALSE(again.contains("reorg")) << again.dump();
  ASSERT_EQ(again.at("deposits").size(), 1u) << again.dump();
  EXPECT_EQ(again.at("deposits")[0].at("height"), 5);
  EXPECT_NE(again.at("deposits")[0].at("id"), first.at("deposits")[0].at("id"));
  EXPECT_EQ(again.at("more"), false);
}

}  // namespace
