// Opening a version-1 file: the original kept beside it once, the scan state
// reset to the birthday, the file written again as version 2. Opening a file
// written before the scan knew the wallet's payments by id.
#include <gtest/gtest.h>

#include "exchange/withdraw.hpp"
#include "wallet_open/open_support.hpp"
#include "support/node_tip.hpp"

namespace {

using namespace opentest;
using util::ErrorKind;


// A version-1 wallet with a scanned shielded state and a transparent state.
records::WalletData scanned_state() {
  auto d = seeded();
  auto& s = *d.sapling;
  s.birthday = 0;
  s.next_diversifier = 7;
  s.current_diversifier = 5;
  s.tip = point(120);
  s.history = {point(118), point(119)};
  s.txs["ab"] = records::TxInfo{};
  s.note_blocks[119] = std::string(64, 'b');
  d.transparent.height = 120;
  records::StoredUtxo u;
  u.address = address_of(seed(), Network::Regtest, 0, 0);
  u.txid = std::string(64, 'c');
  u.satoshis = 5;
  u.height = 100;
  d.transparent.utxos.push_back(u);
  return d;
}

class UpgradeTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  fs::path path = dir.path() / "regtest.wallet";
  fs::path backup = dir.path() / "regtest.wallet.v1.bak";
};

TEST_F(UpgradeTest, OriginalIsKeptAndTheScanStateRestartsAtTheBirthday) {
  const auto old = scanned_state();
  write_data(path, old, 1);
  const std::string original = testsupport::read_file(path);

  auto w = wallet::Wallet::open(path, kPass);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(testsupport::read_file(backup), original);
  EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(w->scan_generation(), 1u);

  records::SaplingState want;
  want.birthday = 1;
  want.start = 1;
  want.lookup_from = 1;
  want.next_diversifier = 7;
  want.current_diversifier = 5;
  EXPECT_EQ(*w->data().sapling, want);
  EXPECT_EQ(w->data().transparent, old.transparent);

  uint32_t version = 0;
  auto back = read_data(path, &version);
  ASSERT_TRUE(back);
  EXPECT_EQ(version, 2u);
  EXPECT_EQ(*back, w->data());

  // Opened again: version 2 now, nothing more to do.
  drop(w);
  auto again = wallet::Wallet::open(path, kPass);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->scan_generation(), 0u);
  EXPECT_EQ(testsupport::read_file(backup), original);
}

TEST_F(UpgradeTest, AFailedSaveLeavesBackupAndVersionOneAndTheBackupIsNeverReplaced) {
  write_data(path, scanned_state(), 1);
  const std::string original = testsupport::read_file(path);

  // A folder at the writer's temporary path makes the upgrade's save fail
  // (the backup has a temporary path of its own).
  const fs::path blocker = storage::temp_path_for(path);
  fs::create_directories(blocker / "inner");
  auto failed = wallet::Wallet::open(path, kPass);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Io);
  EXPECT_EQ(testsupport::read_file(path), original);
  EXPECT_EQ(testsupport::read_file(backup), original);

  // The second open finds a backup and leaves it as it is, whatever it holds.
  fs::remove_all(blocker);
  write_text(backup, "an older backup");
  auto w = wallet::Wallet::open(path, kPass);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(testsupport::read_file(backup), "an older backup");
  uint32_t version = 0;
  ASSERT_TRUE(read_data(path, &version));
  EXPECT_EQ(version, 2u);
}

TEST_F(UpgradeTest, AnyEntryAtTheBackupPathIsLeftAlone) {
  // A folder there, or a link: neither is followed nor replaced.
  const fs::path target = dir.path() / "target";
  write_text(target, "keep");
  fs::create_symlink(target, backup);
  write_data(path, scanned_state(), 1);
  auto w = wallet::Wallet::open(path, kPass);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(fs::is_symlink(backup));
  EXPECT_EQ(testsupport::read_file(target), "keep");
}

