// The server's background sync beside its requests, over the socket: a node
// that hangs holds the listing that asks it but not the other methods, a
// deposit address handed out while a round runs survives that round, and
// many clients at once during rounds all get whole answers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "server_e2e/server_fixture.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using namespace synctest;
using namespace std::chrono_literals;
using servertest::Answer;
using servertest::Gate;
using servertest::ServerRunner;
using servertest::well_formed;
using J = nlohmann::json;

class SyncBesideRequests : public SyncTest {
 protected:
  // Deposits to the wallet's first addresses at block 1, then blank blocks
  // up to `height`; the wallet synced there before the server takes it.
  void SetUp() override {
    SyncTest::SetUp();
    CoinbaseSpec b{.transparent_address = foreign_taddr};
    b.sapling = {out(sapling_addr, 40'000)};
    b.orchard = {out(orchard_addr, 60'000)};
    chain->mine(b);
    chain->mine_n(4, blank());
    sync_ok();
  }

  void TearDown() override {
    for (auto& g : gates) g->open();
    server.halt();
    SyncTest::TearDown();
  }

  CoinbaseSpec blank() const { return CoinbaseSpec{.transparent_address = foreign_taddr}; }

  void serve(std::chrono::seconds interval) {
    server.start(std::move(*w), 1, interval);
    w.reset();
    servertest::wait_synced(server.client, chain->height());
  }

  // Holds every call of `method` at a new gate until the test opens it.
  std::shared_ptr<Gate> hang(const std::string& method) {
    auto gate = std::make_shared<Gate>();
    gates.push_back(gate);
    node.on(method, [gate, c = chain, method](const Json& params) -> testnode::CallResult {
      gate->pass();
      return c->call(method, params);
    });
    return gate;
  }

  ServerRunner server;
  std::vector<std::shared_ptr<Gate>> gates;
};

TEST_F(SyncBesideRequests, AHungNodeHoldsItsListingButNotTheWallet) {
  // A long interval: after its first round the sync thread leaves the node
  // alone, and the only caller of the node is the listing below.
  serve(3600s);
  const auto& c = server.client;
  auto gate = hang("getblockhash");

  Answer listing, info;
  std::atomic<bool> listed{false}, informed{false};
  std::thread lister([&] {
    listing = c.post("list_deposits", {{"minconf", 1}});
    listed = true;
  });
  ASSERT_TRUE(gate->wait_entered()) << "the listing asks the node for block hashes";
  // The listing took its rows and let go of the wallet before asking the
  // node: a method that needs the wallet answers while the listing waits,
  // and final_confirmations needs neither.
  std::thread informer([&] {
    info = c.post("getinfo");
    informed = true;
  });
  servertest::RpcClient quick = c;
  quick.set_timeout(60s);
  EXPECT_EQ(quick.call("final_confirmations"), 21) << quick.last.status;
  EXPECT_EQ(quick.call("final_confirmations"), 21) << quick.last.status;
  EXPECT_TRUE(quick.call("balance").is_object()) << quick.last.status;
  for (int i = 0; i < 1200 && !informed; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(informed) << "getinfo waited for the listing's node";
  EXPECT_FALSE(listed);

  gate->open();
  lister.join();
  informer.join();
  ASSERT_TRUE(well_formed(listing));
  EXPECT_EQ(listing.json["result"]["deposits"].size(), 2u) << listing.body;
  ASSERT_TRUE(well_formed(info));
  EXPECT_EQ(info.json["result"]["scanned_height"], 5) << info.body;
  // Everything answers again.
  const J page = c.call("list_deposits", {{"minconf", 1}});
  EXPECT_EQ(page["deposits"], listing.json["result"]["deposits"]) << c.last.body;
  EXPECT_TRUE(c.call("balance").is_object()) << c.last.body;
}

TEST_F(SyncBesideRequests, AnAddressHandedOutDuringARoundIsNeverHandedOutAgain) {
  serve(1s);
  const auto& c = server.client;
  const J before = c.call("new_deposit_address", {{"label", "before"}});
  ASSERT_TRUE(before.is_object()) << c.last.body;

  // The next round fetches the new block and waits there for the node.
  auto gate = hang("getblock");
  chain->mine(blank());
  ASSERT_TRUE(gate->wait_entered()) << "no round asked for the new block";
  // The round took its copy of the wallet before this address existed.
  const J during = c.call("new_deposit_address", {{"label", "during"}});
  ASSERT_TRUE(during.is_object()) << c.last.body;
  EXPECT_EQ(c.call("getinfo")["scanned_height"], 5) << "the round has not applied yet";
  gate->open();
  servertest::wait_synced(c, 6);

  const J after = c.call("new_deposit_address", {{"label", "after"}});
  ASSERT_TRUE(after.is_object()) << c.last.body;
  const J book = c.call("list_deposit_addresses");
  ASSERT_TRUE(book.is_object()) << c.last.body;
  EXPECT_EQ(book["addresses"], J::array({before, during, after}));
  std::set<uint64_t> indexes;
  std::set<std::string> addresses;
  for (const auto& e : book["addresses"]) {
    indexes.insert(e["index"].get<uint64_t>());
    addresses.insert(e["address"].get<std::string>());
  }
  EXPECT_EQ(indexes.size(), 3u) << book;
  EXPECT_EQ(addresses.size(), 3u) << book;
  EXPECT_GT(after["index"], during["index"]);
  EXPECT_GT(during["index"], before["index"]);

  // The file the round's apply saved holds the address of the round's time.
  server.halt();
  const records::WalletData stored = read_file(path);
  ASSERT_EQ(stored.exchange.addresses.size(), 3u);
  EXPECT_EQ(stored.exchange.addresses[1].address, during["address"]);
  EXPECT_EQ(stored.exchange.addresses[1].index, during["index"]);
  ASSERT_TRUE(stored.sapling);
  EXPECT_GT(stored.sapling->next_diversifier, after["index"].get<uint64_t>());
}

TEST_F(SyncBesideRequests, ManyClientsDuringRoundsAllGetWholeAnswers) {
  serve(1s);
  const auto& c = server.client;
  constexpr int kClients = 6;
  constexpr size_t kRequests = 24;  // each, at least
  const std::vector<std::pair<std::string, J>> requests = {
      {"getinfo", J::object()},
      {"balance", J::object()},
      {"list_deposits", {{"minconf", 1}, {"limit", 1}}},
      {"new_deposit_address", {{"label", "busy"}}},
      {"sync_status", J::object()},
      {"final_confirmations", J::object()},
  };

  std::atomic<bool> done{false};
  std::vector<std::vector<Answer>> answers(kClients);
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t)
    clients.emplace_back([&, t] {
      // Until the miner is done, so that the rounds of its blocks run
      // beside the requests.
      for (size_t i = 0; i < kRequests || !done; ++i) {
        const auto& [method, params] = requests[(static_cast<size_t>(t) + i) % requests.size()];
        answers[t].push_back(c.post(method, params));
      }
    });
  // Rounds with work to do: a block with a deposit now and then.
  std::thread miner([&] {
    for (int i = 0; i < 8; ++i) {
      CoinbaseSpec b = blank();
      if (i % 2 == 0) b.sapling = {out(sapling_addr, 1'000 + static_cast<uint64_t>(i))};
      chain->mine(b);
      std::this_thread::sleep_for(150ms);
    }
    done = true;
  });
  miner.join();
  for (auto& t : clients) t.join();

  size_t new_addresses = 0;
  for (int t = 0; t < kClients; ++t) {
    ASSERT_GE(answers[t].size(), kRequests);
    for (size_t i = 0; i < answers[t].size(); ++i) {
      const Answer& a = answers[t][i];
      const std::string& method = requests[(static_cast<size_t>(t) + i) % requests.size()].first;
      ASSERT_TRUE(well_formed(a)) << method;
      EXPECT_TRUE(a.json.contains("result")) << method << ": " << a.body;
      const J& r = a.json["result"];
      if (method == "getinfo" || method == "sync_status") {
        EXPECT_EQ(r["network"], "Regtest") << a.body;
        EXPECT_TRUE(r["sync"]["rounds"].is_number_unsigned()) << a.body;
      } else if (method == "balance") {
        EXPECT_EQ(r["total"], r["sapling"].get<uint64_t>() + r["orchard"].get<uint64_t>() +
                                  r["unconfirmed"].get<uint64_t>())
            << a.body;
      } else if (method == "list_deposits") {
        EXPECT_EQ(r["deposits"].size(), 1u) << a.body;
      } else if (method == "new_deposit_address") {
        ++new_addresses;
        EXPECT_TRUE(r["address"].is_string()) << a.body;
      } else {
        EXPECT_EQ(r, 21);
      }
    }
  }

  // The rounds went on, and every address handed out is in the book once.
  servertest::wait_synced(c, chain->height());
  const J book = c.call("list_deposit_addresses");
  ASSERT_TRUE(book.is_object()) << c.last.body;
  EXPECT_EQ(book["total"], new_addresses);
  std::set<uint64_t> indexes;
  for (const auto& e : book["addresses"]) indexes.insert(e["index"].get<uint64_t>());
  EXPECT_EQ(indexes.size(), new_addresses);
  const J page = c.call("list_deposits", {{"minconf", 1}});
  EXPECT_EQ(page["deposits"].size(), 2u + 4u) << c.last.body;
}

}  // namespace
