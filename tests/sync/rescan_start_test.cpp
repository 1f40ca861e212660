// How low a rescan must start: a payment can be mined only within its
// window (from the block it was built for less the reorganisation window up
// to its expiry height), and the scan sees a payment of the wallet by its id
// wherever in that window it is mined. No reset may start above the window
// of a payment the wallet still answers for, or the wallet would never see
// that payment mined and give it up as expired (and the exchange pay it
// twice). What a record keeps (its window, its final block, its "expired"
// flag) outlasts every reset of the scan.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exchange/withdraw.hpp"
#include "support/files.hpp"
#include "sync/sync_fixture.hpp"
#include "support/node_tip.hpp"

namespace {

using testsupport::file_bytes;

using namespace synctest;

// The wallet has scanned to this block in every case below.
constexpr uint32_t kTip = 100;

std::string txid_of(char c) { return std::string(64, c); }

// A payment as the wallet may hold it.
struct Payment {
  char txid;
  uint32_t expiry;
  bool in_pending = false;        // a PendingTx
  bool send_record = false;       // an exchange SendRecord (beside it when both)
  uint32_t window_from = 0;       // 0: signed before the scan knew ids
  std::optional<uint32_t> mined;  // in the scanned records
  bool rejected = false;          // of the SendRecord
  bool expired = false;           // of the SendRecord
  uint32_t final_height = 0;      // of the SendRecord
};

std::string refusal(uint32_t given, char txid, uint32_t bound) {
  return "refused: cannot rescan from block " + std::to_string(given) + ": payment " + txid_of(txid) +
         " is seen only by a scan from block " + std::to_string(bound) + " or lower; rescan from block " +
         std::to_string(bound) + " or lower" + std::string(testsupport::kOutOfViewTail);
}

template <class T>
std::optional<util::WalletError> error_of(const util::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

class RescanStart : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    chain->mine_n(kTip);
    ASSERT_TRUE(sync_ok().caught_up);
    synced = w->data();
  }

  // The synced wallet with `payments` added, its scan started for
  // `birthday` (the window below it), saved.
  void hold(const std::vector<Payment>& payments, uint32_t birthday) {
    w->data() = synced;
    auto& state = *w->data().sapling;
    state.birthday = birthday;
    state.start = state.lookup_from = wallet::window_below(birthday);
    for (const auto& p : payments) {
      const std::string txid = txid_of(p.txid);
      if (p.in_pending) {
        records::PendingTx pending{.txid = txid, .expiry_height = p.expiry, .raw_hex = "05"};
        pending.window_from = p.window_from;
        w->data().pending.push_back(pending);
      }
      if (p.send_record) {
        const std::string id = std::string("w-") + p.txid;
        records::SendRecord r{.request_id = id, .txid = txid, .expiry_height = p.expiry};
        r.raw_hex = p.final_height ? "" : "05";
        r.window_from = p.window_from;
        if (p.rejected) r.rejected = "node RPC error -26: bad-txns";
        r.expired = p.expired;
        r.final_height = p.final_height;
        w->data().exchange.sends.emplace(id, r);
      }
      if (p.mined) state.txs[txid] = records::TxInfo{.txid = txid, .height = p.mined};
    }
    ASSERT_TRUE(w->save());
  }

  // The node's chain grows past every block the tests below give a rescan
  // (the highest is 116), the wallet's scan staying at kTip: a block given
  // lies at or below the node's next block, and a refusal is the payments'
  // own.
  void node_past_every_block_given() { chain->mine_n(50); }

  // The wallet reopened from its file.
  void reopen() {
    testsupport::reopen_wallet(w, path);
  }

  records::WalletData synced;
};

