// The node leaves the wallet's chain for a branch that replaced the block a
// final shield rests on, deeper than the scan follows, and comes back. Two
// regtest chains mine the same blocks up to 103 (transparent coinbases
// only, so their blocks are alike byte for byte): the old one mines the
// shield s-1 at 104 and goes on to 124, the other replaces 104 on with a
// branch up to 125 that never mines it, or mines it at 105. On the branch
// a deeper reorganisation stands: nothing about money is answered, the
// refused scan passed nothing, so the verdict stands and the coins s-1
// spent stay locked. Back on the old chain before any rescan, the fork is
// over as if nothing had happened and nothing is told: the scan, at the
// old top on the node's chain again, ends it (kept for the deposit
// listing), or, the node still below the old top, the node holding the
// replaced chain's blocks again does (nothing kept). After a rescan
// on the branch, whose scan passed block 104 without s-1 and so unsettled
// its verdict, the way back is a deeper reorganisation of its own, and the
// rescan it names finds s-1 final at 104 again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain_watch/watch_fixture.hpp"
#include "support/node_tip.hpp"
#include "tx/inputs.hpp"

namespace {

using namespace watchtest;
using ::testing::HasSubstr;

struct BackRow {
  const char* id;
  bool back;             // the node serves the old chain again
  uint32_t mined_after;  // blocks the chain it serves mines meanwhile
  bool branch_mines_it = false;  // the branch mines s-1 at 105
  // Back on the old chain, the node reports this tip at first.
  std::optional<uint32_t> lag = std::nullopt;
};

void PrintTo(const BackRow& r, std::ostream* os) {
  *os << (r.back ? "back on the old chain" : "still on the branch") << ", " << r.mined_after << " blocks more"
      << (r.branch_mines_it ? ", the branch mining s-1 at 105" : "")
      << (r.lag ? ", reporting block " + std::to_string(*r.lag) + " at first" : "");
}

const BackRow kBackRows[] = {
    {"BackAtTheOldTop", true, 0},
    {"BackAfterThreeMoreBlocks", true, 3},
    {"StillOnTheBranch", false, 5},
    {"BackFromABranchMiningItLater", true, 0, true},
    {"StillOnABranchMiningItLater", false, 5, true},
    {"BackBelowTheOldTop", true, 0, false, 106},
};

class SwitchBack : public e2e::E2ETest, public ::testing::WithParamInterface<BackRow> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    testnode::ChainConfig config;
    config.nu1_height = 500;
    config.sapling_params = testsupport::cached_prover();
    old_chain = std::make_shared<RegtestChain>(config);
    branch = std::make_shared<RegtestChain>(config);
    chain = old_chain;
    node.set_backend(old_chain);
    w->set_auto_sync(false);
  }

  // Mines the same block on both chains.
  void mine_both(const CoinbaseSpec& spec) {
    const std::string a = old_chain->mine(spec);
    const std::string b = branch->mine(spec);
    ASSERT_EQ(a, b) << "the chains differ at " << old_chain->height();
  }

  CoinbaseSpec plain(bool include_mempool = true) const {
    return CoinbaseSpec{.transparent_address = foreign_taddr, .include_mempool = include_mempool};
  }

  static void mine_to(RegtestChain& c, uint32_t height, const CoinbaseSpec& spec) {
    while (c.height() < height) c.mine(spec);
  }

  exchange::WithdrawalStatus status() const { return exchange::withdrawal_status(*w, txid); }

  // The shield's inputs among the wallet's spendable coins.
  std::vector<std::string> inputs_spendable() const {
    std::vector<std::string> out;
    for (const auto& u : w->spendable_utxos()) {
      const std::string text = u.txid + ":" + std::to_string(u.output_index);
      if (std::find(inputs.begin(), inputs.end(), text) != inputs.end()) out.push_back(text);
    }
    return out;
  }

  // The shield's inputs among the coins the wallet holds unspent, locked
  // or not.
  size_t inputs_held() const {
    size_t n = 0;
    for (const auto& u : w->data().transparent.utxos)
      if (std::find(inputs.begin(), inputs.end(), u.txid + ":" + std::to_string(u.outputIndex)) != inputs.end()) ++n;
    return n;
  }

  uint32_t shield_and_switch(bool branch_mines_it);

  std::shared_ptr<RegtestChain> old_chain, branch;
  std::string txid;
  std::vector<std::string> inputs;
  uint64_t transparent_final = 0;
};

