// The answer objects of the methods on a wallet with notes: members, null
// rules, the status answer, paging of the address book, rescan.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "exchange/book.hpp"
#include "exchange/server/methods.hpp"
#include "rpc/client.hpp"
#include "server_rpc/server_wallet.hpp"
#include "testnode/test_node.hpp"
#include "util/hex.hpp"

namespace {

using namespace rpctest;
using Names = std::vector<std::string>;

// Fixture for the rescan tests: a loopback node is started at most once and can be shared by every
// row of a table test, which rebuilds the wallet but keeps the fixture.
class Results : public ServerWallet {
 protected:
  // Points the wallet at a loopback node at block 1000, the block the test
  // wallet has scanned to: the server's rescan asks it for its tip first.
  void node_at_the_wallets_tip() {
    // The node keeps running across rows, so it is started only on the first call.
    if (!node_started_) {
      // The scripted answer is in place before start, so the first request the server sends
      // already reads block 1000.
      node_.set_result("getblockchaininfo", testnode::Json{{"blocks", 1000}});
      node_.start();
      node_started_ = true;
    }
    // This runs on every call, outside the guard, so a wallet rebuilt by make in a later row
    // points at the node that is already running.
    tw->data().rpc.url = node_.url();
  }

 private:
  testnode::TestNode node_;
  // Stays true after the first start so that later calls skip set_result and start.
  bool node_started_ = false;
};

// The whole note is compared as a string in each rescan answer, so any change to the server's
// wording must also be made here.
constexpr const char* kRescanNote =
    "the background sync scans again from the block in start: 20 blocks below the birthday, or lower where a "
    "payment the wallet answers for may lie; list_deposits answers catching_up until it has passed your cursor";

// Right after start no chain info and no sync round exist, so node_tip and every sync member are
// null or zero, and caught_up is false even though the scan stands at 1000.
TEST_F(Results, StatusRightAfterStart) {
  state().birthday = 900;
  state().start = 880;
  tip();
  // Only the count of entries is reported, so two default entries give address_book 2.
  tw->data().exchange.addresses.resize(2);
  const Json want = Json::parse(R"({"address_book":2,"birthday":900,"caught_up":false,"deep_reorganisation":null,"default_minconf":7,
      "final_confirmations":21,"held_payments":[],"mined_after_expired":[],"network":"Testnet","node_tip":null,
      "scan_start":880,"scanned_height":1000,
      "sync":{"caught_up":false,"last_error":null,"last_ok":null,"rounds":0},"verdicts_withdrawn":[],
      "version":"0.4.0","view":"full","watch_only":false})");
  // The minconf given to serve on this first call is reported as default_minconf 7.
  EXPECT_EQ(result_of(call(serve(7), "getinfo")), want);
  // sync_status must answer exactly the object getinfo answers, including the default_minconf of 7
  // from the first call.
  EXPECT_EQ(result_of(call(serve(), "sync_status")), want);
}

TEST_F(Results, StatusFollowsTheScanTheNodeAndTheSyncThread) {
  tip().height = 1000;
  struct Row {
    std::optional<uint32_t> scanned, node;
    uint32_t transparent;
    bool caught_up;
  };
  // Only the first row has all three heights equal at 1000. Each other row breaks one thing: node
  // unknown, node one block ahead, transparent scan one block behind, no shielded scan tip, or
  // shielded scan one block behind.
  const Row rows[] = {
      {1000, 1000, 1000, true},  {1000, std::nullopt, 1000, false}, {1000, 1001, 1000, false},
      {1000, 1000, 999, false},  {std::nullopt, 1000, 1000, false}, {999, 1000, 1000, false},
  };
  // Every row sets the scan tip, the transparent height and the chain info, so no row inherits
  // state from the row before it.
  for (const auto& row : rows) {
    wallet::Wallet& w = served();
    if (row.scanned) {
      w.data().sapling->tip = records::ScanPoint{};
      w.data().sapling->tip->height = *row.scanned;
    } else {
      w.data().sapling->tip.reset();
    }
    w.data().transparent.height = row.transparent;
    if (row.node) {
      rpc::ChainInfo info;
      info.blocks = *row.node;
      w.set_chain_info(info);
    } else {
      w.set_chain_info(std::nullopt);
    }
    const Json r = result_of(call(serve(), "getinfo"));
    // The default is the opposite of the expected value, so a missing caught_up member fails
    // instead of passing.
    EXPECT_EQ(r.value("caught_up", !row.caught_up), row.caught_up) << r.dump();
    EXPECT_EQ(r.at("node_tip"), row.node ? Json(*row.node) : Json(nullptr));
    EXPECT_EQ(r.at("scanned_height"), row.scanned ? Json(*row.scanned) : Json(nullptr));
  }

  {
    // The status is written under status_mu, the mutex its member sits beside, and getinfo must
    // copy each of its four members into the sync object.
    std::lock_guard lock(serve().status_mu);
    serve().status = server::SyncStatus{.rounds = 3, .last_ok = 1700000000, .last_error = "node unreachable: x",
                                        .caught_up = true};
  }
  EXPECT_EQ(result_of(call(serve(), "getinfo")).at("sync"),
            Json::parse(R"({"caught_up":true,"last_error":"node unreachable: x","last_ok":1700000000,"rounds":3})"));
}

