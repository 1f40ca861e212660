// How low a rescan must start: no reset of the scan may start above the
// lowest block it must cover to see a payment the wallet still answers for,
// or the wallet would never see that payment mined again and give it up as
// expired (and the exchange pay it twice).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "exchange/withdraw.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using namespace synctest;

// The wallet has scanned to this block in every case below.
constexpr uint32_t kTip = 100;

std::string txid_of(char c) { return std::string(64, c); }

// A payment as the wallet may hold it.
struct Payment {
  char txid;
  uint32_t expiry;
  bool in_pending = false;           // a PendingTx
  bool send_record = false;          // an exchange SendRecord
  bool rejected = false;             // of the SendRecord
  std::optional<uint32_t> mined;     // in the scanned records
  // A note of the wallet's it spends, received at this block: marked spent
  // in it when mined, named by its pending record's nullifiers otherwise.
  std::optional<uint32_t> spends_note_at = std::nullopt;
};

struct Case {
  const char* name;
  std::vector<Payment> payments;
  // The lowest block, and the payment named; none: nothing constrains.
  std::optional<uint32_t> lowest;
  char named = 0;
};

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RescanStart : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    chain->mine_n(kTip);
    ASSERT_TRUE(sync_ok().caught_up);
    synced = w->data();
  }

  // The synced wallet with `payments` added and `birthday` stored, saved.
  void hold(const std::vector<Payment>& payments, uint32_t birthday) {
    w->data() = synced;
    w->data().sapling->birthday = birthday;
    for (const auto& p : payments) {
      const std::string txid = txid_of(p.txid);
      if (p.in_pending)
        w->data().pending.push_back(records::PendingTx{.txid = txid, .expiry_height = p.expiry, .raw_hex = "05"});
      if (p.send_record) {
        const std::string id = std::string("w-") + p.txid;
        records::SendRecord r{.request_id = id, .txid = txid, .expiry_height = p.expiry};
        if (p.rejected) r.rejected = "node RPC error -26: bad-txns";
        w->data().exchange.sends.emplace(id, r);
      }
      if (p.mined) w->data().sapling->txs[txid] = records::TxInfo{.txid = txid, .height = p.mined};
      if (p.spends_note_at) {
        records::NoteRec note;
        note.txid = std::string(64, '9');
        note.height = *p.spends_note_at;
        note.nullifier = std::string(64, p.txid);
        if (p.mined) {
          note.spent_in = txid;
          note.spent_height = p.mined;
        } else if (p.in_pending) {
          w->data().pending.back().nullifiers = {note.nullifier};
        }
        w->data().sapling->tip->notes.push_back(std::move(note));
      }
    }
    ASSERT_TRUE(w->save());
  }

  records::WalletData synced;
};

