// The alarm raised when a file is opened is told once, whatever command
// opened the file first. w-1 (built at 103, expiring at 144) is mined at
// 104 and final with the wallet at 130, and its record also carries the
// given-up mark of an older release. The file is then opened by commands
// that do not report a sync: `balance` (whose own sync shows nothing of
// the alarm) and `tx_status`, each closing it again. The first sync whose
// outcome is shown (the command line's `sync`, or a round of the server)
// names w-1 as found mined after it read "expired", once; the rounds after
// it, in this process or after the file is opened again, say nothing more,
// while getinfo keeps listing it. A sync that fails before its round is
// applied tells nothing and leaves the alarm for the next; one whose rounds
// make no progress tells it with the error that ends it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fork_state/fork_fixture.hpp"

namespace {

using namespace forktest;
using ::testing::HasSubstr;

enum class Teller { Sync, SyncAfterAFailedOne, SyncWithoutProgress, ServerRound };

struct TellerRow {
  const char* id;
  Teller teller;
};

void PrintTo(const TellerRow& r, std::ostream* os) { *os << r.id; }

const TellerRow kTellerRows[] = {{"Sync", Teller::Sync},
                                 {"SyncAfterAFailedOne", Teller::SyncAfterAFailedOne},
                                 {"SyncWithoutProgress", Teller::SyncWithoutProgress},
                                 {"ServerRound", Teller::ServerRound}};

constexpr std::string_view kMinedAfterExpired = "mined after it read \"expired\" or \"rejected\"";

class AlarmAtOpen : public ForkTest, public ::testing::WithParamInterface<TellerRow> {
 protected:
  // Opens the file as a command does; `auto_sync` as on the command line.
  void open_file(bool auto_sync) {
    auto opened = wallet::Wallet::open(path, testsupport::kTestPassphrase);
    ASSERT_TRUE(opened) << opened.error().message();
    w.emplace(std::move(*opened));
    w->set_auto_sync(auto_sync);
  }
};

TEST_P(AlarmAtOpen, IsToldOnceWhateverOpenedTheFileFirst) {
  const TellerRow row = GetParam();
  const Made w1 = final_at_104(130);
  ASSERT_FALSE(HasFailure());
  w->data().exchange.sends.at("w-1").expired = true;
  ASSERT_TRUE(w->save());
  w.reset();

  // `balance` syncs before it answers, and shows nothing of that sync.
  open_file(true);
  ASSERT_FALSE(HasFatalFailure());
  auto balance = w->balance_after_sync();
  ASSERT_TRUE(balance) << balance.error().message();
  w.reset();
  // `tx_status` answers from the file.
  open_file(false);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(answer(w1), "mined at 104, final");
  w.reset();

  open_file(false);
  ASSERT_FALSE(HasFatalFailure());
  mine_to(131);
  if (row.teller == Teller::ServerRound) {
    Served served = serve_wallet();
    const std::optional<std::string> said = served.round();
    ASSERT_TRUE(said) << "the round told nothing";
    EXPECT_THAT(*said, HasSubstr(kMinedAfterExpired));
    EXPECT_EQ(occurrences(*said, w1.txid), 1) << *said;
    EXPECT_EQ(served.call("getinfo").value("mined_after_expired", server::Json()), server::Json::array({w1.txid}));
    mine_to(132);
    EXPECT_EQ(served.round(), std::nullopt) << "told again";
    EXPECT_EQ(served.call("getinfo").value("mined_after_expired", server::Json()), server::Json::array({w1.txid}));
    w.emplace(std::move(served.state->wallet));
  } else {
    if (row.teller == Teller::SyncAfterAFailedOne) {
      testnode::HttpAnswer dropped;
      dropped.close = true;
      node.set_http_always(dropped);
      auto failed = w->sync(kLongBudget);
      node.set_http_always(std::nullopt);
      ASSERT_FALSE(failed) << "the sync did not fail";
      EXPECT_EQ(occurrences(failed.error().message(), w1.txid), 0) << failed.error().message();
    }
    if (row.teller == Teller::SyncWithoutProgress) {
      // Block 131 does not link up: four rounds alike end the sync.
      break_blocks_from(131);
      auto stuck = w->sync(kLongBudget);
      node.clear_scripts();
      ASSERT_FALSE(stuck) << "the sync did not fail";
      EXPECT_THAT(stuck.error().message(), HasSubstr("sync made no progress"));
      EXPECT_THAT(stuck.error().message(), HasSubstr(kMinedAfterExpired));
      EXPECT_EQ(occurrences(stuck.error().message(), w1.txid), 1) << stuck.error().message();
    } else {
      const SyncOutcome told = sync_ok();
      ASSERT_TRUE(told.mined_after_expired) << "the sync told nothing";
      EXPECT_EQ(occurrences(*told.mined_after_expired, w1.txid), 1) << *told.mined_after_expired;
    }
    mine_to(132);
    EXPECT_EQ(sync_ok().mined_after_expired, std::nullopt) << "told again";
  }

  // Told, it is no longer the file's to tell.
  reopen();
  ASSERT_FALSE(HasFatalFailure());
  mine_to(133);
  EXPECT_EQ(sync_ok().mined_after_expired, std::nullopt) << "told again after the file was opened again";
  EXPECT_EQ(answer(w1), "mined at 104, final");
  EXPECT_TRUE(w->data().exchange.sends.at("w-1").mined_after_expired);
}

INSTANTIATE_TEST_SUITE_P(Tellers, AlarmAtOpen, ::testing::ValuesIn(kTellerRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