TEST_F(RescanStart, NoResetStartsAboveThePaymentsTheWalletAnswersFor) {
  node_past_every_block_given();
  struct Case {
    const char* name;
    std::vector<Payment> payments;
    // The lowest window, and the payment named; none: nothing bounds.
    std::optional<uint32_t> lowest;
    char named = 0;
  };
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      // Signed with the lookup: the window kept, above what its expiry
      // alone allows (90).
      {"pending with its window", {{.txid = 'a', .expiry = 150, .in_pending = true, .window_from = 95}}, 95, 'a'},
      // Signed before: built for a block no lower than its expiry less 40,
      // and a reorganisation may mine it 20 lower.
      {"pending of an earlier version", {{.txid = 'a', .expiry = 150, .in_pending = true}}, 90, 'a'},
      {"pending of an earlier version, mined",
       {{.txid = 'a', .expiry = 130, .in_pending = true, .mined = 95}},
       70,
       'a'},
      {"withdrawal mined, not final", {{.txid = 'b', .expiry = 110, .send_record = true, .mined = 95}}, 50, 'b'},
      {"withdrawal with its window, mined",
       {{.txid = 'b', .expiry = 110, .send_record = true, .window_from = 85, .mined = 95}},
       85,
       'b'},
      // Unmined and not yet past its expiry and the window: "pending".
      {"withdrawal still pending", {{.txid = 'b', .expiry = 90, .send_record = true}}, 30, 'b'},
      // Refused by the node when it was sent, but maybe relayed: until its
      // expiry is past the window.
      {"withdrawal refused, not yet expired",
       {{.txid = 'b', .expiry = 150, .send_record = true, .rejected = true}},
       90,
       'b'},
      // Final, it reads "mined" from its record whatever the scan shows.
      {"final withdrawal",
       {{.txid = 'b', .expiry = 80, .send_record = true, .window_from = 40, .mined = 61, .final_height = 61}},
       std::nullopt},
      {"final withdrawal the scan no longer shows",
       {{.txid = 'b', .expiry = 80, .send_record = true, .window_from = 40, .final_height = 61}},
       std::nullopt},
      {"withdrawal given up",
       {{.txid = 'b', .expiry = 130, .send_record = true, .window_from = 70, .expired = true}},
       std::nullopt},
      // An earlier version's reading: unmined past its expiry and the
      // window.
      {"withdrawal of an earlier version reading expired", {{.txid = 'b', .expiry = 80, .send_record = true}},
       std::nullopt},
      {"withdrawal refused, expired", {{.txid = 'b', .expiry = 70, .send_record = true, .rejected = true}},
       std::nullopt},
      // A damaged file: a transaction that never expires.
      {"pending without expiry", {{.txid = 'a', .expiry = 0, .in_pending = true}}, 1, 'a'},
      {"expiry below the window", {{.txid = 'a', .expiry = 45, .in_pending = true}}, 1, 'a'},
      // The lowest of them is named.
      {"several",
       {{.txid = 'a', .expiry = 150, .in_pending = true, .window_from = 110},
        {.txid = 'b', .expiry = 80, .send_record = true},
        {.txid = 'c', .expiry = 140, .send_record = true, .mined = 100},
        {.txid = 'd', .expiry = 120, .in_pending = true}},
       60,
       'd'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.lowest) {
      // Nothing bounds: a later block is taken and becomes the birthday;
      // without one the scan starts the window below the birthday.
      hold(c.payments, 1);
      auto given = w->reset_scan(kTip + 50, testsupport::kNodeFarAhead);
      ASSERT_TRUE(given) << given.error().message();
      EXPECT_EQ(*given, kTip + 30);
      EXPECT_EQ(w->data().sapling->birthday, kTip + 50);
      EXPECT_EQ(w->data().sapling->start, kTip + 30);
      hold(c.payments, kTip + 50);
      auto from_birthday = w->reset_scan(std::nullopt, testsupport::kNodeFarAhead);
      ASSERT_TRUE(from_birthday) << from_birthday.error().message();
      EXPECT_EQ(*from_birthday, kTip + 30);
      continue;
    }
    const uint32_t lowest = *c.lowest;

    // A block whose scan would start one above the window, through the
    // server's reset and the command line's rescan: refused before
    // anything changes, in memory or in the file.
    hold(c.payments, 1);
    const records::WalletData before = w->data();
    const std::string bytes = file_bytes(path);
    const uint64_t generation = w->scan_generation();
    const uint64_t progress = w->scan_progress()->scanned_height.load();
    for (const auto& e : {error_of(w->reset_scan(lowest + 21, testsupport::kNodeFarAhead)), error_of(w->rescan(lowest + 21, kLongBudget))}) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind, util::ErrorKind::Refused);
      EXPECT_EQ(e->message(), refusal(lowest + 21, c.named, lowest));
    }
    EXPECT_EQ(w->data(), before);
    EXPECT_EQ(file_bytes(path), bytes);
    EXPECT_EQ(w->scan_generation(), generation);
    EXPECT_EQ(w->scan_progress()->scanned_height.load(), progress);

    // A block whose scan starts at the window is taken and becomes the
    // birthday.
    auto taken = w->reset_scan(lowest + 20, testsupport::kNodeFarAhead);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(*taken, lowest);
    EXPECT_EQ(read_file(path).sapling, w->data().sapling);
    EXPECT_EQ(w->data().sapling->birthday, lowest + 20);
    EXPECT_FALSE(w->data().sapling->tip);

    // Without a block the scan starts at the window instead of refusing,
    // the birthday unchanged, or at the window below the birthday where
    // that lies lower.
    hold(c.payments, kTip + 50);
    auto server = w->reset_scan(std::nullopt, testsupport::kNodeFarAhead);
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_EQ(*server, lowest);
    EXPECT_EQ(w->data().sapling->birthday, kTip + 50);
    EXPECT_EQ(w->data().sapling->start, lowest);
    EXPECT_EQ(w->data().sapling->lookup_from, lowest);
    hold(c.payments, lowest + 10);
    auto low_birthday = w->reset_scan(std::nullopt, testsupport::kNodeFarAhead);
    ASSERT_TRUE(low_birthday) << low_birthday.error().message();
    EXPECT_EQ(*low_birthday, wallet::window_below(lowest + 10));
  }
}