template <class T>
std::optional<util::WalletError> error_of(const util::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST_F(RescanStart, NoResetStartsAboveThePaymentsTheWalletAnswersFor) {
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      // Built for block 110 or later, and a reorganisation may mine it 20
      // blocks lower.
      {"pending", {{'a', 150, true}}, 90, 'a'},
      {"pending mined", {{'a', 130, true, false, false, 95}}, 70, 'a'},
      // A withdrawal mined lower than its expiry alone would say.
      {"withdrawal mined low", {{'b', 110, false, true, false, 35}}, 35, 'b'},
      // Final, its pending record gone: the scan must pass its block
      // again, though by its expiry alone it would read "expired". Final,
      // it stays in that block.
      {"final withdrawal", {{'b', 80, false, true, false, 61}}, 61, 'b'},
      // A scan sees a payment by the notes it spends, which it can only
      // follow: a payment that sends nothing back to the wallet is seen no
      // other way.
      {"pending spending a note", {{'a', 150, true, false, false, std::nullopt, 80}}, 80, 'a'},
      {"pending spending an old note", {{'a', 150, true, false, false, std::nullopt, 40}}, 40, 'a'},
      {"final withdrawal spending a note", {{'b', 80, false, true, false, 61, 30}}, 30, 'b'},
      {"pending mined, spending a note", {{'a', 130, true, true, false, 95, 75}}, 75, 'a'},
      // Unmined and not yet past its expiry and the window: "pending".
      {"withdrawal still pending", {{'b', 90, false, true}}, 30, 'b'},
      {"withdrawal expired", {{'b', 80, false, true}}, std::nullopt},
      {"withdrawal rejected", {{'b', 150, false, true, true}}, std::nullopt},
      {"withdrawal rejected and mined", {{'b', 150, false, true, true, 99}}, std::nullopt},
      // A damaged file: a transaction that never expires.
      {"pending without expiry", {{'a', 0, true}}, 1, 'a'},
      {"expiry below the window", {{'a', 45, true}}, 1, 'a'},
      // The lowest of them is named.
      {"several",
       {{'a', 150, true}, {'b', 80, false, true}, {'c', 140, false, true, false, 100}, {'d', 120, true}},
       60,
       'd'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.lowest) {
      // Nothing constrains: a later start, given or the stored birthday,
      // is taken and stored as the birthday.
      hold(c.payments, kTip + 50);
      auto from_birthday = w->reset_scan(std::nullopt);
      ASSERT_TRUE(from_birthday) << from_birthday.error().message();
      EXPECT_EQ(*from_birthday, kTip + 50);
      hold(c.payments, 1);
      auto given = w->reset_scan(kTip + 50);
      ASSERT_TRUE(given) << given.error().message();
      EXPECT_EQ(*given, kTip + 50);
      EXPECT_EQ(read_file(path).sapling->birthday, kTip + 50);
      continue;
    }
    const uint32_t lowest = *c.lowest;
    const std::string want = "refused: cannot rescan from block " + std::to_string(lowest + 1) + ": payment " +
                              txid_of(c.named) + " is seen only by a scan from block " +
                              std::to_string(lowest) + " or lower; rescan from block " + std::to_string(lowest) +
                              " or lower" + std::string(testsupport::kOutOfViewTail);

    // A start one above, given or the stored birthday, through the
    // server's reset and the command line's rescan: refused before
    // anything changes, in memory or in the file.
    hold(c.payments, lowest + 1);
    const records::WalletData before = w->data();
    const std::string bytes = file_bytes(path);
    const uint64_t generation = w->scan_generation();
    const uint64_t progress = w->scan_progress()->scanned_height.load();
    const std::optional<util::WalletError> refusals[] = {
        error_of(w->reset_scan(lowest + 1)), error_of(w->rescan(lowest + 1, kLongBudget)),
        error_of(w->reset_scan(std::nullopt)), error_of(w->rescan(std::nullopt, kLongBudget))};
    for (const auto& e : refusals) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind, util::ErrorKind::Refused);
      EXPECT_EQ(e->message(), want);
    }
    EXPECT_EQ(w->data(), before);
    EXPECT_EQ(file_bytes(path), bytes);
    EXPECT_EQ(w->scan_generation(), generation);
    EXPECT_EQ(w->scan_progress()->scanned_height.load(), progress);

    // From the block named, the reset is taken and lowers the birthday.
    auto taken = w->reset_scan(lowest);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(*taken, lowest);
    EXPECT_EQ(read_file(path).sapling->birthday, lowest);
    EXPECT_FALSE(w->data().sapling->tip);
  }
}

