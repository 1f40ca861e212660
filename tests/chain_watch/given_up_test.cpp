// A verdict that gave a withdrawal up rests on the block at its expiry
// height. w-1 (built for 104, expiring at 144) is never mined and reads
// "expired" once the chain has passed 164. A reorganisation that leaves
// block 144 in place changes nothing; one that replaces it withdraws the
// verdict: w-1 reads "pending" again. Found mined on the new chain by the
// rescan, it raises the alarm that the exchange may have paid it twice;
// not found, it is given up again, without one.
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

constexpr uint32_t kNewTip = 166;

class GivenUp : public VerdictWatch, public ::testing::WithParamInterface<GivenUpRow> {};

TEST_P(GivenUp, AGivenUpVerdictWhoseBlockGoesReadsPendingUntilSettledAgain) {
  const GivenUpRow row = GetParam();
  auto made = withdraw("w-1", {{address::encode_sapling(kNet, foreign_sapling), 15'000, std::nullopt}});
  ASSERT_TRUE(made) << outcome(made);
  txid = made->txid;
  raw = made->raw_hex;
  ASSERT_EQ(made->expiry_height, 144u);
  ASSERT_TRUE(chain->drop_from_mempool(txid));
  mine_to(163);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(line(status()), "pending");
  mine_to(164);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(line(status()), "expired");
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
  if (row.shared >= 144) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(notice_of(*r), std::nullopt);
    EXPECT_EQ(line(status()), "expired");
    return;
  }
  ASSERT_FALSE(r);
  expect_deep_error(r.error().message(), 164, row.shared);
  EXPECT_THAT(r.error().message(), HasSubstr(w1_notice(144)));
  EXPECT_EQ(line(status()), "pending");
  EXPECT_EQ(withdrawn_txids(w->data()), std::vector<std::string>{txid});
  EXPECT_TRUE(w1_notes_spendable().empty());

  auto again = w->rescan(std::nullopt, kLongBudget);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->caught_up);
  EXPECT_TRUE(withdrawn_txids(w->data()).empty());
  if (!row.mined_at) {
    EXPECT_EQ(line(status()), "expired");
    EXPECT_EQ(again->mined_after_expired, std::nullopt);
    EXPECT_FALSE(w->data().exchange.sends.at("w-1").mined_after_expired);
    return;
  }
  EXPECT_EQ(line(status()), "mined at " + std::to_string(*row.mined_at) + ", final");
  ASSERT_TRUE(again->mined_after_expired);
  EXPECT_THAT(*again->mined_after_expired, HasSubstr(txid));
  EXPECT_TRUE(w->data().exchange.sends.at("w-1").mined_after_expired);
}

INSTANTIATE_TEST_SUITE_P(Reorganisations, GivenUp, ::testing::ValuesIn(kGivenUpRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
