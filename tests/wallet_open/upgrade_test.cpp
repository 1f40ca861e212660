// Opening a version-1 file: the original kept beside it once, the scan state
// reset to the birthday, the file written again as version 2.
#include <gtest/gtest.h>

#include "wallet_open/open_support.hpp"

namespace {

using namespace opentest;
using util::ErrorKind;

records::ScanPoint point(uint32_t height) {
  records::ScanPoint p;
  p.height = height;
  p.block_hash = std::string(64, 'a');
  p.tree = "00";
  return p;
}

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

// The upgrade throws the scan state away; what it showed of the wallet's
// payments is kept with them first. A final withdrawal spending a note of
// block 30 and a pending payment spending a note of block 40 may be rescanned
// for from those blocks and no higher, as before the upgrade.
TEST_F(UpgradeTest, EachPaymentKeepsTheBlockARescanMustCoverFromTheScanItResets) {
  auto d = scanned_state();
  auto& tip = *d.sapling->tip;
  const std::string withdrawal(64, '1'), payment(64, '2');
  records::NoteRec spent;
  spent.txid = std::string(64, '9');
  spent.height = 30;
  spent.nullifier = std::string(64, 'e');
  spent.spent_in = withdrawal;
  spent.spent_height = 60;
  records::NoteRec held = spent;
  held.height = 40;
  held.nullifier = std::string(64, 'f');
  held.spent_in.reset();
  held.spent_height.reset();
  tip.notes = {spent, held};
  d.sapling->txs[withdrawal] = records::TxInfo{.txid = withdrawal, .height = 60};
  d.exchange.sends["w-1"] = records::SendRecord{.request_id = "w-1", .txid = withdrawal, .expiry_height = 90};
  d.pending.push_back(records::PendingTx{.txid = payment, .expiry_height = 150, .raw_hex = "05"});
  d.pending.back().nullifiers = {held.nullifier};
  write_data(path, d, 1);

  auto w = wallet::Wallet::open(path, kPass);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_FALSE(w->data().sapling->tip);
  auto back = read_data(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->exchange.sends.at("w-1").scan_floor, 30u);
  ASSERT_EQ(back->pending.size(), 1u);
  EXPECT_EQ(back->pending[0].scan_floor, 40u);
  auto refused = w->reset_scan(31);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused: cannot rescan from block 31: payment " + withdrawal +
                                           " is seen only by a scan from block 30 or lower; rescan from block 30 "
                                           "or lower" + std::string(testsupport::kOutOfViewTail));
  EXPECT_TRUE(w->reset_scan(30));
}

}  // namespace