// A reset throws away the scan state that showed where a payment's notes
// and block are; the next rescan may come before the scan has seen them
// again (the server's rescan returns at once, a command-line rescan's sync
// may fail). Each record keeps its floor, so every later reset is bounded as
// the full scan state bounded the first.
TEST_F(RescanStart, EveryResetAfterTheFirstIsBoundedAsTheFullScanStateBoundedIt) {
  struct Row {
    const char* name;
    Payment payment;
    uint32_t lowest;  // what the full scan state shows
  };
  // Without the scan state, the expiry alone would allow a start at 90, 20
  // and 20.
  const Row rows[] = {
      {"pending, spending a note of block 2", {'a', 150, true, false, false, std::nullopt, 2}, 2},
      {"final withdrawal, spending a note of block 30", {'b', 80, false, true, false, 61, 30}, 30},
      {"final withdrawal spending none of the wallet's notes", {'b', 80, false, true, false, 61}, 61},
  };
  enum class Reset { Server, FailedRescan };
  for (const auto& row : rows) {
    for (Reset way : {Reset::Server, Reset::FailedRescan}) {
      SCOPED_TRACE(std::string(row.name) + (way == Reset::Server ? ", server's reset" : ", failed rescan"));
      hold({row.payment}, 1);
      if (way == Reset::Server) {
        auto reset = w->reset_scan(std::nullopt);
        ASSERT_TRUE(reset) << reset.error().message();
      } else {
        node.set_error("getblockchaininfo", -28, "Loading block index\u2026");
        auto failed = w->rescan(std::nullopt, kLongBudget);
        node.clear_scripts();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, util::ErrorKind::Rpc);
      }
      ASSERT_FALSE(w->data().sapling->tip);

      const std::string want = "refused: cannot rescan from block " + std::to_string(row.lowest + 1) +
                               ": payment " + txid_of(row.payment.txid) + " is seen only by a scan from block " +
                               std::to_string(row.lowest) + " or lower; rescan from block " +
                               std::to_string(row.lowest) + " or lower" + std::string(testsupport::kOutOfViewTail);
      for (const auto& e : {error_of(w->reset_scan(row.lowest + 1)), error_of(w->rescan(row.lowest + 1, kLongBudget))}) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message(), want);
      }
      // The floor is in the file, for the next process too.
      const records::WalletData file = read_file(path);
      const uint32_t kept = row.payment.in_pending ? file.pending.at(0).scan_floor
                                                   : file.exchange.sends.begin()->second.scan_floor;
      EXPECT_EQ(kept, row.lowest);
      w.reset();
      auto reopened = wallet::Wallet::open(path, testsupport::kTestPassphrase);
      ASSERT_TRUE(reopened) << reopened.error().message();
      w.emplace(std::move(*reopened));
      const auto e = error_of(w->reset_scan(row.lowest + 1));
      ASSERT_TRUE(e);
      EXPECT_EQ(e->message(), want);
      auto taken = w->reset_scan(row.lowest);
      ASSERT_TRUE(taken) << taken.error().message();
    }
  }
}

// "Expired" is judged by the scan; a reset of the scan does not turn it
// back: the withdrawal keeps reading "expired" and does not bound rescans.
TEST_F(RescanStart, AWithdrawalThatReadsExpiredKeepsDoingSoAfterAReset) {
  // Birthday 30; unmined, expiry 60, the scan at 100: past the window.
  hold({{'b', 60, false, true}}, 30);
  const std::string txid = txid_of('b');
  ASSERT_EQ(exchange::withdrawal_status(*w, txid).status, "expired");
  for (int i = 0; i < 2; ++i) {
    auto reset = w->reset_scan(std::nullopt);
    ASSERT_TRUE(reset) << i << ": " << reset.error().message();
    EXPECT_EQ(*reset, 30u);
    EXPECT_EQ(exchange::withdrawal_status(*w, txid).status, "expired") << i;
  }
  EXPECT_TRUE(read_file(path).exchange.sends.at("w-b").expired);
  w.reset();
  auto reopened = wallet::Wallet::open(path, testsupport::kTestPassphrase);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(exchange::withdrawal_status(*reopened, txid).status, "expired");
  EXPECT_TRUE(reopened->reset_scan(std::nullopt));
}