// The upgrade throws the scan state away. A withdrawal it shows final keeps
// its block first and reads mined and final from it; the scan starts again
// the reorganisation window below the birthday, or lower where a pending
// payment's window lies (one of an earlier version: 60 below its expiry).
TEST_F(UpgradeTest, TheScanRestartsTheWindowBelowTheBirthdayAndNoHigherThanAPaymentsWindow) {
  struct Row {
    const char* name;
    uint32_t birthday;
    std::optional<uint32_t> pending_expiry;
    uint32_t start;
  };
  const Row rows[] = {
      {"no pending payment", 100, std::nullopt, 80},
      {"a payment's window above the start", 100, 160, 80},
      {"a payment's window below the start", 100, 130, 70},
      {"birthday 0", 0, std::nullopt, 1},
  };
  const std::string withdrawal(64, '1'), payment(64, '2');
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(path);
    fs::remove(backup);
    auto d = scanned_state();
    d.sapling->birthday = row.birthday;
    auto& tip = *d.sapling->tip;
    records::NoteRec spent;
    spent.txid = std::string(64, '9');
    spent.height = 30;
    spent.nullifier = std::string(64, 'e');
    spent.spent_in = withdrawal;
    spent.spent_height = 60;
    tip.notes = {spent};
    d.sapling->txs[withdrawal] = records::TxInfo{.txid = withdrawal, .height = 60};
    d.exchange.sends["w-1"] =
        records::SendRecord{.request_id = "w-1", .txid = withdrawal, .expiry_height = 90, .raw_hex = "05"};
    if (row.pending_expiry)
      d.pending.push_back(records::PendingTx{.txid = payment, .expiry_height = *row.pending_expiry, .raw_hex = "05"});
    write_data(path, d, 1);

    auto w = wallet::Wallet::open(path, kPass);
    ASSERT_TRUE(w) << w.error().message();
    const auto& s = *w->data().sapling;
    ASSERT_FALSE(s.tip);
    EXPECT_EQ(s.birthday, std::max<uint32_t>(row.birthday, 1));
    EXPECT_EQ(s.start, row.start);
    EXPECT_EQ(s.lookup_from, row.start);
    EXPECT_EQ(s.high_tip, 0u);
    auto back = read_data(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, w->data());
    const records::SendRecord& kept = back->exchange.sends.at("w-1");
    EXPECT_EQ(kept.final_height, 60u);
    EXPECT_TRUE(kept.raw_hex.empty());
    const auto status = exchange::withdrawal_status(*w, withdrawal);
    EXPECT_EQ(status.status, "mined");
    EXPECT_EQ(status.height, 60u);
    EXPECT_TRUE(status.final);

    // The final withdrawal bounds no rescan; the pending payment does.
    if (row.pending_expiry) {
      const uint32_t window = *row.pending_expiry - 60;
      const auto refused = w->reset_scan(window + 21, testsupport::kNodeFarAhead);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(),
                "refused: cannot rescan from block " + std::to_string(window + 21) + ": payment " + payment +
                    " is seen only by a scan from block " + std::to_string(window) + " or lower; rescan from block " +
                    std::to_string(window) + " or lower" + std::string(testsupport::kOutOfViewTail));
      auto taken = w->reset_scan(window + 20, testsupport::kNodeFarAhead);
      ASSERT_TRUE(taken) << taken.error().message();
      EXPECT_EQ(*taken, window);
    } else {
      auto taken = w->reset_scan(500, testsupport::kNodeFarAhead);
      ASSERT_TRUE(taken) << taken.error().message();
      EXPECT_EQ(*taken, 480u);
    }
    drop(w);
  }
}