// The scan starts below its birthday; a payment past its expiry that the
// scan cannot judge is held, with the block a rescan must start at; a
// withdrawal found mined after it read "expired" is named until the end.
TEST_F(Results, StatusNamesTheScanStartHeldPaymentsAndWithdrawalsMinedAfterExpiry) {
  // Birthday 920 and scan start 900 differ, so the answer must report each one separately.
  state().birthday = 920;
  state().start = state().lookup_from = 900;
  tip();  // block 1000
  auto pending = [](uint8_t id, uint32_t expiry, uint32_t window) {
    return records::PendingTx{
        .txid = extest::txid_of(id), .expiry_height = expiry, .raw_hex = "00", .window_from = window};
  };
  // With the scan start at 900, 0xA's window of 880 lies below it and is held. 0xB's window of 905
  // is at or above it and is not held.
  tw->data().pending = {
      pending(0xA, 950, 880),  // past its expiry, its window below the scan: held
      pending(0xB, 950, 905),  // past its expiry, its window scanned: the next round gives it up
      pending(0xC, 990, 870),  // its expiry still within the reorganisation window of the tip
  };
  // An expiry of 1040 is above the tip of 1000, so mined_after_expired is the only thing that
  // varies between these sends.
  auto send = [](uint8_t id, bool mined_after_expired) {
    records::SendRecord r;
    r.request_id = "wd-" + std::to_string(id);
    r.txid = extest::txid_of(id);
    r.expiry_height = 1040;
    r.window_from = 960;
    r.mined_after_expired = mined_after_expired;
    return r;
  };
  // The withdrawal of 0xA, held by its pending record, is named once. That
  // of 0x9 has no pending record: an older release saved it after it was
  // final, without its final block and window, and it reads "pending".
  records::SendRecord with_pending = send(0xA, false);
  with_pending.expiry_height = 950;
  with_pending.window_from = 880;
  records::SendRecord final_before = send(0x9, false);
  final_before.expiry_height = 950;
  final_before.window_from = 0;
  // Only 0xD and 0xF are flagged, so the expected list names those two and leaves out 0xE.
  for (const auto& r : {send(0xD, true), send(0xE, false), send(0xF, true), with_pending, final_before})
    tw->data().exchange.sends[r.request_id] = r;

  const Json info = result_of(call(serve(), "getinfo"));
  EXPECT_EQ(info.at("birthday"), 920);
  EXPECT_EQ(info.at("scan_start"), 900);
  // The record with window_from 0 still reads pending, yet it must appear among the held payments
  // below.
  EXPECT_EQ(result_of(call(serve(), "tx_status", Json{{"txid", extest::txid_of(0x9)}}.dump())).at("status"), "pending");
  // 0xA appears once, with its window of 880, even though both a pending record and a send record
  // exist for it. 0x9 has no window and is held from 890, which is 60 below its expiry of 950.
  EXPECT_EQ(info.at("held_payments"),
            Json::parse(R"([{"rescan_from":880,"txid":")" + extest::txid_of(0xA) + R"("},{"rescan_from":890,"txid":")" +
                        extest::txid_of(0x9) + R"("}])"));
  EXPECT_EQ(info.at("mined_after_expired"), (Json{extest::txid_of(0xD), extest::txid_of(0xF)}));
}

