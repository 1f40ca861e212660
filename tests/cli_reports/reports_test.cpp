// The report and address commands run as a user would, against the regtest
// test node: addresses, balance, history, receive, z-address,
// unified-address, status, sync and rescan.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "cli_reports/reports_support.hpp"
#include "storage/wallet_lock.hpp"

namespace reportstest {
namespace {

using Json = nlohmann::ordered_json;

class Reports : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    make_wallet();
  }
};

std::string balance_block(const std::vector<std::string>& middle, const std::string& height,
                          const std::string& total) {
  std::string s = "Height:            " + height + "\n";
  for (const auto& l : middle) s += l + "\n";
  return s + "Total:             " + total + " TLN\n";
}

TEST_F(Reports, BalanceOfAnEmptyWallet) {
  chain->mine_n(3, pay());
  EXPECT_EQ(ok({"balance"}), balance_block({"Spendable:         0.00000000 TLN",
                                            "Immature coinbase: 0.00000000 TLN (needs 100 confirmations)",
                                            "Pending change:    0.00000000 TLN",
                                            "Shielded (Sapling): 0.00000000 TLN spendable, 0.00000000 TLN pending",
                                            "Shielded (Orchard): 0.00000000 TLN spendable, 0.00000000 TLN pending"},
                                           "3", "0.00000000"));
}

// A mined output is immature for 99 blocks after its own, must then be
// shielded on the Regtest, and is spendable at once with the run switch.
TEST_F(Reports, BalanceFollowsTheMaturityOfMinedCoins) {
  chain->mine_n(2, pay());
  chain->mine(pay(own_address(0, 0)));  // height 3, mature from block 103
  chain->mine_n(10, pay());
  const std::vector<std::string> tail = {"Pending change:    0.00000000 TLN",
                                         "Shielded (Sapling): 0.00000000 TLN spendable, 0.00000000 TLN pending",
                                         "Shielded (Orchard): 0.00000000 TLN spendable, 0.00000000 TLN pending"};
  auto with_tail = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  EXPECT_EQ(ok({"balance"}),
            balance_block(with_tail({"Spendable:         0.00000000 TLN",
                                     "Immature coinbase: 6.25000000 TLN (needs 100 confirmations; the first can be "
                                     "shielded in block 103)"}),
                          "13", "6.25000000"));

  chain->mine_n(89, pay());  // tip 102: the next block is 103
  EXPECT_EQ(ok({"balance"}),
            balance_block(with_tail({"Spendable:         0.00000000 TLN",
                                     "Immature coinbase: 0.00000000 TLN (needs 100 confirmations)",
                                     "Mined, must be shielded: 6.25000000 TLN  (shield it first: vozador-ezoraz "
                                     "shield)"}),
                          "102", "6.25000000"));
  EXPECT_EQ(ok({"--testnet-allow-unshielded-coinbase", "balance"}),
            balance_block(with_tail({"Spendable:         6.25000000 TLN",
                                     "Immature coinbase: 0.00000000 TLN (needs 100 confirmations)"}),
                          "102", "6.25000000"));
}

TEST_F(Reports, BalanceAndHistoryFailWithTheirSync) {
  node.stop();
  for (const char* command : {"balance", "history"}) {
    const Outcome o = run({command});
    EXPECT_EQ(o.status, 1) << o;
    EXPECT_EQ(o.out, "") << o;
    EXPECT_TRUE(clitest::starts_with(o.err, "error: ")) << o;
    EXPECT_EQ(lines_of(o.err).size(), 1u) << o;
  }
}

TEST_F(Reports, HistoryListsMinedCoinsNewestFirst) {
  chain->mine(pay(own_address(0, 0)));
  chain->mine(pay());
  chain->mine(pay(own_address(0, 0)));
  const std::string row3 = coinbase_txid(3) + "        3 +6.25000000 TLN coinbase\n";
  const std::string row1 = coinbase_txid(1) + "        1 +6.25000000 TLN coinbase\n";
  EXPECT_EQ(ok({"history"}), row3 + row1);
  EXPECT_EQ(ok({"history", "--limit", "1"}), row3);
}

