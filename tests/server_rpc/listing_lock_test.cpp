// The listings and the wallet's mutex: a listing takes the rows under it and
// pages, asks the node and writes its answer without it, so the other
// methods answer while a listing waits; and the rows a listing works from
// follow every change the server makes to the wallet.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "server_rpc/server_wallet.hpp"
#include "testnode/test_node.hpp"

namespace {

using namespace rpctest;
using namespace std::chrono_literals;

// Holds every getblockcount until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;

  void wait_inside() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 300s, [&] { return released; });
  }
  bool wait_entered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

class ListingLock : public ServerWallet {
 protected:
  void SetUp() override {
    ServerWallet::SetUp();
    node.on("getblockcount", [this](const testnode::Json&) -> testnode::CallResult {
      gate.wait_inside();
      return testnode::Json(1000);
    });
    node.on("getblockhash", [this](const testnode::Json& p) -> testnode::CallResult {
      return testnode::Json(p[0].get<uint32_t>() == 1000 ? std::string(64, 'e') : std::string(64, 'f'));
    });
    // The tip a rescan asks for first, never held.
    node.set_result("getblockchaininfo", testnode::Json{{"blocks", 1000}});
    node.start();
    tw->data().rpc.url = node.url();
  }
  void TearDown() override { gate.release(); }

  Gate gate;
  testnode::TestNode node;
};

TEST_F(ListingLock, OtherMethodsAnswerWhileAListingWaitsForTheNode) {
  add_orchard(orchard_at(3), 990, 7, extest::txid_of(1));
  add_sapling(sapling_at(sapling_index_at(4)), 991, 8, extest::txid_of(2));
  serve();
  auto listing = std::async(std::launch::async, [&] { return call(serve(), "list_deposits", R"({"minconf":1})"); });
  ASSERT_TRUE(gate.wait_entered()) << "the listing never asked the node";

  // The listing now waits for the node's answer.
  auto info = std::async(std::launch::async, [&] { return call(serve(), "getinfo"); });
  auto balance = std::async(std::launch::async, [&] { return call(serve(), "balance"); });
  const bool info_answered = info.wait_for(60s) == std::future_status::ready;
  const bool balance_answered = balance.wait_for(60s) == std::future_status::ready;
  gate.release();
  EXPECT_TRUE(info_answered) << "getinfo waited for the listing";
  EXPECT_TRUE(balance_answered) << "balance waited for the listing";
  EXPECT_EQ(result_of(info.get()).at("scanned_height"), 1000);

  const Json page = result_of(listing.get());
  ASSERT_TRUE(page.is_object()) << page;
  ASSERT_EQ(page.at("deposits").size(), 2u);
  EXPECT_EQ(page.at("deposits")[0].at("value"), 7);
  EXPECT_EQ(page.at("deposits")[1].at("value"), 8);
}

// Every change the server makes shows in the next listing: a new book entry
// at an index that already has deposits, and a rescan.
TEST_F(ListingLock, RowsFollowTheServersChangesToTheWallet) {
  gate.release();
  for (uint32_t i = 0; i < 40; ++i) add_orchard(orchard_at(i), 900 + i, 100 + i, extest::txid_of(static_cast<uint8_t>(i)), i);
  auto labels = [&](std::string_view method, std::string_view params) {
    const Json r = result_of(call(serve(), method, params));
    std::map<uint64_t, Json> out;
    for (const auto& d : r.at("deposits")) out[d.at("diversifier_index").get<uint64_t>()] = d.at("label");
    return out;
  };
  const auto before = labels("pending_deposits", R"({"minconf":1000})");
  ASSERT_EQ(before.size(), 40u);
  for (const auto& [index, label] : before) EXPECT_TRUE(label.is_null()) << index;
  ASSERT_EQ(result_of(call(serve(), "list_deposits", R"({"minconf":1,"limit":1000})")).at("deposits").size(), 40u);

  const Json entry = result_of(call(serve(), "new_deposit_address", R"({"label":"zed"})"));
  const uint64_t index = entry.at("index").get<uint64_t>();
  ASSERT_LT(index, 40u);
  EXPECT_EQ(labels("pending_deposits", R"({"minconf":1000})").at(index), "zed");
  EXPECT_EQ(labels("list_deposits", R"({"minconf":1,"limit":1000})").at(index), "zed");
  const Json received = result_of(call(serve(), "received_by_address", Json{{"index", index}}.dump()));
  EXPECT_EQ(received.at("label"), "zed");
  EXPECT_EQ(received.at("deposits").size(), 1u);

  ASSERT_TRUE(result_of(call(serve(), "rescan")).is_object());
  const Json after = call(serve(), "list_deposits", R"({"minconf":1})");
  ASSERT_TRUE(after.contains("error")) << after;
  EXPECT_EQ(result_of(call(serve(), "pending_deposits", R"({"minconf":1000})")).at("deposits"), Json::array());
}

}  // namespace