// Without sapling state, birthday and scan_start read 1 and scanned_height is null. Rescan is
// refused with code -32000, and the same text appears in message and in data.message.
TEST_F(Results, NoScanStateAnswersBirthdayOneAndCannotRescan) {
  tw->data().sapling.reset();
  const Json r = result_of(call(serve(), "getinfo"));
  EXPECT_EQ(r.at("birthday"), 1);
  EXPECT_EQ(r.at("scan_start"), 1);
  EXPECT_EQ(r.at("scanned_height"), nullptr);
  EXPECT_EQ(error_of(call(serve(), "rescan")).dump(),
            R"({"code":-32000,"data":{"kind":"Internal","message":"internal error: no sapling state"},)"
            R"("message":"internal error: no sapling state"})");
}

TEST_F(Results, RescanRestartsFromTheBirthdayAndSaves) {
  node_at_the_wallets_tip();
  state().birthday = 900;
  // A note at 950 gives the wallet a scan tip, so the test can show that rescan clears it.
  add_sapling(sapling_at(0), 950, 5, extest::txid_of(1));
  // Saving first puts the tip into the stored file, so the stored checks below can only pass if
  // rescan itself saved.
  ASSERT_TRUE(w().save());
  {
    std::lock_guard lock(serve().status_mu);
    serve().status.caught_up = true;
  }
  // The start is 880, which is the birthday of 900 less 20. No payment lies lower.
  EXPECT_EQ(result_of(call(serve(), "rescan")), (Json{{"birthday", 900}, {"note", kRescanNote}, {"start", 880}}));
  // Both answers of getinfo say the wallet is not caught up any more.
  const Json info = result_of(call(serve(), "getinfo"));
  EXPECT_EQ(info.at("caught_up"), false);
  EXPECT_EQ(info.at("sync").at("caught_up"), false);
  EXPECT_EQ(info.at("birthday"), 900);
  EXPECT_EQ(info.at("scan_start"), 880);
  EXPECT_FALSE(served().data().sapling->tip);
  auto stored = testsupport::read_wallet_data(tw->path());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->sapling->tip);
  EXPECT_EQ(stored->sapling->birthday, 900u);
  EXPECT_EQ(stored->sapling->start, 880u);
}

