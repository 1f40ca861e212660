// The command line's `rescan [--birthday B]`, run as a user runs it against
// the loopback test chain. The rescan asks the node for its tip first: a
// block above the node's next block, or without one a scan that would start
// there, is refused naming the node's height, and a node out of reach
// refuses it too, with the wallet file as it was and the balance and the
// deposits shown as before. A block at the node's next block is taken, and
// so is a rescan without one while the stored birthday alone lies above it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli_payments/pay_support.hpp"
#include "support/node_tip.hpp"
#include "support/vectors.hpp"

namespace {

using namespace paytest;

// Block 30 pays the wallet a Sapling note; the node starts at block 40.
constexpr uint32_t kDepositBlock = 30;
constexpr uint32_t kNodeTip = 40;

class RescanNodeTipCli : public PayCli {
 protected:
  void SetUp() override {
    start_chain(500, 0, false);
    own = make_wallet(node.url());
    chain->mine_n(kDepositBlock - 1, plain());
    CoinbaseSpec deposit = plain();
    ShieldedOut note;
    note.address = own.sapling;
    note.value = 50'000;
    deposit.sapling = {note};
    chain->mine(deposit);
    chain->mine_n(kNodeTip - kDepositBlock, plain());
    const Outcome synced = run({"sync"});
    ASSERT_EQ(synced.status, 0) << synced;
  }

  std::string deposit_txid() const { return chain->block_transactions(kDepositBlock)[0].txid.reversed_hex(); }

  CoinbaseSpec plain() const { return CoinbaseSpec{.transparent_address = foreign_taddr()}; }

  void node_at(uint32_t height) {
    testsupport::move_tip(*chain, height, plain());
    ASSERT_EQ(chain->height(), height);
  }

  // What `balance` and `deposits` show (each syncs first).
  std::string shown() {
    const Outcome balance = run({"balance"});
    const Outcome deposits = run({"deposits", "--minconf", "1"});
    std::ostringstream s;
    s << balance << "\n" << deposits;
    return s.str();
  }

  // `rescan args` fails with a message that starts with `error`, the
  // wallet file keeps its bytes, and the balance and the deposits shown
  // afterwards are those shown before (`with_shown`; they ask the node).
  void expect_refused(const std::vector<std::string>& args, const std::string& error, bool with_shown = true) {
    const std::string before = with_shown ? shown() : "";
    const std::string bytes = testsupport::read_file(wallet_path());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_TRUE(r.err.starts_with("error: " + error)) << r;
    EXPECT_TRUE(testsupport::read_file(wallet_path()) == bytes) << "the wallet file changed";
    if (with_shown) {
      EXPECT_EQ(shown(), before);
    }
  }

  OwnAddresses own;
};

// The refusals as the program prints them.
std::string above_next(uint32_t given, uint32_t node) { return testsupport::rescan_above_next(given, node) + "\n"; }
std::string start_above_next(uint32_t start, uint32_t node) {
  return testsupport::start_above_next(start, node) + "\n";
}

// One walk, row after row: a taken rescan stores the birthday the later
// rows start from, and the node's chain becomes shorter and grows back.
TEST_F(RescanNodeTipCli, ARescanStartsAtOrBelowTheNodesNextBlock) {
  struct Row {
    const char* name;
    uint32_t node;                  // the node's height at the rescan
    std::vector<std::string> args;  // after "rescan"
    std::string refusal;            // empty: taken
    std::string taken;              // what a taken rescan prints
    uint32_t birthday = 0;          // taken: the birthday stored
  };
  const Row rows[] = {
      {"one above the node's next block", 40, {"--birthday", "42"}, above_next(42, 40)},
      {"far above the node", 40, {"--birthday", "5000"}, above_next(5000, 40)},
      {"the node's next block", 40, {"--birthday", "41"}, "", "Rescanned from block 21 to height 40\n", 41},
      {"the birthday above the next block of a node whose chain became shorter: the scan starts below it", 39, {},
       "", "Rescanned from block 21 to height 39\n", 41},
      {"the birthday at the node's next block once its chain reaches it", 40, {}, "",
       "Rescanned from block 21 to height 40\n", 41},
      {"the scan's start above the next block of a node far behind", 19, {}, start_above_next(21, 19)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A node far behind reports its height; a chain that short would be a
    // reorganisation deeper than the wallet follows.
    if (row.node + 20 < kNodeTip)
      testsupport::lag_at(node, chain, row.node);
    else
      node_at(row.node);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> args{"rescan"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    if (!row.refusal.empty()) {
      expect_refused(args, row.refusal, row.node + 20 >= kNodeTip);
      continue;
    }
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, row.taken);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stored().sapling->birthday, row.birthday);
    // The scan starts below block 30: its deposit is shown again.
    const Outcome deposits = run({"deposits", "--minconf", "1"});
    EXPECT_TRUE(deposits.out.starts_with(deposit_txid() + ":sapling:0 ")) << deposits;
  }
}

// A node out of reach tells no tip: refused before anything changes, with
// or without a block.
TEST_F(RescanNodeTipCli, ANodeOutOfReachRefusesTheRescanWithNothingSaved) {
  const records::WalletData before = stored();
  node.stop();
  for (const auto& args : {std::vector<std::string>{"rescan"}, std::vector<std::string>{"rescan", "--birthday", "41"}}) {
    SCOPED_TRACE(args.size());
    expect_refused(args, "node unreachable: ", false);
    EXPECT_TRUE(stored() == before) << "the stored wallet changed";
  }
}

}  // namespace
