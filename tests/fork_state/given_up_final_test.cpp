// A final withdrawal that an older release also marked given up. w-1
// (built at 103, expiring at 144) is mined at 104 and final with the wallet
// at 130, and its record carries the given-up mark beside its final block.
// Written by an older release's writer, the record keeps the mark but
// neither the final block nor the raw transaction; the file's scan started
// at 105 (a rescan from 125 while w-1 was final), above w-1's block. Opened
// here, w-1 reads "pending", not "expired": another rescan from 125 is
// refused, naming the window w-1's expiry gives (84), and the rescan from
// there finds it mined at 104: final, the mark gone, and the alarm of a
// payment mined after it read "expired" raised. Opened as this version
// wrote it, mark and final block side by side, the record is final at once
// with the alarm, and the next round tells the operator, once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fork_state/fork_fixture.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;

struct WriterRow {
  const char* id;
  bool older_writer;
};

void PrintTo(const WriterRow& r, std::ostream* os) {
  *os << (r.older_writer ? "written by an older release" : "written by this version");
}

const WriterRow kWriterRows[] = {{"WrittenByAnOlderRelease", true}, {"WrittenByThisVersion", false}};

class GivenUpFinal : public ForkTest, public ::testing::WithParamInterface<WriterRow> {};

TEST_P(GivenUpFinal, AMinedPaymentNeverReadsExpiredAndRaisesTheAlarm) {
  const WriterRow row = GetParam();
  const Made w1 = final_at_104(130);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(w1.expiry, 144u);
  const auto record = [&] { return w->data().exchange.sends.at("w-1"); };
  if (row.older_writer) {
    // Nothing bounds a rescan below a final payment's block.
    auto moved = w->rescan(125, kLongBudget);
    ASSERT_TRUE(moved) << moved.error().message();
    ASSERT_EQ(w->data().sapling->first_block(), 105u);
    ASSERT_EQ(answer(w1), "mined at 104, final");
  }
  w->data().exchange.sends.at("w-1").expired = true;

  if (row.older_writer) {
    reopen_as_older_release();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(record().expired);
    ASSERT_EQ(record().final_height, 0u);
    ASSERT_TRUE(record().raw_hex.empty());
    EXPECT_NE(answer(w1), "expired") << "opened";

    auto high = w->rescan(125, kLongBudget);
    EXPECT_NE(answer(w1), "expired") << "after a rescan from 125";
    ASSERT_FALSE(high) << "a rescan from 125 was taken";
    EXPECT_EQ(high.error().kind, util::ErrorKind::Refused);
    EXPECT_THAT(high.error().message(),
                HasSubstr("cannot rescan from block 125: payment " + w1.txid + " is seen only by a scan from block 84"));

    auto taken = w->rescan(std::nullopt, kLongBudget);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_TRUE(taken->caught_up);
    EXPECT_LE(w->data().sapling->first_block(), 84u);
    EXPECT_THAT(taken->mined_after_expired.value_or("none"), HasSubstr(w1.txid));
  } else {
    reopen();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(answer(w1), "mined at 104, final");
    EXPECT_EQ(stored().exchange.sends.at("w-1").final_height, 104u);
    EXPECT_FALSE(stored().exchange.sends.at("w-1").expired);
    EXPECT_TRUE(stored().exchange.sends.at("w-1").mined_after_expired);
    mine_to(131);
    auto told = w->sync(kLongBudget);
    ASSERT_TRUE(told) << told.error().message();
    EXPECT_THAT(told->mined_after_expired.value_or("none"), HasSubstr(w1.txid));
    mine_to(132);
    auto after = w->sync(kLongBudget);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->mined_after_expired, std::nullopt) << "told again";
  }
  EXPECT_EQ(answer(w1), "mined at 104, final");
  EXPECT_EQ(record().final_height, 104u);
  EXPECT_FALSE(record().expired);
  EXPECT_TRUE(record().mined_after_expired);
}

INSTANTIATE_TEST_SUITE_P(Writers, GivenUpFinal, ::testing::ValuesIn(kWriterRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
