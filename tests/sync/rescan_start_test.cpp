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
      if (p.in_pending) w->data().pending.push_back(records::PendingTx{.txid = txid, .expiry_height = p.expiry});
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
      // other way. Spent notes received just above a late birthday keep a
      // rescan from that birthday possible.
      {"pending spending a note", {{'a', 150, true, false, false, std::nullopt, 97}}, 97, 'a'},
      {"pending spending an old note", {{'a', 150, true, false, false, std::nullopt, 40}}, 40, 'a'},
      {"final withdrawal spending a note", {{'b', 80, false, true, false, 61, 30}}, 30, 'b'},
      {"pending mined, spending a note", {{'a', 130, true, true, false, 95, 93}}, 93, 'a'},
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
                              " or lower";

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

}  // namespace