// s-1 final at 104 on the old chain at 124; the node then serves the
// branch (up to 125, mining s-1 at 105 or never) and the round fails on
// the deeper reorganisation: returns L.
uint32_t SwitchBack::shield_and_switch(bool branch_mines_it) {
  // Three coinbases to the wallet, mature at 103 on both chains.
  for (int i = 0; i < 3; ++i) mine_both(CoinbaseSpec{.transparent_address = taddr(seed, 0, 0)});
  for (int i = 0; i < 100; ++i) mine_both(plain());
  if (HasFatalFailure()) return 0;
  EXPECT_TRUE(sync_ok().caught_up);

  auto made = exchange::shield(*w, "s-1", std::nullopt);
  EXPECT_TRUE(made) << made.error().message();
  if (!made) return 0;
  txid = made->txid;
  std::string raw;
  for (const auto& p : w->data().pending)
    if (p.txid == txid) {
      inputs = p.inputs;
      raw = p.raw_hex;
    }
  EXPECT_FALSE(inputs.empty());
  old_chain->mine(plain());
  EXPECT_EQ(old_chain->block_transactions(kMinedAt).size(), 2u);
  mine_to(*old_chain, kFinalTip, plain());
  EXPECT_TRUE(sync_ok().caught_up);
  EXPECT_EQ(line(status()), "mined at 104, final");
  transparent_final = w->balance().transparent;

  // The branch: 104 to 125, without s-1 or with it at 105.
  if (branch_mines_it) {
    mine_to(*branch, kMinedAt, plain(false));
    const testnode::CallResult sent = branch->send_raw(raw);
    EXPECT_TRUE(std::holds_alternative<testnode::Json>(sent));
    branch->mine(plain());
    EXPECT_EQ(branch->block_transactions(kMinedAt + 1).size(), 2u);
  }
  mine_to(*branch, 125, plain(false));
  node.set_backend(branch);
  chain = branch;
  auto r = w->sync(kLongBudget);
  EXPECT_FALSE(r);
  if (r) return 0;
  const uint32_t l = expect_deep_error(r.error().message(), kFinalTip, 103);
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr(std::string(kUnsettledNotice))));
  EXPECT_EQ(standing_fork(w->data()), std::pair(l, kFinalTip));
  expect_refusal(*w, deep_error(kFinalTip, l));
  EXPECT_EQ(line(status()), "mined at 104, final");
  EXPECT_TRUE(withdrawn_txids(w->data()).empty());
  // The branch holds the coins s-1 spent unspent, and they stay locked; or
  // it spent them at 105.
  EXPECT_EQ(inputs_held(), branch_mines_it ? 0u : inputs.size());
  EXPECT_TRUE(inputs_spendable().empty());
  EXPECT_EQ(w->balance().transparent, transparent_final);
  return l;
}

TEST_P(SwitchBack, BackBeforeARescanTheForkIsOverAndNothingChanged) {
  const BackRow row = GetParam();
  const uint32_t l = shield_and_switch(row.branch_mines_it);
  ASSERT_FALSE(HasFailure());

  if (row.back) {
    mine_to(*old_chain, kFinalTip + row.mined_after, plain());
    node.set_backend(old_chain);
    chain = old_chain;
    if (row.lag) testsupport::lag_at(node, old_chain, *row.lag);
  } else {
    mine_to(*branch, 125 + row.mined_after, plain(false));
  }
  auto next = w->sync(kLongBudget);
  if (!row.back) {
    ASSERT_FALSE(next);
    EXPECT_THAT(next.error().message(), HasSubstr(deep_error(kFinalTip, l)));
    // No scan passed block 104 of the branch: the verdict stands.
    EXPECT_EQ(line(status()), "mined at 104, final");
    EXPECT_TRUE(withdrawn_txids(w->data()).empty());
    EXPECT_TRUE(inputs_spendable().empty());
    expect_refusal(*w, deep_error(kFinalTip, l));
    auto refused = w->rescan(l + 2, kLongBudget);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, util::ErrorKind::Refused);
    EXPECT_THAT(refused.error().message(), HasSubstr(rescan_refusal(l + 2, l)));
    return;
  }
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(next->caught_up);
  EXPECT_EQ(notice_of(*next), std::nullopt);
  EXPECT_EQ(line(status()), "mined at 104, final");
  EXPECT_TRUE(withdrawn_txids(w->data()).empty());
  EXPECT_TRUE(ever_withdrawn(w->data()).empty());
  EXPECT_EQ(w->data().exchange.sends.at("s-1").final_height, kMinedAt);
  EXPECT_TRUE(inputs_spendable().empty());
  EXPECT_EQ(w->balance().transparent, transparent_final);
  // No fork stands. The scan on the node's chain at or above the old top
  // ended it, and it is kept for the listing; below the old top, the node
  // holding the replaced chain's blocks again ended it, and nothing is
  // kept: no listing was answered while it stood.
  EXPECT_EQ(standing_fork(w->data()), std::nullopt);
  using Forks = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(past_forks(w->data()), (row.lag ? Forks() : Forks{{l, kFinalTip}}));
  expect_refusal(*w, std::nullopt);
  node.clear_scripts();
  // Nothing further is told, and the deeper reorganisation no longer bounds
  // a rescan.
  auto quiet = w->sync(kLongBudget);
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(notice_of(*quiet), std::nullopt);
  auto high = w->rescan(l + 2, kLongBudget);
  ASSERT_TRUE(high) << high.error().message();
  EXPECT_EQ(line(status()), "mined at 104, final");
  EXPECT_EQ(notice_of(*high), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Nodes, SwitchBack, ::testing::ValuesIn(kBackRows),
                         [](const auto& info) { return std::string(info.param.id); });