// Past its expiry and the window, an unmined payment is given up, and the
// user told, only where the scan can see it: the scan starts at or below
// its floor, or holds every note it spends. A floor may lie below the
// wallet's first block by the reorganisation window; notes it spends below
// the scan's start mean a reset moved the scan above them.
TEST_F(RescanStart, APaymentIsGivenUpOnlyWhereTheScanCanSeeIt) {
  struct Row {
    const char* name;
    uint32_t floor;
    uint32_t birthday;
    std::optional<uint32_t> note_held;  // the note it spends, when the scan holds it
    bool spends_note;
    bool given_up;
  };
  const Row rows[] = {
      {"scan from below its floor", 40, 30, 45, true, true},
      {"floor below the first block, its note held", 15, 30, 35, true, true},
      {"floor below the first block, no note spent", 15, 30, std::nullopt, false, true},
      {"its note below the scan's start", 2, 30, std::nullopt, true, false},
  };
  const std::string txid = txid_of('a');
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    w->data() = synced;
    auto& state = *w->data().sapling;
    state.birthday = row.birthday;
    records::PendingTx p{.txid = txid, .to = "qs1payee", .amount = 1000, .expiry_height = 60};
    p.scan_floor = row.floor;
    if (row.spends_note) p.nullifiers = {std::string(64, 'e')};
    if (row.note_held) {
      records::NoteRec note;
      note.txid = std::string(64, '9');
      note.height = *row.note_held;
      note.nullifier = std::string(64, 'e');
      state.tip->notes.push_back(std::move(note));
    }
    w->data().pending = {p};
    w->data().exchange.sends = {{"w-a", records::SendRecord{.request_id = "w-a", .txid = txid, .expiry_height = 60,
                                                           .raw_hex = "05", .scan_floor = row.floor}}};
    ASSERT_TRUE(w->save());
    (void)w->take_unmade_payments();

    sync_ok();
    const auto told = w->take_unmade_payments();
    EXPECT_EQ(w->data().pending.empty(), row.given_up);
    EXPECT_EQ(told.size(), row.given_up ? 1u : 0u);
    EXPECT_EQ(exchange::withdrawal_status(*w, txid).status, row.given_up ? "expired" : "pending");
    EXPECT_EQ(read_file(path).exchange.sends.at("w-a").expired, row.given_up);
    if (!row.given_up) {
      // The way back: a rescan from its floor.
      auto refused = w->reset_scan(std::nullopt);
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().message().find("rescan from block 2 or lower"), std::string::npos);
    }
  }
}

// Until it is final, a withdrawal's floor allows for a reorganisation
// mining it, or the notes it spends, up to 20 blocks below the block it was
// built for; made just after the wallet's first block, that lies below it.
// Final, its floor is the block of the notes it spends, and a rescan from
// the wallet's first block is taken again.
TEST_F(RescanStart, AWithdrawalMadeJustAfterTheFirstBlockHoldsBackARescanFromItOnlyUntilFinal) {
  w->data() = synced;
  auto& state = *w->data().sapling;
  state.birthday = 95;
  const std::string txid = txid_of('b');
  records::NoteRec note;
  note.txid = std::string(64, '9');
  note.height = 96;
  note.nullifier = std::string(64, 'e');
  note.spent_in = txid;
  note.spent_height = 99;
  state.tip->notes.push_back(note);
  state.txs[txid] = records::TxInfo{.txid = txid, .height = 99};
  // Built for block 99: its floor was 79.
  w->data().exchange.sends = {{"w-b", records::SendRecord{.request_id = "w-b", .txid = txid, .expiry_height = 139,
                                                         .raw_hex = "05", .scan_floor = 79}}};
  ASSERT_TRUE(w->save());

  auto early = w->reset_scan(std::nullopt);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().message().find("rescan from block 79 or lower"), std::string::npos);

  chain->mine_n(20);
  sync_ok();
  ASSERT_TRUE(exchange::withdrawal_status(*w, txid).final);
  EXPECT_EQ(w->data().exchange.sends.at("w-b").scan_floor, 96u);
  auto taken = w->reset_scan(std::nullopt);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, 95u);
  auto above = w->reset_scan(97);
  ASSERT_FALSE(above);
  EXPECT_NE(above.error().message().find("rescan from block 96 or lower"), std::string::npos);
}

}  // namespace