// Unmined sends first, each with its fee, its kind and its counterpart; the
// memos of received notes below their row.
TEST_F(Reports, HistoryShowsPendingSendsAndMemos) {
  auto keys = keys::WalletKeys::from_seed(opentest::seed(), kNet);
  ASSERT_TRUE(keys);
  testnode::ShieldedOut note;
  note.address = keys->keys.sapling_address_at(0)->second;
  note.value = 150000000;
  note.memo.fill(0);
  const std::string memo = "invoice 7";
  std::copy(memo.begin(), memo.end(), note.memo.begin());
  testnode::CoinbaseSpec spec = pay();
  spec.sapling.push_back(note);
  chain->mine(spec);
  chain->mine(pay());

  auto d = opentest::seeded(kNet);
  const std::string payee = transparent::address_of_secret(kNet, opentest::foreign_secret());
  records::PendingTx plain;
  plain.txid = std::string(64, 'a');
  plain.to = payee;
  plain.amount = 100000000;
  plain.fee = 10000;
  plain.expiry_height = 1000;
  plain.created = 1700000000;
  plain.raw_hex = "00";  // broadcast: the node holds it (below)
  records::PendingTx orchard = plain;
  orchard.txid = std::string(64, 'b');
  orchard.amount = 5;
  orchard.orchard_change = 7;
  orchard.created = 1700000100;
  d.pending = {plain, orchard};
  opentest::write_data(wallet, d);
  node.set_result("getrawmempool", testnode::Json::array({plain.txid, orchard.txid}));

  EXPECT_EQ(ok({"history"}), orchard.txid + "  pending -0.00010005 TLN fee 0.00010000 shielded (Orchard) to " + payee +
                                 "\n" + plain.txid + "  pending -1.00010000 TLN fee 0.00010000 to " + payee + "\n" +
                                 coinbase_txid(1) + "        1 +1.50000000 TLN coinbase\n    memo: invoice 7\n");
}

TEST_F(Reports, AddressesListEveryKindOfTransparentKey) {
  auto d = opentest::seeded(kNet);
  d.next_external = 2;
  d.next_internal = 1;
  opentest::write_data(wallet, d);
  const auto secret = opentest::foreign_secret();
  const std::string imported = transparent::address_of_secret(kNet, secret);
  const Outcome imp = run({"import", "--label", "cold storage"},
                          {{"TWALLET_PASSPHRASE", kPass}, {"TWALLET_WIF", wif_of(kNet, secret)}});
  ASSERT_EQ(imp.status, 0) << imp;
  EXPECT_EQ(ok({"addresses"}), own_address(0, 0) + "  Receive  m/44'/1'/0'/0/0\n" +
                                   own_address(0, 1) + "  Receive  m/44'/1'/0'/0/1\n" +
                                   own_address(1, 0) + "  Change   m/44'/1'/0'/1/0\n" +
                                   imported + "  Imported   [cold storage]\n");
}

TEST_F(Reports, ReceivePrintsTheAddressAloneAndExplainsOnStandardError) {
  const std::string explanation =
      "Transparent mining address, COINBASE ONLY: for block rewards from your miner or a pool. Nothing else can pay "
      "it. Payers use your unified address (unified-address). Shield mined coins into Orchard with `shield`.\n";
  for (const char* command : {"receive", "mining-address"}) {
    const Outcome o = run({command});
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.out, own_address(0, 0) + "\n");
    EXPECT_EQ(o.err, explanation);
  }
  // Once paid, the address is not handed out again.
  chain->mine(pay(own_address(0, 0)));
  ASSERT_EQ(ok({"sync"}), "Synced to block 1: 0 new addresses, 1 unspent transparent outputs\n");
  EXPECT_EQ(ok({"receive"}), own_address(0, 1) + "\n");
  EXPECT_EQ(ok({"receive", "--new"}), own_address(0, 2) + "\n");
  const std::string listed = ok({"addresses"});
  EXPECT_NE(listed.find(own_address(0, 2) + "  Receive  m/44'/1'/0'/0/2\n"), std::string::npos) << listed;
}

