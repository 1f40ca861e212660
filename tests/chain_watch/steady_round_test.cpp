// A round that finds nothing changed asks the node a few block hashes, all
// of its tip: the highest block the wallet kept at or below it vouches for
// every kept block below (each block names the one before), the verdicts'
// blocks among them. Counted in the node's request log, the same with
// final and given-up verdicts as before the wallet kept any.
#include <gtest/gtest.h>

#include "chain_watch/watch_fixture.hpp"

namespace {

using namespace watchtest;

// The hashes a steady round asks: the node's tip, confirmed at the round's
// start, and the scan's stored tip, which the scan asks before it goes on.
// The check of the chain the round read asks neither again: the highest
// kept block at or below the node's tip is the scan's stored tip, and the
// scan's new tip is the node's.
constexpr size_t kSteadyHashes = 2;

class SteadyRound : public VerdictWatch {
 protected:
  // A round of the synced wallet that finds nothing new; the heights it
  // asked getblockhash for, in order.
  std::vector<uint32_t> steady_round_hashes() {
    node.clear_requests();
    auto r = w->sync(kLongBudget);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r && r->caught_up);
    std::vector<uint32_t> heights;
    for (const auto& p : params_of("getblockhash")) heights.push_back(p.at(0).get<uint32_t>());
    return heights;
  }

  // A withdrawal of 5,000 to another wallet; its record.
  records::SendRecord pay(const std::string& id) {
    auto made = withdraw(id, {{address::encode_sapling(kNet, foreign_sapling), 5'000, std::nullopt}});
    EXPECT_TRUE(made) << outcome(made);
    return made ? *made : records::SendRecord{};
  }

  // Every height asked is the node's tip, and there are few.
  void expect_tip_only(const std::vector<uint32_t>& heights) {
    EXPECT_EQ(heights.size(), kSteadyHashes) << testing::PrintToString(heights);
    for (const uint32_t h : heights) EXPECT_EQ(h, chain->height()) << testing::PrintToString(heights);
  }
};

TEST_F(SteadyRound, ASteadyRoundAsksTheSameFewHashesWhateverTheVerdicts) {
  ASSERT_TRUE(sync_ok().caught_up);
  const std::vector<uint32_t> before = steady_round_hashes();
  ASSERT_FALSE(HasFailure());
  expect_tip_only(before);

  // w-1 mined at 104 and w-2 at 105, final; w-3 never mined, given up at
  // its expiry and the window.
  const records::SendRecord w1 = pay("w-1");
  chain->mine(plain());
  ASSERT_TRUE(sync_ok().caught_up);
  const records::SendRecord w2 = pay("w-2");
  chain->mine(plain());
  ASSERT_TRUE(sync_ok().caught_up);
  const records::SendRecord w3 = pay("w-3");
  ASSERT_TRUE(chain->drop_from_mempool(w3.txid));
  ASSERT_EQ(block_of(w1.txid), 104u);
  ASSERT_EQ(block_of(w2.txid), 105u);
  ASSERT_GT(w3.expiry_height, 125u);
  mine_to(w3.expiry_height + kDepth);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(line(exchange::withdrawal_status(*w, w1.txid)), "mined at 104, final");
  ASSERT_EQ(line(exchange::withdrawal_status(*w, w2.txid)), "mined at 105, final");
  ASSERT_EQ(line(exchange::withdrawal_status(*w, w3.txid)), "expired");

  const std::vector<uint32_t> after = steady_round_hashes();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(after.size(), before.size()) << "before: " << testing::PrintToString(before)
                                         << ", after: " << testing::PrintToString(after);
  expect_tip_only(after);
  // And so it stays.
  EXPECT_EQ(steady_round_hashes(), after);
}

}  // namespace
