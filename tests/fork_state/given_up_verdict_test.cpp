// A given-up verdict never stands again as final. w-x (built at 103,
// expiring at 144) never reaches chain A and reads "expired" there at 166.
// The node switches to chain B, parted from A above 110, which mines w-x:
// at 143 with B at 150 (mined, not final, the fork still standing after
// the rescan), or at 112 with B at 168 (final, the fork cleared). The
// rescan raises the alarm of a withdrawal mined after it read "expired".
// The node then goes back to A, at 170, which never mined w-x: nothing
// reads it final; the recovery scan passes A's blocks and w-x reads
// "expired" again, the alarm kept, and its note is free. Until then no
// payment is made; where B made it final, the scan that passed 112 on A
// without it unsettles it and its note stays locked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fork_state/fork_fixture.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;

struct ChainBRow {
  const char* id;
  uint32_t mined_at;  // w-x's block on B
  uint32_t b_tip;
};

void PrintTo(const ChainBRow& r, std::ostream* os) {
  *os << "w-x mined at " << r.mined_at << " on chain B up to " << r.b_tip;
}

const ChainBRow kChainBRows[] = {{"MinedOnB", 143, 150}, {"FinalOnB", 112, 168}};

class GivenUpVerdict : public ForkTest, public ::testing::WithParamInterface<ChainBRow> {};

TEST_P(GivenUpVerdict, NeverStandsAgainAsFinal) {
  const ChainBRow row = GetParam();
  const bool final_on_b = row.b_tip >= row.mined_at + kDepth;
  const Made wx = pay("w-x");
  ASSERT_EQ(wx.expiry, 144u);
  ASSERT_TRUE(chain->drop_from_mempool(wx.txid));
  const std::shared_ptr<RegtestChain> a = chain;
  mine_to(110);
  const std::shared_ptr<RegtestChain> b = a->copy();
  mine_to(166);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(answer(wx), "expired");
  ASSERT_EQ(spendable(wx), wx.notes.size());

  // B's blocks pay another address, so they differ from A's from 111 on.
  const CoinbaseSpec other{.transparent_address = taddr(keys::Seed(64, 5), 0, 0)};
  while (b->height() < row.mined_at - 1) b->mine(other);
  const testnode::CallResult sent = b->send_raw(wx.raw);
  ASSERT_TRUE(std::holds_alternative<Json>(sent)) << std::get<testnode::NodeError>(sent).message;
  while (b->height() < row.b_tip) b->mine(other);
  serve(b);
  ASSERT_EQ(block_of(wx.txid), row.mined_at);
  const std::string mined = "mined at " + std::to_string(row.mined_at);

  // 56 below the top, L is 110 or a kept block at most 28 below it.
  auto on_b = w->sync(kLongBudget);
  ASSERT_FALSE(on_b);
  const uint32_t l = named_last_shared(on_b.error().message());
  EXPECT_LE(l, 110u);
  EXPECT_GE(l, 110u - (166 - 110) / 2);
  EXPECT_THAT(on_b.error().message(), HasSubstr(fork_text(166, l, l + 1)));
  EXPECT_EQ(answer(wx), "refused");
  auto rescanned = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(rescanned) << rescanned.error().message();
  EXPECT_THAT(rescanned->mined_after_expired.value_or("none"), HasSubstr(wx.txid));
  if (final_on_b) {
    EXPECT_EQ(fork(), std::nullopt);
    EXPECT_EQ(answer(wx), mined + ", final");
  } else {
    EXPECT_EQ(fork(), (Fork{l, 166}));
    EXPECT_EQ(answer(wx), "refused");
    EXPECT_EQ(line(exchange::withdrawal_status(*w, wx.txid)), mined);
  }

  // Back on A the fork is judged against the highest block read, B's or
  // A's; w-x mined and not final on B bounds the rescan at its window, 84.
  serve(a);
  mine_to(170);
  const uint32_t top = std::max(166u, row.b_tip);
  auto back = w->sync(kLongBudget);
  ASSERT_FALSE(back);
  const uint32_t l_back = named_last_shared(back.error().message());
  EXPECT_LE(l_back, 110u);
  EXPECT_GE(l_back, 110u - (top - 110) / 2);
  const uint32_t from = final_on_b ? l_back + 1 : std::min(l_back + 1, 84u);
  EXPECT_THAT(back.error().message(), HasSubstr(fork_text(top, l_back, from)));
  EXPECT_EQ(answer(wx), "refused");

  // The recovery scan, stopped at 150: it passed w-x's block without it.
  auto reset = w->reset_scan(std::nullopt, chain->height());
  ASSERT_TRUE(reset) << reset.error().message();
  ASSERT_LE(*reset, from);
  auto part = round_to(150);
  ASSERT_TRUE(part) << part.error().message();
  ASSERT_EQ(w->data().sapling->tip->height, 150u);
  EXPECT_EQ(fork(), (Fork{l_back, top}));
  EXPECT_EQ(answer(wx), "refused");
  EXPECT_EQ(line(exchange::withdrawal_status(*w, wx.txid)), "pending");
  auto during = withdraw("w-y", {{receiver_sapling(0), 5'000, std::nullopt}});
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().kind, util::ErrorKind::NotSynced);
  if (final_on_b) {
    EXPECT_THAT(part->verdicts_withdrawn.value_or("none"), HasSubstr(wx.txid + " (block 112)"));
    EXPECT_EQ(spendable(wx), 0u);
  }

  auto done = w->sync(kLongBudget);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->caught_up);
  EXPECT_EQ(fork(), std::nullopt);
  EXPECT_EQ(answer(wx), "expired");
  EXPECT_TRUE(w->data().exchange.sends.at("w-x").mined_after_expired);
  EXPECT_EQ(spendable(wx), wx.notes.size());
}

INSTANTIATE_TEST_SUITE_P(Chains, GivenUpVerdict, ::testing::ValuesIn(kChainBRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
