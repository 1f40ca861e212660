// Opening a file of the version that kept a block per verdict: a withdrawn
// given-up verdict is given up again with its alarm, a withdrawn final one
// is unsettled (its coins locked, its refusal text back), and when that
// version dropped the scan's record of it at the replaced block the scan
// starts again; a standing L is a fork, the last fork is kept for the
// listing, and the top is the highest block any of it names. Opening a file
// whose final withdrawals keep nothing of what they spent takes it from the
// scan state.
#include <gtest/gtest.h>

#include <algorithm>

#include "exchange/withdraw.hpp"
#include "wallet_open/open_support.hpp"

namespace {

using namespace opentest;

const std::string kHashA(64, 'a'), kHashB(64, 'b'), kOld(64, 'e');
const std::string kTx(64, '1'), kOther(64, '2');
const std::string kNf(64, 'f');


// A scanned wallet (its scan from block 81 to 150, its highest tip 150)
// with one withdrawal, w-1, mined at block 110 as today's version saw it.
records::WalletData scanned() {
  auto d = seeded();
  auto& s = *d.sapling;
  s.birthday = 101;
  s.start = s.lookup_from = 81;
  s.high_tip = 150;
  s.tip = point(150, kHashA);
  s.recent_hashes = {{110, kHashA}, {150, kHashA}};
  d.transparent.height = 150;
  d.exchange.sends["w-1"] = records::SendRecord{.request_id = "w-1",
                                                .txid = kTx,
                                                .payments = {{"to", 5'000, std::nullopt}},
                                                .expiry_height = 140,
                                                .window_from = 90,
                                                .spent_nullifiers = {kNf}};
  records::NoteRec note;
  note.txid = kOther;
  note.height = 95;
  note.value = 30'000;
  note.nullifier = kNf;
  s.tip->notes.push_back(note);
  return d;
}

class EarlierMarks : public ::testing::Test {
 protected:
  util::Result<wallet::Wallet> open(const records::WalletData& d) {
    write_data(path, d);
    return wallet::Wallet::open(path, kPass);
  }
  testsupport::TempDir dir;
  fs::path path = dir.path() / "regtest.wallet";
};

TEST_F(EarlierMarks, WithdrawnVerdictsAreMappedOnceAndNothingOfThemIsWrittenBack) {
  enum class Was { Final, GivenUp };
  struct Row {
    const char* name;
    Was was;
    bool rejected = false;
    // The scan's record of the payment, and the hash it holds at block 110.
    std::optional<uint32_t> recorded;
    std::string hash_at_110 = kOld;
    // What it reads once opened, and whether the scan starts again.
    const char* status;
    bool locked;
    bool restarted = false;
  };
  const Row rows[] = {
      {.name = "given up, its block replaced", .was = Was::GivenUp, .status = "expired", .locked = false},
      {.name = "given up and refused by the node", .was = Was::GivenUp, .rejected = true, .status = "expired",
       .locked = false},
      {.name = "final, the scan holding it elsewhere", .was = Was::Final, .recorded = 120, .hash_at_110 = kHashB,
       .status = "mined", .locked = true},
      {.name = "final, the scan on another block at 110 without it", .was = Was::Final, .hash_at_110 = kHashB,
       .status = "pending", .locked = true},
      {.name = "final, its record dropped at the replaced block", .was = Was::Final, .status = "pending",
       .locked = true, .restarted = true},
      {.name = "final and refused by the node, its record dropped", .was = Was::Final, .rejected = true,
       .status = "pending", .locked = true, .restarted = true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto d = scanned();
    auto& send = d.exchange.sends.at("w-1");
    send.withdrawn_height = 110;
    send.withdrawn_hash = kOld;
    send.withdrawn_expired = row.was == Was::GivenUp;
    send.mined_after_expired = row.was == Was::GivenUp;
    if (row.rejected) send.withdrawn_rejected = "tx expiring soon";
    d.sapling->recent_hashes[110] = row.hash_at_110;
    if (row.recorded) d.sapling->txs[kTx] = records::TxInfo{.txid = kTx, .height = *row.recorded};

    auto w = open(d);
    ASSERT_TRUE(w) << w.error().message();
    const records::SendRecord& now = w->data().exchange.sends.at("w-1");
    EXPECT_EQ(exchange::withdrawal_status(*w, kTx).status, row.status);
    EXPECT_EQ(now.expired, row.was == Was::GivenUp);
    EXPECT_EQ(now.withdrawn_height, row.was == Was::Final ? 110u : 0u);
    EXPECT_EQ(now.verdict_withdrawn, row.was == Was::Final);
    EXPECT_EQ(now.mined_after_expired, row.was == Was::GivenUp);
    EXPECT_EQ(now.rejected.has_value(), row.rejected);
    EXPECT_EQ(now.window_from, 90u);
    EXPECT_EQ(wallet::locked_nullifiers(w->data()).contains(kNf), row.locked);
    EXPECT_EQ(!w->data().sapling->tip, row.restarted);
    if (row.restarted) {
      EXPECT_LE(wallet::scan_start(w->data()), 90u);
      EXPECT_EQ(w->data().sapling->birthday, 101u);
    }
    // Written back as this version keeps it: nothing of the old marks.
    auto back = read_data(path);
    ASSERT_TRUE(back);
    const records::SendRecord& stored = back->exchange.sends.at("w-1");
    EXPECT_EQ(stored, now);
    EXPECT_TRUE(stored.withdrawn_hash.empty());
    EXPECT_FALSE(stored.withdrawn_expired);
    EXPECT_FALSE(stored.withdrawn_rejected);
    drop(w);
  }
}

TEST_F(EarlierMarks, AStandingLIsAForkAndTheLastForkIsKeptForTheListing) {
  auto d = scanned();
  auto& s = *d.sapling;
  // That version lowered the locator's top to a shorter branch's while the
  // scan had stored block 150.
  d.chain.locator = {{1, kHashA}, {90, kHashA}, {140, kHashA}};
  d.chain.compare = true;
  d.chain.fork = records::DeepFork{.last_shared = 100, .top_height = 140, .top_hash = kHashA};
  d.chain.last_fork = records::DeepFork{.last_shared = 60, .top_height = 85, .top_hash = kHashB};
  d.exchange.sends.at("w-1").final_height = 110;
  d.exchange.sends.at("w-1").verdict_hash = kHashA;
  d.exchange.sends.at("w-1").verdict_checked = true;
  s.txs[kTx] = records::TxInfo{.txid = kTx, .height = 110};

  auto w = open(d);
  ASSERT_TRUE(w) << w.error().message();
  const records::ChainWatch& chain = w->data().chain;
  ASSERT_TRUE(chain.fork);
  EXPECT_EQ(chain.fork->last_shared, 100u);
  EXPECT_EQ(chain.fork->top_height, 150u);
  EXPECT_EQ(chain.fork->tip_height, 0u) << "a fork of that version is settled only by a scan";
  EXPECT_FALSE(chain.compare);
  EXPECT_FALSE(chain.last_fork);
  EXPECT_EQ(chain.past_forks, (std::vector<records::DeepFork>{{.last_shared = 60, .top_height = 85}}));
  EXPECT_EQ(chain.top, 150u);
  EXPECT_EQ(wallet::fork_rescan_block(w->data()), 101u);
  const auto refused = w->fork_refusal();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, util::ErrorKind::NotSynced);
  EXPECT_NE(refused->message().find("rescan from block 101"), std::string::npos) << refused->message();
  const records::SendRecord& send = w->data().exchange.sends.at("w-1");
  EXPECT_TRUE(send.verdict_hash.empty());
  EXPECT_FALSE(send.verdict_checked);
  EXPECT_EQ(send.final_height, 110u);
}

// Final withdrawals that keep nothing of what they spent (saved by a version
// that did not keep it) take it from the scan state when the file is
// opened: their notes stay locked should a later scan unsettle them.
TEST_F(EarlierMarks, FinalWithdrawalsTakeWhatTheySpentFromTheScanState) {
  auto d = scanned();
  auto& send = d.exchange.sends.at("w-1");
  send.spent_nullifiers.clear();
  send.final_height = 110;
  d.sapling->txs[kTx] = records::TxInfo{.txid = kTx, .height = 110};
  d.sapling->tip->notes.front().spent_in = kTx;
  d.sapling->tip->notes.front().spent_height = 110;
  // A shield's transparent input, from its transparent record.
  d.exchange.sends["w-2"] = records::SendRecord{.request_id = "w-2", .txid = kOther, .shield = true,
                                                .expiry_height = 140, .final_height = 100};
  d.transparent.txs[kOther] = records::TxInfo{.txid = kOther, .height = 100, .inputs = {{std::string(64, 'c'), 3}}};

  auto w = open(d);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->data().exchange.sends.at("w-1").spent_nullifiers, std::vector<std::string>{kNf});
  EXPECT_EQ(w->data().exchange.sends.at("w-2").spent_inputs, std::vector<std::string>{std::string(64, 'c') + ":3"});
  auto back = read_data(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->exchange.sends, w->data().exchange.sends);
}

}  // namespace