// The scan starts 20 blocks below the birthday, or at the lowest window of a
// payment the wallet answers for when that lies lower; the birthday stays,
// and the answer says where the scan starts.
TEST_F(Results, RescanStartsAtTheLowerOfTheBirthdaysStartAndTheLowestPayment) {
  auto pending = [](uint32_t expiry, uint32_t window) {
    return records::PendingTx{
        .txid = extest::txid_of(9), .expiry_height = expiry, .raw_hex = "00", .window_from = window};
  };
  // The expiry is always 60 above the window, so each row states only its window.
  auto send = [](uint32_t window, bool expired) {
    records::SendRecord r;
    r.request_id = "wd-1";
    r.txid = extest::txid_of(8);
    r.expiry_height = window + 60;
    r.window_from = window;
    r.expired = expired;
    return r;
  };
  struct Row {
    const char* name;
    uint32_t birthday;
    std::function<void(records::WalletData&)> records;
    uint32_t start;
  };
  // Birthday 12 starts at 1, not 20 below it. A window of 850 lies below 880 and wins. A window of
  // 895 lies above and leaves 880. The earlier-version record with expiry 1020 gives 960, below
  // the 970 its birthday of 990 gives. An unfinished withdrawal's 840 wins, while a given-up one's
  // 700 is ignored.
  const Row rows[] = {
      {"a birthday within the window of block 1", 12, [](records::WalletData&) {}, 1},
      {"a payment built for block 870", 900, [&](records::WalletData& d) { d.pending = {pending(910, 850)}; }, 850},
      {"a payment built above the birthday", 900, [&](records::WalletData& d) { d.pending = {pending(955, 895)}; },
       880},
      // A record signed before windows were kept: built no lower than its
      // expiry height less 40. The note it spends, far below, bounds nothing.
      {"a payment of an earlier version spending a note of block 500", 990,
       [&](records::WalletData& d) {
         // The rows below only index notes[0], which exists because add_sapling runs before
         // row.records.
         d.sapling->tip->notes[0].height = 500;
         d.sapling->tip->notes[0].nullifier = std::string(64, 'c');
         d.pending = {pending(1020, 0)};
         d.pending[0].nullifiers = {std::string(64, 'c')};
         d.pending[0].lowest_note = 500;
       },
       960},
      {"a withdrawal not yet final", 900, [&](records::WalletData& d) { d.exchange.sends["wd-1"] = send(840, false); },
       840},
      {"a withdrawal given up", 900, [&](records::WalletData& d) { d.exchange.sends["wd-1"] = send(700, true); }, 880},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Dropping the state and calling make gives each row a fresh wallet. The node is pointed at
    // only after that, so the new wallet gets its url.
    state_.reset();
    make(data());
    node_at_the_wallets_tip();
    add_sapling(sapling_at(0), 995, 5, extest::txid_of(1));
    state().birthday = row.birthday;
    row.records(tw->data());
    // Saved before rescan, so the stored values checked below can only come from the rescan's own
    // save.
    ASSERT_TRUE(w().save());
    EXPECT_EQ(result_of(call(serve(), "rescan")),
              (Json{{"birthday", row.birthday}, {"note", kRescanNote}, {"start", row.start}}));
    const Json info = result_of(call(serve(), "getinfo"));
    EXPECT_EQ(info.at("birthday"), row.birthday);
    EXPECT_EQ(info.at("scan_start"), row.start);
    auto stored = testsupport::read_wallet_data(tw->path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->sapling->birthday, row.birthday);
    // The stored scan must begin at the reported start, not at the birthday.
    EXPECT_EQ(stored->sapling->first_block(), row.start);
  }
}

// A rescan that is refused changes nothing: the deposit rows the listings
// share are kept, not built again.
TEST_F(Results, ARefusedRescanKeepsTheDepositRows) {
  add_sapling(sapling_at(0), 995, 5, extest::txid_of(1));
  // Adding the note and then dropping the sapling state leaves deposit rows to build while making
  // rescan fail with "no sapling state".
  tw->data().sapling.reset();
  ASSERT_TRUE(w().save());
  // The deposit view is read under wallet_mu, the mutex the server uses when it holds the wallet
  // for a request.
  auto rows = [&] {
    std::lock_guard lock(serve().wallet_mu);
    return server::current_deposit_view(serve());
  };
  const auto before = rows();
  const Json refused = error_of(call(serve(), "rescan"));
  EXPECT_EQ(refused.at("data").at("kind"), "Internal") << refused;
  // The pointers are compared, not the contents, so rows that were rebuilt but hold the same
  // values would still fail.
  EXPECT_EQ(rows().get(), before.get()) << "the rows were built again";
}

TEST_F(Results, ViewAndWatchOnly) {
  const auto uivk = w().keys().encode_uivk(extest::kTestnet);
  const auto ufvk = w().keys().encode_ufvk(extest::kTestnet);
  ASSERT_TRUE(uivk && ufvk);
  // A uivk must report the view "incoming" and a ufvk the view "full". Both are watch-only.
  for (const auto& [text, encoding, view] : {std::tuple{*uivk, "uivk", "incoming"}, {*ufvk, "ufvk", "full"}}) {
    records::WalletData d = data();
    // Clearing the seed leaves the encoded viewing key as the wallet's only key.
    d.seed_phrase.clear();
    d.watch_only = records::WatchOnlyData{util::secret_text(text), encoding, 0};
    state_.reset();
    make(std::move(d));
    const Json info = result_of(call(serve(), "getinfo"));
    EXPECT_EQ(info.at("view"), view) << encoding;
    EXPECT_EQ(info.at("watch_only"), true);
    const Json balance = result_of(call(serve(), "balance"));
    EXPECT_EQ(balance.at("view"), view);
    EXPECT_EQ(balance.at("watch_only"), true);
    // Spends can only be seen with the full view, so spends_visible follows the view.
    EXPECT_EQ(balance.at("spends_visible"), std::string(view) == "full");
  }
}

