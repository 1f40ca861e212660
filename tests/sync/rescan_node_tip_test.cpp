// A rescan asks the node for its tip first. A block given above the node's
// next block, or without one a scan that would start there, would leave
// nothing in view until the node reached it: refused, naming the node's
// height, with nothing changed in memory or in the file. A stored birthday
// above the node's next block alone refuses nothing: the scan starts the
// reorganisation window below it. A block at the node's next block is
// taken. A node out of reach refuses the rescan too. Through the wallet's
// rescan, the command line's `rescan`.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exchange/deposits.hpp"
#include "sync/sync_fixture.hpp"
#include "support/node_tip.hpp"
#include "support/vectors.hpp"

namespace {

using namespace synctest;

// Block 30 pays the wallet a Sapling and an Orchard note; the node starts at
// block 40, the wallet synced to it.
constexpr uint32_t kDepositBlock = 30;
constexpr uint32_t kNodeTip = 40;

class RescanNodeTip : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    mine_deposit_chain(kDepositBlock, kNodeTip);
    ASSERT_TRUE(sync_ok().caught_up);
    deposits = deposit_ids();
    ASSERT_EQ(deposits.size(), 2u);
  }

  std::vector<std::string> deposit_ids() const {
    std::vector<std::string> ids;
    for (const auto& r : exchange::deposit_rows(*w)) ids.push_back(r.id);
    return ids;
  }

  // The rescan from `given` fails with `kind` and `message`, and nothing
  // changed: the wallet in memory, the file's bytes, the balance, the
  // deposit rows, the scan's generation and progress.
  void expect_nothing_changed(std::optional<uint32_t> given, util::ErrorKind kind, const std::string& message) {
    const records::WalletData data = w->data();
    const std::string bytes = testsupport::read_file(path);
    const wallet::BalanceSummary balance = w->balance();
    const std::vector<exchange::DepositRecord> rows = exchange::deposit_rows(*w);
    const uint64_t generation = w->scan_generation();
    const uint64_t progress = w->scan_progress()->scanned_height.load();
    auto r = w->rescan(given, kLongBudget);
    ASSERT_FALSE(r) << "taken";
    EXPECT_EQ(r.error().kind, kind) << r.error().message();
    if (kind == util::ErrorKind::Refused)
      EXPECT_EQ(r.error().message(), message);
    else
      EXPECT_TRUE(r.error().message().starts_with(message)) << r.error().message();
    EXPECT_TRUE(w->data() == data) << "the wallet changed in memory";
    EXPECT_TRUE(testsupport::read_file(path) == bytes) << "the file changed";
    EXPECT_TRUE(w->balance() == balance) << "the balance changed";
    EXPECT_TRUE(exchange::deposit_rows(*w) == rows) << "the deposit rows changed";
    EXPECT_EQ(w->scan_generation(), generation);
    EXPECT_EQ(w->scan_progress()->scanned_height.load(), progress);
  }

  std::vector<std::string> deposits;
};

using testsupport::start_above_next;
std::string above_next(uint32_t given, uint32_t node) { return testsupport::rescan_above_next(given, node); }

// One walk, row after row: the node's chain grows and becomes shorter, and
// each taken rescan stores the birthday the next rows start from.
TEST_F(RescanNodeTip, ARescanStartsAtOrBelowTheNodesNextBlock) {
  struct Row {
    const char* name;
    uint32_t node;                  // the node's height at the rescan
    std::optional<uint32_t> given;  // none: from the stored birthday
    std::string refusal;            // empty: taken
    uint32_t birthday = 0;          // taken: the birthday stored
  };
  const Row rows[] = {
      {"one above the node's next block", 40, 42, above_next(42, 40)},
      {"far above the node", 40, 5000, above_next(5000, 40)},
      {"the node's next block", 40, 41, "", 41},
      {"the birthday above the next block of a node whose chain became shorter: the scan starts below it", 39,
       std::nullopt, "", 41},
      {"the birthday at the node's next block once its chain reaches it", 40, std::nullopt, "", 41},
      {"above the next block of a shorter chain", 38, 40, above_next(40, 38)},
      {"the next block of a shorter chain", 38, 39, "", 39},
      {"the scan's start above the next block of a chain far shorter", 17, std::nullopt, start_above_next(19, 17)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    node_at(row.node);
    ASSERT_FALSE(HasFatalFailure());
    if (!row.refusal.empty()) {
      expect_nothing_changed(row.given, util::ErrorKind::Refused, row.refusal);
      continue;
    }
    auto r = w->rescan(row.given, kLongBudget);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->caught_up);
    EXPECT_EQ(r->scanned_height, row.node);
    const records::WalletData stored = read_file(path);
    ASSERT_TRUE(stored.sapling);
    EXPECT_EQ(stored.sapling->birthday, row.birthday);
    EXPECT_EQ(stored.sapling->start, wallet::window_below(row.birthday));
    EXPECT_EQ(stored.sapling, w->data().sapling);
    // The scan starts below block 30: its deposits are in view again.
    EXPECT_EQ(deposit_ids(), deposits);
  }
}

// A node out of reach tells no tip: the rescan is refused before anything
// changes, with or without a block.
TEST_F(RescanNodeTip, ANodeOutOfReachRefusesTheRescanWithNothingSaved) {
  node.stop();
  for (const std::optional<uint32_t> given : {std::optional<uint32_t>{}, std::optional<uint32_t>{kNodeTip + 1}}) {
    SCOPED_TRACE(given ? std::to_string(*given) : "from the birthday");
    expect_nothing_changed(given, util::ErrorKind::NodeUnreachable, "node unreachable: ");
    EXPECT_EQ(deposit_ids(), deposits);
  }
}

}  // namespace