namespace {

using namespace synctest;

class RescanFloor : public RescanStart {
 protected:
  // The floor and whether it is provisional, as the record keeps them.
  std::pair<uint32_t, bool> kept_floor(bool in_pending) const {
    const records::WalletData& data = w->data();
    if (in_pending) return {data.pending.at(0).scan_floor, data.pending.at(0).scan_floor_provisional};
    const auto& s = data.exchange.sends.begin()->second;
    return {s.scan_floor, s.scan_floor_provisional};
  }

  // The wallet reopened from its file.
  void reopen() {
    w.reset();
    auto opened = wallet::Wallet::open(path, testsupport::kTestPassphrase);
    ASSERT_TRUE(opened) << opened.error().message();
    w.emplace(std::move(*opened));
  }
};

std::string lowest_named(const util::Result<uint32_t>& s) {
  if (s) return "taken";
  const std::string& m = s.error().message();
  const auto at = m.find("rescan from block ", m.find(';'));
  if (at == std::string::npos) return m;
  const auto end = m.find(" or lower", at);
  return m.substr(at, end == std::string::npos ? std::string::npos : end + 9 - at);
}

// A record written before floors were kept, in a file whose scan state does
// not hold the payment (neither the notes it spends nor its block): a reset
// that had not finished emptied it, or the scan has not reached them yet.
// That reset was checked against the state it discarded, so the scan's start
// is the one bound left; the expiry alone (84 here) would let a rescan start
// above the note of block 2 the payment spends, which the scan would then
// never see again.
TEST_F(RescanFloor, AFloorWorkedOutFromAScanThatDoesNotHoldThePaymentIsNoHigherThanItsStart) {
  struct Row {
    const char* name;
    bool in_pending;               // else a withdrawal without a pending record
    uint32_t birthday;
    std::optional<uint32_t> tip;   // none: the scan state is empty
    uint32_t expiry;
    uint32_t floor;
  };
  const Row rows[] = {
      {"pending, empty scan", true, 1, std::nullopt, 144, 1},
      {"final withdrawal, empty scan", false, 1, std::nullopt, 144, 1},
      {"pending, empty scan from a later start", true, 30, std::nullopt, 144, 30},
      {"pending, the scan not yet at its note", true, 1, 1, 144, 1},
      // Below the start, the expiry's bound stands.
      {"pending whose expiry allows less than the start", true, 90, std::nullopt, 100, 40},
  };
  const std::string txid = txid_of('a');
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    w->data() = synced;
    auto& state = *w->data().sapling;
    state.birthday = row.birthday;
    if (row.tip) {
      state.tip->height = *row.tip;
      state.tip->notes.clear();
      state.tip->orchard_notes.clear();
      state.txs.clear();
    } else {
      state.tip.reset();
      state.history.clear();
      state.txs.clear();
    }
    w->data().pending.clear();
    w->data().exchange.sends.clear();
    if (row.in_pending) {
      records::PendingTx p{.txid = txid, .expiry_height = row.expiry, .nullifiers = {std::string(64, 'e')},
                           .raw_hex = "05"};
      w->data().pending = {p};
    } else {
      w->data().exchange.sends = {{"w-a", records::SendRecord{.request_id = "w-a", .txid = txid,
                                                             .expiry_height = row.expiry}}};
    }
    ASSERT_TRUE(w->save());
    reopen();

    const std::string named = "rescan from block " + std::to_string(row.floor) + " or lower";
    EXPECT_EQ(lowest_named(w->reset_scan(row.floor + 1)), named);
    EXPECT_EQ(lowest_named(w->reset_scan(84)), named);
    EXPECT_EQ(kept_floor(row.in_pending), std::make_pair(row.floor, true));
    // Also once more in a process that reads the provisional floor back.
    reopen();
    EXPECT_EQ(lowest_named(w->reset_scan(row.floor + 1)), named);
    auto taken = w->reset_scan(row.floor);
    ASSERT_TRUE(taken) << taken.error().message();
  }
}