// A reset throws the scan state away; the next rescan may come before the
// scan has seen anything again (the server's rescan returns at once, a
// command-line rescan's sync may fail), and a later process reads the file.
// The bounds come from the records alone, so every later reset is bounded as
// the first was.
TEST_F(RescanStart, EveryResetAfterTheFirstIsBoundedAsTheFirstWas) {
  node_past_every_block_given();
  struct Row {
    const char* name;
    Payment payment;
    uint32_t lowest;
  };
  const Row rows[] = {
      {"pending with its window", {.txid = 'a', .expiry = 150, .in_pending = true, .window_from = 40}, 40},
      {"pending of an earlier version", {.txid = 'a', .expiry = 150, .in_pending = true}, 90},
      // Mined, not final: once the scan is gone it reads "pending".
      {"withdrawal with its window, mined",
       {.txid = 'b', .expiry = 110, .send_record = true, .window_from = 85, .mined = 95},
       85},
      {"withdrawal of an earlier version, mined", {.txid = 'b', .expiry = 110, .send_record = true, .mined = 95}, 50},
  };
  enum class Reset { Server, FailedRescan };
  for (const auto& row : rows) {
    for (Reset way : {Reset::Server, Reset::FailedRescan}) {
      SCOPED_TRACE(std::string(row.name) + (way == Reset::Server ? ", server's reset" : ", failed rescan"));
      hold({row.payment}, 1);
      if (way == Reset::Server) {
        auto reset = w->reset_scan(std::nullopt, testsupport::kNodeFarAhead);
        ASSERT_TRUE(reset) << reset.error().message();
      } else {
        // The node answers the rescan's question for its tip, then the
        // sync's first question for a block fails: it is loading.
        node.set_error("getblockhash", -28, "Loading block index\u2026");
        auto failed = w->rescan(std::nullopt, kLongBudget);
        node.clear_scripts();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, util::ErrorKind::Rpc);
      }
      ASSERT_FALSE(w->data().sapling->tip);
      for (const auto& e :
           {error_of(w->reset_scan(row.lowest + 21, testsupport::kNodeFarAhead)), error_of(w->rescan(row.lowest + 21, kLongBudget))}) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message(), refusal(row.lowest + 21, row.payment.txid, row.lowest));
      }
      reopen();
      const auto e = error_of(w->reset_scan(row.lowest + 21, testsupport::kNodeFarAhead));
      ASSERT_TRUE(e);
      EXPECT_EQ(e->message(), refusal(row.lowest + 21, row.payment.txid, row.lowest));
      auto taken = w->reset_scan(row.lowest + 20, testsupport::kNodeFarAhead);
      ASSERT_TRUE(taken) << taken.error().message();
    }
  }
}