TEST_F(Results, BalanceObject) {
  // With the tip at 1000 and minconf 10, this note has 1 confirmation and is counted as
  // unconfirmed. The Orchard note has 101 confirmations and counts. The total is 7 + 5 = 12.
  add_sapling(sapling_at(0), 1000, 5, extest::txid_of(1));   // 1 confirmation
  add_orchard(orchard_at(0), 900, 7, extest::txid_of(2));    // 101 confirmations
  const Json b = result_of(call(serve(), "balance"));
  EXPECT_EQ(names(b), (Names{"minconf", "orchard", "pending_change", "sapling", "scanned_height", "spendable_now",
                             "spends_visible", "total", "unconfirmed", "view", "watch_only"}));
  EXPECT_EQ(b.at("minconf"), 10);
  EXPECT_EQ(b.at("scanned_height"), 1000);
  EXPECT_EQ(b.at("orchard"), 7);
  EXPECT_EQ(b.at("unconfirmed"), 5);
  EXPECT_EQ(b.at("total"), 12);
  EXPECT_EQ(b.at("view"), "full");
  EXPECT_EQ(b.at("watch_only"), false);

  // Without a scan tip, scanned_height turns null even when minconf is given explicitly.
  served().data().sapling->tip.reset();
  EXPECT_EQ(result_of(call(serve(), "balance", R"({"minconf":1})")).at("scanned_height"), nullptr);
}

TEST_F(Results, AddressVerdicts) {
  const std::string own = address::encode_sapling(extest::kTestnet, sapling_at(3));
  const uint64_t own_index = static_cast<uint64_t>(sapling_index_at(3));
  // The leading space is stripped, and the trimmed address is echoed back in the answer.
  const Json mine = result_of(call(serve(), "validate_address", Json{{"address", " " + own}}.dump()));
  EXPECT_EQ(names(mine), (Names{"address", "can_withdraw_to", "kind", "own_index", "pays_pool", "reason", "valid"}));
  EXPECT_EQ(mine.at("address"), own);
  EXPECT_EQ(mine.at("kind"), "sapling");
  EXPECT_EQ(mine.at("valid"), true);
  EXPECT_EQ(mine.at("own_index"), own_index);
  EXPECT_EQ(mine.at("pays_pool"), "sapling");

  // An invalid address still answers every member, with null for own_index and pays_pool and a
  // string for reason.
  const Json bad = result_of(call(serve(), "validate_address", R"({"address":"nope"})"));
  EXPECT_EQ(bad.at("valid"), false);
  EXPECT_EQ(bad.at("kind"), "invalid");
  EXPECT_EQ(bad.at("can_withdraw_to"), false);
  EXPECT_EQ(bad.at("own_index"), nullptr);
  EXPECT_EQ(bad.at("pays_pool"), nullptr);
  EXPECT_TRUE(bad.at("reason").is_string());
}

TEST_F(Results, TransactionStatusMembers) {
  const std::string unknown = extest::txid_of(0xA);
  // An unknown txid is not an error: it answers status "unknown" with zero confirmations and null
  // heights, and echoes the trimmed txid.
  EXPECT_EQ(result_of(call(serve(), "tx_status", Json{{"txid", " " + unknown}}.dump())),
            Json::parse(R"({"confirmations":0,"expiry_height":null,"final":false,"height":null,"status":"unknown",)"
                        R"("txid":")" + unknown + R"("})"));

  records::SendRecord rec;
  rec.request_id = "r-1";
  rec.txid = extest::txid_of(0xB);
  rec.expiry_height = 1040;
  rec.created = 5;
  rec.rejected = "node RPC error -26: bad";
  served().data().exchange.sends["r-1"] = rec;
  // The confirmations method answers in the tx_status shape. A rejected record adds its error text
  // and its request_id.
  const Json r = result_of(call(serve(), "confirmations", Json{{"txid", rec.txid}}.dump()));
  EXPECT_EQ(r, Json::parse(R"({"confirmations":0,"error":"node RPC error -26: bad","expiry_height":1040,)"
                           R"("final":false,"height":null,"request_id":"r-1","status":"rejected","txid":")" +
                           rec.txid + R"("})"));
}