TEST_F(Reports, ShieldedAddressesStayUntilANewOneIsAsked) {
  chain->mine(pay());
  const std::string z = ok({"z-address"});
  const std::string ua = ok({"unified-address"});
  EXPECT_EQ(lines_of(z).size(), 1u);
  EXPECT_EQ(ok({"z-address"}), z);
  EXPECT_EQ(ok({"ua"}), ua);

  const std::string ua2 = ok({"ua", "--new"});
  EXPECT_NE(ua2, ua);
  EXPECT_EQ(ok({"unified-address"}), ua2);
  const std::string z2 = ok({"z-address", "--new"});
  EXPECT_NE(z2, z);
  EXPECT_NE(z2, ua2);
  EXPECT_EQ(ok({"z-address"}), z2);
}

TEST_F(Reports, StatusDescribesTheNodeAndTheScan) {
  chain->mine_n(4, pay());
  const std::vector<std::string> keys = {"reachable", "chain",  "network_matches", "blocks", "best_block_hash",
                                         "verification_progress", "peers", "synced", "error", "mode", "health",
                                         "rate_limited"};
  auto parse = [&](const std::string& out, std::string& node_line, std::string& wallet_line) {
    const auto first = out.find('\n');
    node_line = out.substr(0, first);
    const auto close = out.find("\n}\n");
    wallet_line = out.substr(close + 3);
    Json j = Json::parse(out.substr(first + 1, close + 2 - first - 1));
    std::vector<std::string> got;
    for (const auto& [k, v] : j.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
    return j;
  };
  std::string node_line, wallet_line;
  Json j = parse(ok({"status"}), node_line, wallet_line);
  EXPECT_EQ(node_line, "Node: your node at " + node.url());
  EXPECT_EQ(j["reachable"], true);
  EXPECT_EQ(j["network_matches"], true);
  EXPECT_EQ(j["blocks"], 4);
  EXPECT_EQ(j["best_block_hash"], chain->block_hash(4));
  EXPECT_EQ(j["mode"], "OwnNode");
  EXPECT_EQ(wallet_line, "Wallet: scanned to nothing yet, transparent as of 0 (birthday 1, scan starts at block 1)\n");

  ok({"sync"});
  parse(ok({"status"}), node_line, wallet_line);
  EXPECT_EQ(wallet_line, "Wallet: scanned to 4, transparent as of 4 (birthday 1, scan starts at block 1)\n");

  // A node that does not answer is described, not refused.
  node.stop();
  j = parse(ok({"status"}), node_line, wallet_line);
  EXPECT_EQ(j["reachable"], false);
  EXPECT_TRUE(j["error"].is_string());
  EXPECT_TRUE(j["blocks"].is_null());
  EXPECT_TRUE(j["health"].is_null());
}

TEST_F(Reports, StatusOfAWalletWithoutShieldedScanState) {
  auto d = opentest::seeded(kNet);
  d.sapling.reset();
  d.transparent.height = 7;
  opentest::write_data(wallet, d);
  const std::string out = ok({"status"});
  EXPECT_TRUE(
      out.ends_with("\n}\nWallet: scanned to nothing yet, transparent as of 7 (birthday 1, scan starts at block 1)\n"))
      << out;
}

// A payment past its expiry whose window lies below the scan's start is
// held, and status says from which block a rescan judges it; one whose
// window the scan covers, or whose expiry is not yet past, is not named.
TEST_F(Reports, StatusNamesThePaymentsTheScanCannotJudge) {
  auto d = opentest::seeded(kNet);
  d.sapling->birthday = 60;
  d.sapling->start = d.sapling->lookup_from = 40;
  d.sapling->tip = records::ScanPoint{.height = 100, .block_hash = std::string(64, 'e')};
  d.transparent.height = 100;
  auto pending = [](char id, uint32_t expiry, uint32_t window) {
    return records::PendingTx{
        .txid = std::string(64, id), .expiry_height = expiry, .raw_hex = "00", .window_from = window};
  };
  d.pending = {pending('a', 50, 20), pending('b', 50, 45), pending('c', 90, 10), pending('d', 60, 30)};
  // The withdrawal of 'a' is named once, by its pending record. That of 'e'
  // has none: an older release saved it after it was final, without its
  // final block and window, so it reads "pending" and is held from 60 below
  // its expiry.
  auto send = [](std::string id, char txid, uint32_t expiry, uint32_t window) {
    return std::pair{id, records::SendRecord{.request_id = id, .txid = std::string(64, txid), .expiry_height = expiry,
                                             .window_from = window}};
  };
  d.exchange.sends = {send("wd-a", 'a', 50, 20), send("wd-e", 'e', 70, 0)};
  opentest::write_data(wallet, d);
  const std::string out = ok({"status"});
  const std::string held =
      " expired unmined where the scan cannot see it, so its coins stay locked; rescan from block ";
  EXPECT_TRUE(
      out.ends_with("\n}\nWallet: scanned to 100, transparent as of 100 (birthday 60, scan starts at block 40)\n"
                    "Held: payment " + std::string(64, 'a') + held + "20 or lower\n"
                    "Held: payment " + std::string(64, 'd') + held + "30 or lower\n"
                    "Held: payment " + std::string(64, 'e') + held + "10 or lower\n"))
      << out;
}

TEST_F(Reports, SyncAndRescanSummaries) {
  chain->mine(pay(own_address(0, 0)));
  chain->mine(pay(own_address(0, 0)));
  chain->mine_n(3, pay());
  EXPECT_EQ(ok({"sync"}), "Synced to block 5: 0 new addresses, 2 unspent transparent outputs\n");
  chain->mine(pay());
  EXPECT_EQ(ok({"rescan"}), "Rescanned from block 1 to height 6\n");
  // The scan starts 20 blocks below the block given, which becomes the birthday.
  chain->mine_n(20, pay());
  EXPECT_EQ(ok({"rescan", "--birthday", "24"}), "Rescanned from block 4 to height 26\n");
  const Outcome o = run({"status"});
  EXPECT_TRUE(o.out.ends_with("Wallet: scanned to 26, transparent as of 26 (birthday 24, scan starts at block 4)\n"))
      << o;
}

// What a sync or a rescan found amiss goes to standard error as a warning,
// beside the summary: a withdrawal given up that a block holds after all, or
// a node that cannot say what its mempool holds while a payment is pending.
TEST_F(Reports, SyncAndRescanWarnOfWhatTheyFoundAmiss) {
  chain->mine_n(3, pay());
  const std::string withdrawal = coinbase_txid(2);
  auto given_up = [&](records::WalletData& d) {
    records::SendRecord send;
    send.request_id = "wd-1";
    send.txid = withdrawal;
    send.expiry_height = 3;
    send.window_from = 1;
    send.expired = true;
    d.exchange.sends[send.request_id] = send;
  };
  auto mempool_unread = [&](records::WalletData& d) {
    d.pending = {records::PendingTx{.txid = std::string(64, 'a'), .expiry_height = 1000, .raw_hex = "00"}};
    node.on("getrawmempool", [](const testnode::Json&) -> testnode::CallResult {
      return testnode::NodeError{-32601, "Method not found"};
    });
  };
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::function<void(records::WalletData&)> prepare;
    std::string summary;
    std::vector<std::string> in_warning;
  };
  const std::vector<std::string> mined = {"warning: a withdrawal or shield was mined after it read \"expired\"",
                                          "so the exchange may have paid it twice: " + withdrawal};
  const Row rows[] = {
      {"a withdrawal mined after it read expired", {"sync"}, given_up,
       "Synced to block 3: 0 new addresses, 0 unspent transparent outputs\n", mined},
      {"the same found by a rescan", {"rescan"}, given_up, "Rescanned from block 1 to height 3\n", mined},
      {"a mempool the node cannot read", {"sync"}, mempool_unread,
       "Synced to block 3: 0 new addresses, 0 unspent transparent outputs\n",
       {"warning: the node's mempool could not be read, so no pending payment was sent again: ",
        "Method not found"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    node.clear_scripts();
    auto d = opentest::seeded(kNet);
    d.sapling = clitest::current_scan_state();
    row.prepare(d);
    opentest::write_data(wallet, d);
    const Outcome o = run(row.args);
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.out, row.summary) << o;
    const auto err = lines_of(o.err);
    ASSERT_EQ(err.size(), 1u) << o;
    EXPECT_TRUE(clitest::starts_with(err[0], row.in_warning[0])) << o;
    for (const auto& part : row.in_warning) EXPECT_NE(err[0].find(part), std::string::npos) << part << "\n" << o;
  }
}

// A rescan from a block above the node's next block is refused and changes
// nothing: the wallet goes on syncing. A wallet whose first block lies above
// the node's tip (restored with a later block) cannot sync: the commands
// that send nothing say that the sync is not ready, a payment that the sync
// stops still that sending is not, and the deposit listing that listing
// deposits is not.
TEST_F(Reports, ANodeBelowTheWalletsFirstBlockStopsTheSync) {
  chain->mine_n(20, pay());
  ok({"sync"});
  const auto before = opentest::read_data(wallet);
  ASSERT_TRUE(before);
  const Outcome refused = run({"rescan", "--birthday", "500"});
  expect_error(refused, "refused: cannot rescan from block 500: the node is at block 20, and a rescan starts at or "
                        "below its next block; nothing was changed");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(opentest::read_data(wallet), before);
  EXPECT_EQ(run({"sync"}).out, "Synced to block 20: 0 new addresses, 0 unspent transparent outputs\n");

  auto later = *before;
  later.sapling = clitest::current_scan_state();
  later.sapling->birthday = 500;
  later.sapling->start = later.sapling->lookup_from = 480;
  opentest::write_data(wallet, later);
  const std::string why = "the node is at block 20, before this wallet's first block 480";
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"sync"}, "not ready to sync: " + why},
      {{"balance"}, "not ready to sync: " + why},
      {{"history"}, "not ready to sync: " + why},
      {{"send", own_address(0, 1), "1", "--yes"}, "not ready to send: " + why},
      {{"deposits"}, "not ready to list deposits: " + why},
  };
  for (const auto& [args, line] : rows) {
    const Outcome o = run(args);
    expect_error(o, line);
    EXPECT_EQ(o.out, "") << args[0];
  }
}

