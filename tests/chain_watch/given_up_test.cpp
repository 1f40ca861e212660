// A withdrawal given up stays given up unless a scan finds it mined. w-1
// (built for 104, expiring at 144) is never mined and reads "expired" once
// the chain has passed 164. A reorganisation that replaces 20 blocks is
// followed and changes nothing; one that replaces 21 or more stands as a
// deeper reorganisation: the round fails naming the block to rescan from,
// nothing about money is answered, and w-1 still reads "expired" on its
// record. Found mined on the new chain by the rescan, it raises the alarm
// that the exchange may have paid it twice; not found, it stays given up,
// without one. No verdict of it is ever unsettled: only final ones are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain_watch/watch_fixture.hpp"

namespace {

using namespace watchtest;
using ::testing::HasSubstr;

struct GivenUpRow {
  const char* id;
  uint32_t shared;
  std::optional<uint32_t> mined_at;  // on the new chain
};

void PrintTo(const GivenUpRow& r, std::ostream* os) {
  *os << "sharing up to block " << r.shared
      << (r.mined_at ? ", mined at " + std::to_string(*r.mined_at) : std::string(", never mined"));
}

const GivenUpRow kGivenUpRows[] = {
    {"Shared144_Kept", 144, std::nullopt},
    {"Shared143_NeverMined", 143, std::nullopt},
    {"Shared142_MinedAt144", 142, 144},
    {"Shared110_MinedAt112", 110, 112},
};

constexpr uint32_t kGivenUpTip = 164, kNewTip = 166;

class GivenUp : public VerdictWatch, public ::testing::WithParamInterface<GivenUpRow> {};

TEST_P(GivenUp, AGivenUpVerdictStaysGivenUpUnlessTheRescanFindsItMined) {
  const GivenUpRow row = GetParam();
  auto made = withdraw("w-1", {{address::encode_sapling(kNet, foreign_sapling), 15'000, std::nullopt}});
  ASSERT_TRUE(made) << outcome(made);
  txid = made->txid;
  raw = made->raw_hex;
  for (const auto& p : w->data().pending)
    if (p.txid == txid) spent = p.nullifiers;
  ASSERT_FALSE(spent.empty());
  ASSERT_EQ(made->expiry_height, 144u);
  ASSERT_TRUE(chain->drop_from_mempool(txid));
  mine_to(kGivenUpTip - 1);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(line(status()), "pending");
  mine_to(kGivenUpTip);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(line(status()), "expired");
  ASSERT_EQ(w1_notes_spendable().size(), spent.size());
  ASSERT_TRUE(sync_ok().caught_up);

  // The new chain, mining w-1 (public all along) where the row says.
  const uint32_t first_part = row.mined_at ? *row.mined_at - 1 : kNewTip;
  chain->reorg(chain->height() - row.shared, std::vector<CoinbaseSpec>(first_part - row.shared, plain(false)));
  if (row.mined_at) {
    const testnode::CallResult sent = chain->send_raw(raw);
    ASSERT_TRUE(std::holds_alternative<Json>(sent)) << std::get<testnode::NodeError>(sent).message;
  }
  mine_to(kNewTip);
  ASSERT_EQ(block_of(txid), row.mined_at.value_or(0));

  auto r = w->sync(kLongBudget);
  if (row.shared + kDepth >= kGivenUpTip) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(notice_of(*r), std::nullopt);
    EXPECT_EQ(line(status()), "expired");
    expect_refusal(*w, std::nullopt);
    return;
  }
  ASSERT_FALSE(r);
  const uint32_t l = expect_deep_error(r.error().message(), kGivenUpTip, row.shared);
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr(std::string(kUnsettledNotice))));
  EXPECT_EQ(line(status()), "expired");
  EXPECT_TRUE(withdrawn_txids(w->data()).empty());
  expect_refusal(*w, deep_error(kGivenUpTip, l));

  auto again = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->caught_up);
  EXPECT_EQ(notice_of(*again), std::nullopt);
  EXPECT_TRUE(withdrawn_txids(w->data()).empty());
  EXPECT_TRUE(ever_withdrawn(w->data()).empty());
  expect_refusal(*w, std::nullopt);
  if (!row.mined_at) {
    EXPECT_EQ(line(status()), "expired");
    EXPECT_EQ(again->mined_after_expired, std::nullopt);
    EXPECT_FALSE(w->data().exchange.sends.at("w-1").mined_after_expired);
    EXPECT_EQ(w1_notes_spendable().size(), spent.size());
    return;
  }
  EXPECT_EQ(line(status()), "mined at " + std::to_string(*row.mined_at) + ", final");
  ASSERT_TRUE(again->mined_after_expired);
  EXPECT_THAT(*again->mined_after_expired, HasSubstr(txid));
  EXPECT_TRUE(w->data().exchange.sends.at("w-1").mined_after_expired);
  // Mined on the node's chain, w-1 spent its notes there.
  EXPECT_TRUE(w1_notes_spendable().empty());
}

INSTANTIATE_TEST_SUITE_P(Reorganisations, GivenUp, ::testing::ValuesIn(kGivenUpRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