// A provisional floor becomes what the scan gives once the scan holds the
// payment, so that it does not hold a rescan back for ever; a floor kept
// when the payment was signed stays as it is.
TEST_F(RescanFloor, AProvisionalFloorIsWorkedOutAgainOnceTheScanHoldsThePayment) {
  struct Row {
    const char* name;
    bool provisional;
    uint32_t floor_after;
  };
  const Row rows[] = {{"provisional", true, 40}, {"kept at signing", false, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The scan holds the note of block 40 the payment spends.
    hold({{'a', 150, true, false, false, std::nullopt, 40}}, 1);
    w->data().pending.at(0).scan_floor = 1;
    w->data().pending.at(0).scan_floor_provisional = row.provisional;
    ASSERT_TRUE(w->save());
    sync_ok();
    EXPECT_EQ(kept_floor(true), std::make_pair(row.floor_after, false));
    EXPECT_EQ(read_file(path).pending.at(0).scan_floor, row.floor_after);
    EXPECT_EQ(lowest_named(w->reset_scan(row.floor_after + 1)),
              "rescan from block " + std::to_string(row.floor_after) + " or lower");
  }
}

// Until the note a payment spends is final, a reorganisation may mine it
// again as low as the window below the scan's tip (100 here), so a floor
// worked out from it allows for that; but never below the scan's start: a
// note mined below the wallet's first block is out of every scan of it.
TEST_F(RescanFloor, AFloorWorkedOutFromANoteAllowsForAReorganisationUntilTheNoteIsFinal) {
  struct Row {
    const char* name;
    uint32_t note;
    uint32_t birthday;
    uint32_t floor;
  };
  const Row rows[] = {
      {"final note", 80, 1, 80},
      {"note of 20 confirmations", 81, 1, 81},
      {"note of 4 confirmations", 97, 1, 81},
      {"note of 4 confirmations, just above the first block", 97, 90, 90},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hold({{'a', 150, true, false, false, std::nullopt, row.note}}, row.birthday);
    reopen();
    EXPECT_EQ(lowest_named(w->reset_scan(row.floor + 1)),
              "rescan from block " + std::to_string(row.floor) + " or lower");
    EXPECT_EQ(kept_floor(true), std::make_pair(row.floor, false));
  }
}

// A withdrawal flagged "expired" (by an earlier version, or given up before
// a reorganisation deeper than the window mined it after all) that the scan
// shows mined reads "mined": the flag is cleared and it bounds a rescan like
// any mined one. Unmined, the flag stands.
TEST_F(RescanFloor, AScanShowingAWithdrawalMinedOutranksItsExpiredFlag) {
  struct Row {
    const char* name;
    std::optional<uint32_t> mined;
    const char* status;
    std::string refusal;
  };
  const Row rows[] = {
      {"mined", 61, "mined", "rescan from block 30 or lower"},
      {"not mined", std::nullopt, "expired", "taken"},
  };
  const std::string txid = txid_of('b');
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hold({{'b', 80, false, true, false, row.mined, 30}}, 1);
    auto& send = w->data().exchange.sends.at("w-b");
    send.expired = true;
    send.scan_floor = 30;
    ASSERT_TRUE(w->save());
    EXPECT_EQ(exchange::withdrawal_status(*w, txid).status, row.status);
    sync_ok();
    EXPECT_EQ(read_file(path).exchange.sends.at("w-b").expired, !row.mined);
    EXPECT_EQ(exchange::withdrawal_status(*w, txid).status, row.status);
    EXPECT_EQ(lowest_named(w->reset_scan(31)), row.refusal);
    reopen();
    EXPECT_EQ(exchange::withdrawal_status(*w, txid).status, row.status);
  }
}

}  // namespace

namespace {

}  // namespace