TEST_F(Reports, SecondProgramOnAnOpenWalletIsRefused) {
  auto lock = storage::lock_wallet(wallet);
  ASSERT_TRUE(lock);
  for (const char* command : {"balance", "addresses", "viewing-key"}) {
    const Outcome o = run({command});
    expect_error(o, "wallet is open in another program (GUI or CLI): " + wallet.string());
    EXPECT_EQ(o.out, "");
  }
}

// `... | head -1`: the reader goes away while the program still writes more
// than a pipe holds.
TEST_F(Reports, ReaderThatStopsEarlyEndsTheProgramWithoutASignal) {
  auto d = opentest::seeded(kNet);
  d.next_external = 3000;  // about 200 kB of address lines
  opentest::write_data(wallet, d);

  // A shell pipeline, as a user types it; the program starts with the
  // default action of SIGPIPE, as a shell starts it.
  const std::string script =
      "\"$0\" --network regtest --wallet \"$1\" addresses | head -1; exit \"${PIPESTATUS[0]}\"";
  const std::map<std::string, std::string> env{{"TWALLET_PASSPHRASE", kPass}};
  const Outcome o = run_shell(script, {VE_CLI_EXE, wallet.string()}, env);
  EXPECT_EQ(o.signal, 0) << o;
  EXPECT_TRUE(o.status == 0 || o.status == 1) << o;
  EXPECT_NE(o.status, 128 + SIGPIPE) << o;
  EXPECT_EQ(o.out, own_address(0, 0) + "  Receive  m/44'/1'/0'/0/0\n");

  // With the pipe closed before the first write as well.
  clitest::Run closed{.args = {"--network", "regtest", "--wallet", wallet.string(), "addresses"},
                      .env = env,
                      .out_to = clitest::OutTo::ClosedPipe};
  const Outcome c = clitest::run_program(home, closed);
  EXPECT_EQ(c.signal, 0) << c;
  EXPECT_EQ(c.status, 1) << c;
}

}  // namespace
}  // namespace reportstest