// The operator rescans while the node serves the branch: the scan passes
// block 104 of the branch without s-1, unsettling its verdict (mined at 105
// instead, final there at 125), and passes the old top, ending the fork.
// The node then goes back to the old chain, three blocks further (127):
// the branch the wallet read up to 125 is replaced from 104 on, a deeper
// reorganisation of its own. The rescan it names passes the old chain's
// block 104 with s-1 in it: final there again.
class SwitchBackAfterARescan : public SwitchBack {};

TEST_P(SwitchBackAfterARescan, TheWayBackIsAForkOfItsOwnAndTheRescanItNamesSettlesTheShieldAgain) {
  const BackRow row = GetParam();
  const uint32_t l = shield_and_switch(row.branch_mines_it);
  ASSERT_FALSE(HasFailure());

  auto on_branch = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(on_branch) << on_branch.error().message();
  EXPECT_TRUE(on_branch->caught_up);
  EXPECT_EQ(notice_of(*on_branch), std::string(kUnsettledNotice) + txid + " (block 104)");
  EXPECT_EQ(line(status()), row.branch_mines_it ? "mined at 105, final" : "pending");
  EXPECT_EQ(ever_withdrawn(w->data()), std::vector<std::string>{txid});
  EXPECT_TRUE(inputs_spendable().empty());
  EXPECT_EQ(w->balance().transparent, transparent_final);
  EXPECT_EQ(standing_fork(w->data()), std::nullopt);
  EXPECT_EQ(past_forks(w->data()), (std::vector<std::pair<uint32_t, uint32_t>>{{l, kFinalTip}}));

  mine_to(*old_chain, kFinalTip + 3, plain());
  node.set_backend(old_chain);
  chain = old_chain;
  auto back = w->sync(kLongBudget);
  ASSERT_FALSE(back);
  EXPECT_THAT(back.error().message(), HasSubstr(deep_error(125, l)));
  EXPECT_EQ(standing_fork(w->data()), std::pair(l, 125u));
  expect_refusal(*w, deep_error(125, l));
  // Final at 105 on the branch, its verdict stands until a scan passes 105;
  // otherwise the round's transparent records, read from the node's chain,
  // show it at 104.
  EXPECT_EQ(line(status()), row.branch_mines_it ? "mined at 105, final" : "mined at 104");
  EXPECT_TRUE(inputs_spendable().empty());

  auto settled = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_TRUE(settled->caught_up);
  // Final at 105 on the branch, s-1 is unsettled by the scan passing the
  // old chain's 105 without it, and final at 104 in the same round.
  EXPECT_EQ(notice_of(*settled), row.branch_mines_it ? std::optional(std::string(kUnsettledNotice) + txid +
                                                                    " (block 105)")
                                                     : std::nullopt);
  EXPECT_EQ(line(status()), "mined at 104, final");
  EXPECT_EQ(w->data().exchange.sends.at("s-1").final_height, kMinedAt);
  EXPECT_TRUE(withdrawn_txids(w->data()).empty());
  EXPECT_EQ(ever_withdrawn(w->data()), std::vector<std::string>{txid});
  EXPECT_EQ(inputs_held(), 0u);
  EXPECT_EQ(w->balance().transparent, transparent_final);
  expect_refusal(*w, std::nullopt);
  EXPECT_EQ(past_forks(w->data()), (std::vector<std::pair<uint32_t, uint32_t>>{{l, 125}}));
}

const BackRow kAfterRescanRows[] = {
    {"BranchNeverMinesIt", true, 3},
    {"BranchMinesItLater", true, 3, true},
};

INSTANTIATE_TEST_SUITE_P(Nodes, SwitchBackAfterARescan, ::testing::ValuesIn(kAfterRescanRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
