// What a withdrawal, a shield and the notes they spend read across a
// reorganisation, on the validating regtest chain: 20 replaced blocks are
// followed wherever the round before stopped, and every answer is the new
// chain's; 21 are refused and no answer changes. Going back below the last
// shared block keeps what the blocks up to it hold: a note spent there
// stays spent and the payment mined while the scan is below them. A
// transparent height read on a chain that was replaced is read again, and
// only a record the scan passed by 20 blocks makes a payment final.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exchange/withdraw_fixture.hpp"
#include "sapling/scan_driver.hpp"
#include "sync/round_stops.hpp"

namespace {

using namespace withdrawtest;
using ::testing::HasSubstr;

constexpr const char* kRefused = "chain reorganized deeper than 20 blocks below height";

std::string line(const exchange::WithdrawalStatus& s) {
  return s.status + (s.height ? " at " + std::to_string(*s.height) : std::string()) + ", " +
         std::to_string(s.confirmations) + " confirmations" + (s.final ? ", final" : "");
}

class ReorgAnswers : public WithdrawTest {
 protected:
  // A withdrawal of 15,000 to another wallet, mined in the next block (104);
  // the nullifiers of the notes it spends.
  std::vector<std::string> withdraw_at_104() {
    auto made = withdraw("w-1", {{address::encode_sapling(kNet, foreign_sapling), 15'000, std::nullopt}});
    EXPECT_TRUE(made) << outcome(made);
    if (!made) return {};
    txid_ = made->txid;
    std::vector<std::string> spent;
    for (const auto& p : w->data().pending)
      if (p.txid == txid_) spent = p.nullifiers;
    EXPECT_FALSE(spent.empty());
    chain->mine(plain());
    EXPECT_EQ(chain->height(), 104u);
    EXPECT_EQ(chain->block_transactions(104).size(), 2u);
    return spent;
  }

  // The block of the node's chain that holds `txid` (0: none).
  uint32_t block_of(const std::string& txid) const {
    for (uint32_t h = chain->height(); h > 100; --h)
      for (const auto& t : chain->block_transactions(h))
        if (t.txid.reversed_hex() == txid) return h;
    return 0;
  }

  // A scan of the node's chain up to `height` from block 1 that never saw
  // another chain.
  records::SaplingState reference(uint32_t height) {
    records::SaplingState ref;
    ref.birthday = 1;
    auto client = rpc::NodeClient::create(w->data().rpc);
    EXPECT_TRUE(client);
    chainsync::ScanProgress p;
    auto r = sapling::scan_shielded(ref, kNet, w->keys(), *client, height, p, kLongBudget);
    EXPECT_TRUE(r) << r.error().message();
    return ref;
  }

  // The unspent notes of `notes` that `spent` does not name, by nullifier,
  // and their sum.
  static std::pair<std::set<std::string>, uint64_t> free_notes(const std::vector<records::NoteRec>& notes,
                                                               const std::vector<std::string>& spent) {
    std::set<std::string> ids;
    uint64_t sum = 0;
    for (const auto& n : notes) {
      if (n.spent_in || std::find(spent.begin(), spent.end(), n.nullifier) != spent.end()) continue;
      ids.insert(n.nullifier);
      sum += n.value;
    }
    return {ids, sum};
  }

  // One line of every field of each note, the long ones hashed, so that
  // what differs shows. The witness of a spent note is left out: it is
  // not kept up once the note is spent.
  static std::vector<std::string> lines(const std::vector<records::NoteRec>& notes) {
    std::vector<std::string> out;
    const std::hash<std::string> hash;
    for (const auto& n : notes)
      out.push_back(n.txid.substr(0, 12) + ":" + std::to_string(n.output_index) + " at " + std::to_string(n.height) +
                    " value " + std::to_string(n.value) + (n.internal ? " internal" : "") + " recipient " +
                    std::to_string(hash(n.recipient)) + " rseed " + std::to_string(hash(n.rseed)) + " nullifier " +
                    n.nullifier.substr(0, 12) + " memo " + std::to_string(hash(n.memo)) + " witness " +
                    (n.spent_in ? std::string("-") : std::to_string(hash(n.witness))) + " spent " +
                    n.spent_in.value_or("-").substr(0, 12) + " at " +
                    (n.spent_height ? std::to_string(*n.spent_height) : "-"));
    return out;
  }

  static std::set<std::string> spendable_ids(const wallet::Wallet& wl) {
    std::set<std::string> ids;
    for (const auto& n : wl.spendable_sapling_notes()) ids.insert(n.nullifier);
    return ids;
  }

  bool pending(const std::string& txid) const {
    return std::any_of(w->data().pending.begin(), w->data().pending.end(),
                       [&](const auto& p) { return p.txid == txid; });
  }

  // The withdrawal reads "mined" at `h`, final once the scan passed it by
  // 20 blocks, and the pending record, the settled record and the status
  // say the same.
  void expect_mined(const std::string& id, const std::string& txid, uint32_t h) {
    const uint32_t tip = w->data().sapling->tip->height;
    const bool final = uint64_t{h} + 20 <= tip;
    const exchange::WithdrawalStatus s = exchange::withdrawal_status(*w, txid);
    EXPECT_EQ(s.status, "mined");
    EXPECT_EQ(s.height, h);
    EXPECT_EQ(s.final, final) << "mined at " << h << ", scanned to " << tip;
    EXPECT_EQ(pending(txid), !final) << "mined at " << h << ", scanned to " << tip;
    EXPECT_EQ(w->data().exchange.sends.at(id).final_height, final ? h : 0u);
  }

  std::string txid_;
};

// ---- 20 replaced blocks followed, 21 refused, wherever the round stopped --

struct DepthRow {
  const char* id;
  const char* name;
  // The rounds after block 104 was mined: the chain is mined up to each
  // node height first; the first round stops at `stop` when given, or with
  // `one_block` scans one block.
  std::vector<uint32_t> nodes;
  std::optional<uint32_t> stop;
  bool one_block;
  // The highest tip the rounds store: the depth counts from there.
  uint32_t high;
  uint32_t depth;
};

void PrintTo(const DepthRow& r, std::ostream* os) { *os << r.name << ", " << r.depth << " blocks replaced"; }

// The withdrawal of block 104 lies in the replaced part where the chain
// parts at 103 (the new branch mines it again at 104), else in the shared
// part.
const DepthRow kDepthRows[] = {
    {"CaughtUpAt123_20", "caught up at 123", {123}, std::nullopt, false, 123, 20},
    {"CaughtUpAt125_20", "caught up at 125", {125}, std::nullopt, false, 125, 20},
    {"CaughtUpAt125_21", "caught up at 125", {125}, std::nullopt, false, 125, 21},
    {"StoppedAt129NodeAt150ThenCaughtUp_20", "stopped at 129 with the node at 150, then caught up", {150, 150}, 129,
     false, 150, 20},
    {"StoppedAt129NodeAt150ThenCaughtUp_21", "stopped at 129 with the node at 150, then caught up", {150, 150}, 129,
     false, 150, 21},
    {"OneBlockAfter124NodeAt170_20", "caught up at 124, then one block with the node at 170", {124, 170},
     std::nullopt, true, 125, 20},
    {"OneBlockAfter124NodeAt170_21", "caught up at 124, then one block with the node at 170", {124, 170},
     std::nullopt, true, 125, 21},
    {"StoppedAt145NodeAt170_20", "stopped at 145 with the node at 170", {170}, 145, false, 145, 20},
    {"StoppedAt145NodeAt170_21", "stopped at 145 with the node at 170", {170}, 145, false, 145, 21},
};

class DepthAnswers : public ReorgAnswers, public ::testing::WithParamInterface<DepthRow> {};

TEST_P(DepthAnswers, TwentyReplacedBlocksAreFollowedWithEveryAnswerAndTwentyOneChangeNone) {
  const DepthRow& row = GetParam();
  const std::vector<std::string> spent = withdraw_at_104();
  ASSERT_FALSE(HasFailure());
  for (size_t i = 0; i < row.nodes.size(); ++i) {
    mine_to(row.nodes[i]);
    if (i == 0 && row.stop) {
      auto r = round_stopped_at(*w, node, chain, *row.stop);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(w->data().sapling->tip->height, *row.stop);
    } else if (i + 1 == row.nodes.size() && row.one_block) {
      const uint32_t before = w->data().sapling->tip->height;
      auto r = one_round(*w, std::chrono::milliseconds(0));
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(w->data().sapling->tip->height, before + 1);
    } else {
      ASSERT_TRUE(sync_ok().caught_up);
    }
  }
  ASSERT_EQ(w->data().sapling->high_tip, row.high);
  expect_mined("w-1", txid_, 104);
  const uint32_t shared = row.high - row.depth;
  const records::WalletData saved = w->data();
  const exchange::WithdrawalStatus status = exchange::withdrawal_status(*w, txid_);
  const wallet::BalanceSummary balance = w->balance();
  const std::set<std::string> spendable = spendable_ids(*w);

  // One block more than it replaces, every one mining what the mempool
  // holds: a withdrawal taken away is mined again in the first.
  const uint32_t k = chain->height() - shared;
  chain->reorg(k, std::vector<CoinbaseSpec>(k + 1, plain()));
  auto r = w->sync(kLongBudget);
  if (row.depth > 20) {
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(kRefused));
    const records::SaplingState& s = *w->data().sapling;
    EXPECT_EQ(s.tip, saved.sapling->tip);
    EXPECT_EQ(s.history, saved.sapling->history);
    EXPECT_EQ(s.txs, saved.sapling->txs);
    EXPECT_EQ(line(exchange::withdrawal_status(*w, txid_)), line(status));
    EXPECT_EQ(w->balance().sapling, balance.sapling);
    EXPECT_EQ(spendable_ids(*w), spendable);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->caught_up);
  const uint32_t tip = chain->height();
  const records::SaplingState& s = *w->data().sapling;
  EXPECT_EQ(s.tip->height, tip);
  EXPECT_EQ(s.tip->block_hash, chain->block_hash(tip));
  const uint32_t at = block_of(txid_);
  ASSERT_EQ(at, 104u);
  expect_mined("w-1", txid_, at);
  EXPECT_EQ(s.txs.at(txid_).height, at);
  // Notes and spend marks as a scan of the new chain alone has them.
  const records::SaplingState ref = reference(tip);
  EXPECT_EQ(lines(s.tip->notes), lines(ref.tip->notes));
  for (const auto& n : s.tip->notes) {
    if (std::find(spent.begin(), spent.end(), n.nullifier) == spent.end()) continue;
    EXPECT_EQ(n.spent_in, txid_);
    EXPECT_EQ(n.spent_height, at);
  }
  const auto [free_ids, free_sum] = free_notes(ref.tip->notes, spent);
  EXPECT_EQ(spendable_ids(*w), free_ids);
  EXPECT_EQ(w->balance().sapling, free_sum);
}

INSTANTIATE_TEST_SUITE_P(WhereTheRoundStopped, DepthAnswers, ::testing::ValuesIn(kDepthRows),
                         [](const auto& info) { return std::string(info.param.id); });

// ---- Going back below the shared block keeps what the blocks up to it hold

// The withdrawal of block 104 spends notes of blocks 1 and 2. A round stops
// at 123 with the node at 160 (the withdrawal is not final there), so that
// the scan stores no tip between 103 and 123. The chain then parts at 110:
// the scan goes back to its tip at 103, below the shared block. While it
// scans again between 103 and 110 (its rounds stopped at 103, 107 and 110)
// the notes the withdrawal spent stay spent and the withdrawal stays mined
// at 104; once it has passed them it holds what a scan that never went back
// holds.
constexpr uint32_t kShared = 110;
constexpr uint32_t kBetween[] = {103, 107, 110};

class KeptSpends : public ReorgAnswers {
 protected:
  // Up to the reorganisation: `scan_round` stops a round at a block.
  template <class Round>
  void prepare(Round scan_round) {
    spent_ = withdraw_at_104();
    ASSERT_FALSE(HasFailure());
    mine_to(160);
    scan_round(123);
    ASSERT_FALSE(HasFailure());
    chain->reorg(160 - kShared, std::vector<CoinbaseSpec>(160 - kShared + 1, plain()));
    ASSERT_EQ(block_of(txid_), 104u);
  }

  // The notes the withdrawal spends are marked spent by it at 104 in
  // `notes`, also where that lies above `tip`.
  void expect_marked(const std::vector<records::NoteRec>& notes) {
    size_t marked = 0;
    for (const auto& n : notes) {
      if (std::find(spent_.begin(), spent_.end(), n.nullifier) == spent_.end()) continue;
      ++marked;
      EXPECT_EQ(n.spent_in, txid_) << "a note of " << n.value << " it spends reads unspent";
      EXPECT_EQ(n.spent_height, 104u);
    }
    EXPECT_EQ(marked, spent_.size());
  }

  std::vector<std::string> spent_;
};

// The scan state on its own, kept between its rounds.
TEST_F(KeptSpends, TheScanKeepsTheSpendsAndTransactionsOfTheSharedBlocksItScansAgain) {
  records::SaplingState s;
  s.birthday = 1;
  auto client = rpc::NodeClient::create(w->data().rpc);
  ASSERT_TRUE(client);
  chainsync::ScanProgress p;
  auto scan = [&](std::optional<uint32_t> stop) {
    if (stop) break_at(node, chain, *stop + 1);
    auto r = sapling::scan_shielded(s, kNet, w->keys(), *client, chain->height(), p, kLongBudget);
    node.clear_scripts();
    EXPECT_TRUE(r) << r.error().message();
    if (r && stop) {
      EXPECT_EQ(r->scanned_height, *stop);
    }
  };
  scan(std::nullopt);
  ASSERT_EQ(s.tip->height, 103u);
  prepare([&](uint32_t stop) { scan(stop); });
  ASSERT_FALSE(HasFailure());

  for (const uint32_t stop : kBetween) {
    SCOPED_TRACE("stopped at " + std::to_string(stop));
    scan(stop);
    ASSERT_EQ(s.tip->height, stop);
    EXPECT_EQ(s.tip->block_hash, chain->block_hash(stop));
    expect_marked(s.tip->notes);
    ASSERT_TRUE(s.txs.contains(txid_));
    EXPECT_EQ(s.txs.at(txid_).height, 104u);
    // Above the stored tip the kept spends are all that differ from a scan
    // that never went back.
    const records::SaplingState ref = reference(stop);
    EXPECT_EQ(free_notes(s.tip->notes, {}), free_notes(ref.tip->notes, spent_));
    if (stop >= 104) {
      EXPECT_EQ(lines(s.tip->notes), lines(ref.tip->notes));
    }
  }
  scan(std::nullopt);
  const records::SaplingState ref = reference(chain->height());
  EXPECT_EQ(s.tip->height, chain->height());
  EXPECT_EQ(lines(s.tip->notes), lines(ref.tip->notes));
  EXPECT_EQ(s.txs, ref.txs);
  EXPECT_EQ(s.note_blocks, ref.note_blocks);
}

// The wallet, and a wallet of the same seed that did not make the
// withdrawal (so no pending record locks what it spends): the notes read
// spent, stay out of the balance and are not spendable, and the
// withdrawal reads mined at 104, until a round passes the blocks again.
TEST_F(KeptSpends, TheWalletsKeepTheSpendsAndThePaymentOfTheSharedBlocksTheyScanAgain) {
  wallet::Wallet twin = other_wallet(testsupport::kTestPhrase, "twin.wallet");
  ASSERT_EQ(twin.keys().sapling_address_at(0)->second, sapling_addr);
  auto synced = twin.sync(kLongBudget);
  ASSERT_TRUE(synced && synced->caught_up);
  auto both_stopped_at = [&](uint32_t stop) {
    for (wallet::Wallet* wl : {&*w, &twin}) {
      auto r = round_stopped_at(*wl, node, chain, stop);
      EXPECT_TRUE(r) << r.error().message();
      if (r) {
        EXPECT_EQ(wl->data().sapling->tip->height, stop);
      }
    }
  };
  prepare(both_stopped_at);
  ASSERT_FALSE(HasFailure());

  for (const uint32_t stop : kBetween) {
    SCOPED_TRACE("stopped at " + std::to_string(stop));
    both_stopped_at(stop);
    ASSERT_FALSE(HasFailure());
    const records::SaplingState ref = reference(stop);
    const auto [free_ids, free_sum] = free_notes(ref.tip->notes, spent_);
    expect_marked(twin.data().sapling->tip->notes);
    EXPECT_EQ(spendable_ids(twin), free_ids);
    EXPECT_EQ(twin.balance().sapling, free_sum);
    EXPECT_EQ(exchange::withdrawal_status(twin, txid_).status, "mined");
    EXPECT_EQ(exchange::withdrawal_status(twin, txid_).height, 104u);
    expect_marked(w->data().sapling->tip->notes);
    expect_mined("w-1", txid_, 104);
  }
  auto caught_up = w->sync(kLongBudget);
  ASSERT_TRUE(caught_up) << caught_up.error().message();
  auto twin_caught_up = twin.sync(kLongBudget);
  ASSERT_TRUE(twin_caught_up) << twin_caught_up.error().message();
  const records::SaplingState ref = reference(chain->height());
  EXPECT_EQ(lines(twin.data().sapling->tip->notes), lines(ref.tip->notes));
  EXPECT_EQ(lines(w->data().sapling->tip->notes), lines(ref.tip->notes));
  expect_mined("w-1", txid_, 104);
  EXPECT_TRUE(exchange::withdrawal_status(*w, txid_).final);
}

// ---- Transparent heights follow the chain ----------------------------------

// A shield of the three mature coinbases, mined at 104; the wallet has
// scanned to 107. Four blocks (104 to 107) are replaced by a branch that
// mines it again at 115. Its transparent record reads 115 from the first
// round on, it is not final (nor its pending record released) until the
// scan reaches 135, and it is read again in every round until one whose
// scan passed it by 20 blocks; not after.
struct ShieldStep {
  uint32_t node;
  std::optional<uint32_t> stop;
};

struct ShieldRow {
  const char* id;
  // The branch ends at this block.
  uint32_t end;
  std::vector<ShieldStep> steps;
};

void PrintTo(const ShieldRow& r, std::ostream* os) { *os << r.id; }

const ShieldRow kShieldRows[] = {
    {"CaughtUp", 125, {{125, {}}, {134, {}}, {135, {}}, {136, {}}}},
    {"ScanBehindTheNode", 140, {{140, 110}, {140, 126}, {140, 134}, {140, 135}, {140, {}}}},
};

class ShieldHeights : public ReorgAnswers, public ::testing::WithParamInterface<ShieldRow> {};

TEST_P(ShieldHeights, TheTransparentHeightFollowsTheChainAndOnlyADeepOneIsFinal) {
  const ShieldRow& row = GetParam();
  auto made = exchange::shield(*w, "s-1", std::nullopt);
  ASSERT_TRUE(made) << outcome(made);
  const std::string txid = made->txid;
  chain->mine(plain());
  ASSERT_EQ(block_of(txid), 104u);
  mine_to(107);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(w->data().transparent.txs.at(txid).height, 104u);

  std::vector<CoinbaseSpec> branch(row.end - 103, plain());
  for (uint32_t h = 104; h < 115; ++h) branch[h - 104] = plain(false);
  chain->reorg(4, branch);
  ASSERT_EQ(block_of(txid), 115u);

  bool deep = false;
  for (const ShieldStep& step : row.steps) {
    const uint32_t t = step.stop.value_or(step.node);
    SCOPED_TRACE("node at " + std::to_string(step.node) + ", scanned to " + std::to_string(t));
    mine_to(step.node);
    node.clear_requests();
    if (step.stop) {
      auto r = round_stopped_at(*w, node, chain, *step.stop);
      ASSERT_TRUE(r) << r.error().message();
    } else {
      ASSERT_TRUE(sync_ok().caught_up);
    }
    ASSERT_EQ(w->data().sapling->tip->height, t);
    // Read in every round until one whose scan passed it by 20 blocks.
    EXPECT_EQ(transaction_reads(node, txid) > 0, !deep);
    deep = deep || t >= 135;
    EXPECT_EQ(w->data().transparent.txs.at(txid).height, 115u);
    if (t >= 115) {
      EXPECT_EQ(w->data().sapling->txs.at(txid).height, 115u);
    }
    expect_mined("s-1", txid, 115);
    EXPECT_EQ(exchange::withdrawal_status(*w, txid).final, t >= 135);
  }
}

INSTANTIATE_TEST_SUITE_P(Rounds, ShieldHeights, ::testing::ValuesIn(kShieldRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