TEST_F(Results, DepositsPendingAndReceived) {
  // Under minconf 10, the two 1-confirmation deposits (5 and 4) are pending and the
  // 101-confirmation one is not, which gives two rows.
  add_sapling(sapling_at(0), 1000, 5, extest::txid_of(1), 0, extest::memo_hex({0xFF, 1}));  // 1 confirmation
  add_orchard(orchard_at(7), 900, 30, extest::txid_of(2));                                   // 101 confirmations
  add_orchard(orchard_at(7), 1000, 4, extest::txid_of(3));                                   // 1 confirmation

  const std::string at7 = *address::encode_unified(extest::kTestnet, orchard_at(7), std::nullopt);
  const Json pending = result_of(call(serve(), "pending_deposits"));
  EXPECT_EQ(names(pending), (Names{"deposits", "minconf"}));
  EXPECT_EQ(pending.at("minconf"), 10);
  ASSERT_EQ(pending.at("deposits").size(), 2u);
  const Json& arbitrary = pending.at("deposits")[0];
  EXPECT_EQ(names(arbitrary), (Names{"address", "block_hash", "confirmations", "diversifier_index", "height", "id",
                                     "in_address_book", "label", "memo", "memo_hex", "output_index", "pool", "spent",
                                     "txid", "value"}));
  // Memo bytes that are not shown as text leave memo null, while memo_hex still carries them.
  EXPECT_EQ(arbitrary.at("memo"), nullptr);
  EXPECT_EQ(arbitrary.at("memo_hex"), "ff01");
  EXPECT_EQ(arbitrary.at("label"), nullptr);
  // The Orchard deposit has no memo bytes, so the memo_hex member is missing altogether rather
  // than null.
  const Json& empty = pending.at("deposits")[1];
  EXPECT_EQ(empty.at("pool"), "orchard");
  EXPECT_FALSE(empty.contains("memo_hex"));
  EXPECT_EQ(empty.at("memo"), nullptr);

  // By index, by address (which wins over an index), by either with a minconf.
  const Json by_index = result_of(call(serve(), "received_by_address", R"({"index":7})"));
  EXPECT_EQ(names(by_index), (Names{"address", "deposits", "diversifier_index", "in_address_book", "label", "minconf",
                                    "pending", "received"}));
  EXPECT_EQ(by_index.at("diversifier_index"), 7);
  // Under minconf 10, the 30 with 101 confirmations counts as received and the 1-confirmation 4
  // counts as pending. Both appear in deposits.
  EXPECT_EQ(by_index.at("received"), 30);
  EXPECT_EQ(by_index.at("pending"), 4);
  EXPECT_EQ(by_index.at("label"), nullptr);
  EXPECT_EQ(by_index.at("deposits").size(), 2u);
  const Json by_address =
      result_of(call(serve(), "received_by_address", Json{{"address", at7}, {"index", 0}, {"minconf", 1}}.dump()));
  EXPECT_EQ(by_address.at("diversifier_index"), 7);
  // The address wins over index 0, and minconf 1 counts both deposits: 30 + 4 = 34.
  EXPECT_EQ(by_address.at("received"), 34);
  EXPECT_EQ(by_address.at("minconf"), 1);
}

