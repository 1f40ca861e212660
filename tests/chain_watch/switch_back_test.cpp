// The node leaves the wallet's chain for a branch that replaced the block a
// final shield rests on, deeper than the scan follows, and comes back. Two
// regtest chains mine the same blocks up to 103 (transparent coinbases
// only, so their blocks are alike byte for byte): the old one mines the
// shield s-1 at 104 and goes on to 124, the other replaces 104 on with a
// branch up to 125 that never mines it. On the branch the verdict is
// withdrawn and the coins s-1 spent stay locked; back on the old chain
// (which holds its top 124 again) the verdict stands again at 104, the
// deeper reorganisation is over and nothing more is told. While the node
// stays on the branch, nothing of that changes. A branch that mines s-1 a
// block later changes none of it either: the height the wallet read at the
// replaced block is not the payment's any more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain_watch/watch_fixture.hpp"
#include "tx/inputs.hpp"

namespace {

using namespace watchtest;
using ::testing::HasSubstr;

struct BackRow {
  const char* id;
  bool back;             // the node serves the old chain again
  uint32_t mined_after;  // blocks the chain it serves mines meanwhile
  bool branch_mines_it = false;  // the branch mines s-1 at 105
};

void PrintTo(const BackRow& r, std::ostream* os) {
  *os << (r.back ? "back on the old chain" : "still on the branch") << ", " << r.mined_after << " blocks more"
      << (r.branch_mines_it ? ", the branch mining s-1 at 105" : "");
}

const BackRow kBackRows[] = {
    {"BackAtTheOldTop", true, 0},
    {"BackAfterThreeMoreBlocks", true, 3},
    {"StillOnTheBranch", false, 5},
    {"BackFromABranchMiningItLater", true, 0, true},
    {"StillOnABranchMiningItLater", false, 5, true},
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

  std::shared_ptr<RegtestChain> old_chain, branch;
  std::string txid;
  std::vector<std::string> inputs;
};

TEST_P(SwitchBack, TheVerdictStandsAgainOnlyWhenTheNodeHoldsItsBlockAgain) {
  const BackRow row = GetParam();
  // Three coinbases to the wallet, mature at 103 on both chains.
  for (int i = 0; i < 3; ++i) mine_both(CoinbaseSpec{.transparent_address = taddr(seed, 0, 0)});
  for (int i = 0; i < 100; ++i) mine_both(plain());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(sync_ok().caught_up);

  auto made = exchange::shield(*w, "s-1", std::nullopt);
  ASSERT_TRUE(made) << made.error().message();
  txid = made->txid;
  std::string raw;
  for (const auto& p : w->data().pending)
    if (p.txid == txid) {
      inputs = p.inputs;
      raw = p.raw_hex;
    }
  ASSERT_FALSE(inputs.empty());
  old_chain->mine(plain());
  ASSERT_EQ(old_chain->block_transactions(kMinedAt).size(), 2u);
  mine_to(*old_chain, kFinalTip, plain());
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(line(status()), "mined at 104, final");
  const uint64_t transparent_final = w->balance().transparent;

  // The branch: 104 to 125, without s-1 or with it at 105.
  if (row.branch_mines_it) {
    mine_to(*branch, kMinedAt, plain(false));
    const testnode::CallResult sent = branch->send_raw(raw);
    ASSERT_TRUE(std::holds_alternative<testnode::Json>(sent));
    branch->mine(plain());
    ASSERT_EQ(branch->block_transactions(kMinedAt + 1).size(), 2u);
  }
  mine_to(*branch, 125, plain(false));
  node.set_backend(branch);
  chain = branch;
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  const uint32_t l = expect_deep_error(r.error().message(), kFinalTip, 103);
  EXPECT_THAT(r.error().message(),
              HasSubstr(std::string(kWithdrawnNotice) + txid + " (block " + std::to_string(kMinedAt) + ")"));
  EXPECT_EQ(line(status()), "pending");
  EXPECT_EQ(withdrawn_txids(w->data()), std::vector<std::string>{txid});
  // The branch holds the coins s-1 spent unspent, and they stay locked; or
  // it spent them at 105.
  EXPECT_EQ(inputs_held(), row.branch_mines_it ? 0u : inputs.size());
  EXPECT_TRUE(inputs_spendable().empty());
  EXPECT_EQ(w->balance().transparent, transparent_final);

  if (row.back) {
    mine_to(*old_chain, kFinalTip + row.mined_after, plain());
    node.set_backend(old_chain);
    chain = old_chain;
  } else {
    mine_to(*branch, 125 + row.mined_after, plain(false));
  }
  auto next = w->sync(kLongBudget);
  if (!row.back) {
    ASSERT_FALSE(next);
    EXPECT_THAT(next.error().message(), HasSubstr(deep_error(kFinalTip, l)));
    // Read again from the node: at 105 on the branch, not final while the
    // wallet has not scanned it.
    EXPECT_EQ(line(status()), row.branch_mines_it ? "mined at 105" : "pending");
    EXPECT_EQ(withdrawn_txids(w->data()), std::vector<std::string>{txid});
    EXPECT_TRUE(inputs_spendable().empty());
    auto refused = w->rescan(l + 2, kLongBudget);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, util::ErrorKind::Refused);
    return;
  }
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(next->caught_up);
  EXPECT_EQ(notice_of(*next), std::nullopt);
  EXPECT_EQ(line(status()), "mined at 104, final");
  EXPECT_TRUE(withdrawn_txids(w->data()).empty());
  EXPECT_EQ(w->data().exchange.sends.at("s-1").final_height, kMinedAt);
  EXPECT_TRUE(inputs_spendable().empty());
  EXPECT_EQ(w->balance().transparent, transparent_final);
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

}  // namespace