// Members earlier versions kept (the floors worked out from the notes a
// payment spends) and the block of the lowest note spent bound nothing:
// they are written back as they were read.
TEST_F(RescanStart, FloorsOfEarlierVersionsAndTheLowestNoteBoundNothing) {
  hold({{.txid = 'a', .expiry = 150, .in_pending = true, .send_record = true, .window_from = 95}}, 1);
  auto& p = w->data().pending.at(0);
  p.scan_floor = 3;
  p.scan_floor_provisional = true;
  p.lowest_note = 2;
  auto& s = w->data().exchange.sends.at("w-a");
  s.scan_floor = 3;
  s.scan_floor_provisional = true;
  s.lowest_note = 2;
  ASSERT_TRUE(w->save());
  reopen();
  EXPECT_EQ(error_of(w->reset_scan(116, testsupport::kNodeFarAhead))->message(), refusal(116, 'a', 95));
  auto taken = w->reset_scan(115, testsupport::kNodeFarAhead);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, 95u);
  const records::WalletData file = read_file(path);
  EXPECT_EQ(file.pending.at(0).scan_floor, 3u);
  EXPECT_TRUE(file.pending.at(0).scan_floor_provisional);
  EXPECT_EQ(file.pending.at(0).lowest_note, 2u);
  EXPECT_EQ(file.exchange.sends.at("w-a").scan_floor, 3u);
  EXPECT_TRUE(file.exchange.sends.at("w-a").scan_floor_provisional);
}

// "Expired" is judged by the scan; a reset of the scan does not turn it
// back: the withdrawal keeps reading "expired" and bounds no rescan.
TEST_F(RescanStart, AWithdrawalThatReadsExpiredKeepsDoingSoAfterAReset) {
  // Birthday 30; unmined, expiry 60, the scan at 100: past the window.
  hold({{.txid = 'b', .expiry = 60, .send_record = true}}, 30);
  const std::string txid = txid_of('b');
  ASSERT_EQ(exchange::withdrawal_status(*w, txid).status, "expired");
  for (int i = 0; i < 2; ++i) {
    auto reset = w->reset_scan(std::nullopt, testsupport::kNodeFarAhead);
    ASSERT_TRUE(reset) << i << ": " << reset.error().message();
    EXPECT_EQ(*reset, 10u);
    EXPECT_EQ(exchange::withdrawal_status(*w, txid).status, "expired") << i;
  }
  EXPECT_TRUE(read_file(path).exchange.sends.at("w-b").expired);
  reopen();
  EXPECT_EQ(exchange::withdrawal_status(*w, txid).status, "expired");
  EXPECT_TRUE(w->reset_scan(kTip + 50, testsupport::kNodeFarAhead));
}