TEST_F(Results, NewDepositAddressKinds) {
  struct Row {
    const char* params;
    const char* kind;
  };
  // The kind is read without regard to case, and a null or missing kind means unified. Orchard is
  // answered as unified.
  const Row rows[] = {
      {"{}", "unified"},
      {R"({"kind":null,"label":"alice"})", "unified"},
      {R"({"kind":"ORCHARD"})", "unified"},
      {R"({"kind":"Sapling","label":null})", "sapling"},
  };
  // A wallet whose only key is a Sapling one, for the end.
  auto sapling_only = w().keys().encode_sapling_uivk(extest::kTestnet);
  ASSERT_TRUE(sapling_only);
  uint64_t last = 0;
  for (const auto& row : rows) {
    const Json e = result_of(call(serve(), "new_deposit_address", row.params));
    EXPECT_EQ(e.at("kind"), row.kind) << row.params;
    EXPECT_EQ(e.at("created_height"), 1000);
    // The label member appears only when a string label was given. A null label leaves it out.
    const bool labelled = Json::parse(row.params).value("label", Json()).is_string();
    Names want{"address", "created", "created_height", "index", "kind"};
    if (labelled) want.push_back("label");
    EXPECT_EQ(names(e), want) << row.params;
    // This holds only if each index is larger than the one before it.
    EXPECT_GT(e.at("index").get<uint64_t>() + 1, last);
    last = e.at("index").get<uint64_t>() + 1;
  }
  // All four rows stored an entry.
  EXPECT_EQ(served().data().exchange.addresses.size(), 4u);

  // A wallet whose only key is a Sapling one makes Sapling entries by default.
  records::WalletData d = data();
  d.seed_phrase.clear();
  d.watch_only = records::WatchOnlyData{util::secret_text(*sapling_only), "uivk", 0};
  state_.reset();
  make(std::move(d));
  // The Sapling-only uivk has no Orchard key, so the default kind falls back to sapling.
  ASSERT_FALSE(w().keys().has_orchard());
  EXPECT_EQ(result_of(call(serve(), "new_deposit_address")).at("kind"), "sapling");
}

TEST_F(Results, AddressBookPages) {
  auto& book = tw->data().exchange.addresses;
  // 10001 entries are one more than the largest page of 10000.
  for (uint64_t i = 0; i < 10001; ++i) book.push_back({i, records::AddressKind::Sapling, "a" + std::to_string(i)});
  struct Row {
    const char* params;
    size_t count;
    uint64_t first;
  };
  // The default limit is 1000. A limit of 0 still gives one entry. Nulls act as if the member were
  // absent. Offset 9999 leaves 2 entries. A limit of 50000 is capped at 10000. An offset at or
  // past the total, including the largest 32-bit values, gives an empty page.
  const Row rows[] = {
      {"{}", 1000, 0},
      {R"({"limit":0})", 1, 0},
      {R"({"limit":null,"offset":null})", 1000, 0},
      {R"({"limit":3,"offset":9999})", 2, 9999},
      {R"({"limit":50000})", 10000, 0},
      {R"({"limit":10000,"offset":1})", 10000, 1},
      {R"({"offset":10001})", 0, 0},
      {R"({"offset":4294967295,"limit":4294967295})", 0, 0},
  };
  for (const auto& row : rows) {
    const Json page = result_of(call(serve(), "list_deposit_addresses", row.params));
    EXPECT_EQ(names(page), (Names{"addresses", "offset", "total"}));
    EXPECT_EQ(page.at("total"), 10001) << row.params;
    // The offset is echoed as it was given, with 0 when it is absent or null.
    EXPECT_EQ(page.at("offset"), Json::parse(row.params).value("offset", Json(0)).is_null()
                                     ? Json(0)
                                     : Json::parse(row.params).value("offset", Json(0)));
    const Json& list = page.at("addresses");
    ASSERT_EQ(list.size(), row.count) << row.params;
    if (row.count) {
      EXPECT_EQ(list[0].at("index"), row.first);
      EXPECT_EQ(list[0].at("address"), "a" + std::to_string(row.first));
      EXPECT_EQ(list.back().at("index"), row.first + row.count - 1);
    }
  }
}

// A stored text the JSON writer refuses becomes an internal error, and the
// reply is still one that can be written.
TEST_F(Results, UnwritableTextIsAnInternalError) {
  // The label ends in a lone lead byte of a two-byte UTF-8 sequence, which nlohmann::json's dump
  // refuses.
  tw->data().exchange.addresses.push_back({0, records::AddressKind::Unified, "a0", std::string("caf\xC3", 4)});
  const Json error = error_of(call(serve(), "list_deposit_addresses"));
  EXPECT_EQ(error.at("code"), -32000);
  EXPECT_EQ(error.at("data").at("kind"), "Internal");
  // The message must start with the prefix and carry some detail after it.
  EXPECT_EQ(error.at("message").get<std::string>().rfind("internal error: ", 0), 0u);
  EXPECT_GT(error.at("message").get<std::string>().size(), std::string("internal error: ").size());
  // The request after it is served.
  EXPECT_EQ(result_of(call(serve(), "getinfo")).at("address_book"), 1);
}

}  // namespace