// A version-2 file written before the scan knew the wallet's payments by id
// (no lookup block stored). The scan has known them from its stored tip on.
// A scan whose first point lies within the reorganisation window below its
// tip, or that has no tip, gets room below its first block once: it starts
// again the window lower, or lower still where a payment's window lies.
TEST_F(UpgradeTest, AFileWrittenBeforeTheLookupGetsItsLookupBlockAndTheRoomBelowItsFirstBlockOnce) {
  struct Row {
    const char* name;
    uint32_t birthday;
    std::optional<uint32_t> tip;
    std::optional<uint32_t> pending_expiry;  // a payment of an earlier version
    uint32_t start;
    uint32_t lookup_from;
    bool restarted;  // the stored scan is dropped
  };
  const Row rows[] = {
      {"tip far above the first block", 50, 120, std::nullopt, 50, 121, false},
      {"first point 21 below the tip", 100, 120, std::nullopt, 100, 121, false},
      {"first point 20 below the tip", 101, 120, std::nullopt, 81, 81, true},
      {"first point just below the tip", 110, 120, std::nullopt, 90, 90, true},
      {"first point within, a payment's window lower", 110, 120, 130, 70, 70, true},
      {"first point within, a payment's window higher", 110, 120, 160, 90, 90, true},
      {"a payment's window below a far first block", 50, 120, 70, 50, 121, false},
      {"no tip", 50, std::nullopt, std::nullopt, 30, 30, false},
      {"no tip, a payment's window lower", 50, std::nullopt, 80, 20, 20, false},
      {"no tip, birthday 1", 1, std::nullopt, std::nullopt, 1, 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(path);
    auto d = scanned_state();
    auto& s = *d.sapling;
    s.birthday = row.birthday;
    if (row.tip) {
      s.tip = point(*row.tip);
      s.history = {point(*row.tip - 2), point(*row.tip - 1)};
    } else {
      s.tip.reset();
      s.history.clear();
      s.txs.clear();
      s.note_blocks.clear();
    }
    if (row.pending_expiry)
      d.pending.push_back(
          records::PendingTx{.txid = std::string(64, '2'), .expiry_height = *row.pending_expiry, .raw_hex = "05"});
    write_data(path, d);
    ASSERT_EQ(json_of(d).find("lookup_from"), std::string::npos);

    auto w = wallet::Wallet::open(path, kPass);
    ASSERT_TRUE(w) << w.error().message();
    const records::SaplingState& got = *w->data().sapling;
    EXPECT_EQ(got.birthday, row.birthday);
    EXPECT_EQ(got.start, row.start);
    EXPECT_EQ(got.lookup_from, row.lookup_from);
    EXPECT_EQ(got.next_diversifier, records::u128{7});
    EXPECT_EQ(got.current_diversifier, records::u128{5});
    if (row.restarted) {
      EXPECT_FALSE(got.tip);
      EXPECT_TRUE(got.history.empty() && got.txs.empty() && got.note_blocks.empty());
      EXPECT_EQ(got.high_tip, 0u);
      EXPECT_EQ(w->data().transparent, records::TransparentState{});
      EXPECT_EQ(w->scan_generation(), 1u);
    } else {
      EXPECT_EQ(got.tip, s.tip);
      EXPECT_EQ(got.history, s.history);
      EXPECT_EQ(got.txs, s.txs);
      EXPECT_EQ(got.high_tip, row.tip.value_or(0));
      EXPECT_EQ(w->data().transparent, d.transparent);
      EXPECT_EQ(w->scan_generation(), 0u);
    }
    // Written at once, and taken as it is by the next open: the room is
    // given once.
    auto back = read_data(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, w->data());
    const records::WalletData upgraded = w->data();
    drop(w);
    auto again = wallet::Wallet::open(path, kPass);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->data(), upgraded);
    EXPECT_EQ(again->scan_generation(), 0u);
  }
}

// A withdrawal an earlier version found final (its raw transaction dropped)
// keeps its block once the file is opened, while its scan still shows it:
// it reads mined and final after any reset. One not yet final keeps none.
TEST_F(UpgradeTest, AnEarlierVersionsFinalWithdrawalKeepsItsBlock) {
  auto d = scanned_state();
  d.sapling->birthday = 50;
  const std::string final_tx(64, '1'), shallow_tx(64, '3');
  d.sapling->txs[final_tx] = records::TxInfo{.txid = final_tx, .height = 60};
  d.sapling->txs[shallow_tx] = records::TxInfo{.txid = shallow_tx, .height = 110};
  d.exchange.sends["w-1"] =
      records::SendRecord{.request_id = "w-1", .txid = final_tx, .expiry_height = 90, .scan_floor = 30};
  d.exchange.sends["w-2"] =
      records::SendRecord{.request_id = "w-2", .txid = shallow_tx, .expiry_height = 140, .raw_hex = "05"};
  write_data(path, d);

  auto w = wallet::Wallet::open(path, kPass);
  ASSERT_TRUE(w) << w.error().message();
  auto back = read_data(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->exchange.sends.at("w-1").final_height, 60u);
  EXPECT_EQ(back->exchange.sends.at("w-2").final_height, 0u);
  EXPECT_EQ(back->exchange.sends.at("w-2").raw_hex, "05");

  auto reset = w->reset_scan(std::nullopt, testsupport::kNodeFarAhead);
  ASSERT_TRUE(reset) << reset.error().message();
  ASSERT_FALSE(w->data().sapling->tip);
  const auto final_status = exchange::withdrawal_status(*w, final_tx);
  EXPECT_EQ(final_status.status, "mined");
  EXPECT_EQ(final_status.height, 60u);
  EXPECT_TRUE(final_status.final);
  EXPECT_EQ(exchange::withdrawal_status(*w, shallow_tx).status, "pending");
}

}  // namespace