// The scan sees a withdrawal by its id, though it spends and pays none of
// the wallet's notes (here the coinbase of a block, to another address).
// Until final it bounds a rescan by its window; final, it keeps its block
// and reads "mined" and final from it after any reset and reopening, and
// bounds nothing.
TEST_F(RescanStart, AFinalWithdrawalKeepsItsBlockAcrossResetsAndReopening) {
  const std::string txid = coinbase_txid(99);
  w->data() = synced;
  // Built for block 99: mined in the first block of its window.
  w->data().exchange.sends = {{"w-1", records::SendRecord{.request_id = "w-1", .txid = txid,
                                                         .expiry_height = 139, .raw_hex = "05", .window_from = 79}}};
  ASSERT_TRUE(w->save());
  // The scan passed block 99 before it knew the id.
  auto reset = w->reset_scan(95, testsupport::kNodeFarAhead);
  ASSERT_TRUE(reset) << reset.error().message();
  EXPECT_EQ(*reset, 75u);
  sync_ok();
  auto status = exchange::withdrawal_status(*w, txid);
  EXPECT_EQ(status.status, "mined");
  EXPECT_EQ(status.height, 99u);
  EXPECT_FALSE(status.final);
  EXPECT_EQ(error_of(w->reset_scan(100, testsupport::kNodeFarAhead))->message(), "refused: cannot rescan from block 100: payment " + txid +
                                                         " is seen only by a scan from block 79 or lower; rescan "
                                                         "from block 79 or lower" +
                                                         std::string(testsupport::kOutOfViewTail));

  chain->mine_n(20);
  sync_ok();
  const records::SendRecord kept = read_file(path).exchange.sends.at("w-1");
  EXPECT_EQ(kept.final_height, 99u);
  EXPECT_TRUE(kept.raw_hex.empty());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto above = w->reset_scan(kTip + 50, testsupport::kNodeFarAhead);
    ASSERT_TRUE(above) << above.error().message();
    ASSERT_FALSE(w->data().sapling->tip);
    status = exchange::withdrawal_status(*w, txid);
    EXPECT_EQ(status.status, "mined");
    EXPECT_EQ(status.height, 99u);
    EXPECT_EQ(status.confirmations, 21u);
    EXPECT_TRUE(status.final);
    reopen();
    EXPECT_EQ(exchange::withdrawal_status(*w, txid), status);
  }
}

// A withdrawal given up and read "expired" (or refused by the node) that the
// scan then shows mined, by its id, reads "mined": the flag is cleared, the
// record keeps that it was mined after all, and the round that found it says
// so, once, since the exchange may have paid it twice. Not yet final, the
// later rounds still show it mined.
TEST_F(RescanStart, AWithdrawalFoundMinedAfterItReadExpiredIsFlaggedAndToldOnce) {
  struct Row {
    const char* name;
    bool expired;
    bool rejected;
    bool flagged;
  };
  const Row rows[] = {
      {"given up", true, false, true},
      {"refused", false, true, true},
      {"pending", false, false, false},
  };
  const std::string txid = coinbase_txid(95);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    w->data() = synced;
    // Built for block 95.
    records::SendRecord send{.request_id = "w-1", .txid = txid, .expiry_height = 135, .raw_hex = "05",
                             .window_from = 75};
    send.expired = row.expired;
    if (row.rejected) send.rejected = "node RPC error -26: bad-txns";
    w->data().exchange.sends = {{"w-1", send}};
    ASSERT_TRUE(w->save());
    // The scan passed block 95 before it knew the id: from below it again.
    auto reset = w->reset_scan(std::nullopt, testsupport::kNodeFarAhead);
    ASSERT_TRUE(reset) << reset.error().message();
    ASSERT_LE(*reset, 75u);

    const SyncOutcome first = sync_ok();
    const records::SendRecord kept = read_file(path).exchange.sends.at("w-1");
    EXPECT_FALSE(kept.expired);
    EXPECT_EQ(kept.mined_after_expired, row.flagged);
    EXPECT_EQ(exchange::withdrawal_status(*w, txid).status, "mined");
    if (row.flagged)
      EXPECT_EQ(first.mined_after_expired,
                "mined after it read \"expired\" or \"rejected\", so the exchange may have paid it twice: " + txid);
    else
      EXPECT_FALSE(first.mined_after_expired);

    chain->mine();
    EXPECT_FALSE(sync_ok().mined_after_expired);
    reopen();
    EXPECT_EQ(w->data().exchange.sends.at("w-1").mined_after_expired, row.flagged);
    chain->mine();
    EXPECT_FALSE(sync_ok().mined_after_expired);
    EXPECT_EQ(exchange::withdrawal_status(*w, txid).status, "mined");
    EXPECT_EQ(read_file(path).exchange.sends.at("w-1").mined_after_expired, row.flagged);
  }
}

}  // namespace
