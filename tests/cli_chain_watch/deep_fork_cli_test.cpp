// On the command line, a reorganisation deeper than the wallet follows: the
// wallet scanned to 130 and the node's chain replaced blocks 101 to 130 by
// a branch up to 125. `sync` fails naming L, the last of the wallet's
// blocks the node's chain keeps, and the block after it to rescan from.
// While the fork stands, `balance`, `history` and `status` answer after a
// warning with that text on standard error, and commands that send are
// refused with it. `rescan --birthday` from above that block is refused
// with nothing changed; from that block it is taken, and until its scan
// has passed the old top 130 `rescan` and `sync` warn that it is under
// way. Once the branch passes 130 nothing is said any more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cli_payments/pay_support.hpp"

namespace {

using namespace paytest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kKeeps = "the node's chain keeps the wallet's blocks up to block ";

class DeepForkCli : public PayCli {
 protected:
  void SetUp() override { start_chain(0, 0, false); }
};

TEST_F(DeepForkCli, SyncNamesTheBlockToRescanFromAndEveryCommandSaysSoUntilTheRescanPassesTheTop) {
  make_wallet(node.url());
  chain->mine_n(130);
  const Outcome synced = run({"sync"});
  ASSERT_EQ(synced.status, 0) << synced;

  chain->reorg(30, std::vector<CoinbaseSpec>(25, CoinbaseSpec{}));
  ASSERT_EQ(chain->height(), 125u);
  const Outcome failed = run({"sync"});
  ASSERT_NE(failed.status, 0) << failed;
  EXPECT_THAT(failed.err, HasSubstr("chain reorganized deeper than 20 blocks below height 130; "));
  const size_t at = failed.err.find(kKeeps);
  ASSERT_NE(at, std::string::npos) << failed;
  const uint32_t l = static_cast<uint32_t>(std::stoul(failed.err.substr(at + kKeeps.size())));
  // The last shared block is 100; the wallet keeps every block within 40
  // of its top, so it finds that one.
  EXPECT_EQ(l, 100u);
  const std::string fork = "chain reorganized deeper than 20 blocks below height 130; " + std::string(kKeeps) +
                           std::to_string(l);
  const std::string named = fork + ": rescan from block " + std::to_string(l + 1) + " (";
  EXPECT_THAT(failed.err, HasSubstr(named));

  // The reports answer, after the warning (the wallet holds no
  // transaction: its history is empty); what sends is refused.
  for (const std::string command : {"balance", "history", "status"}) {
    const Outcome o = run({command});
    EXPECT_EQ(o.status, 0) << command << ": " << o;
    EXPECT_THAT(o.err, StartsWith("warning: " + named)) << command << ": " << o;
    EXPECT_EQ(o.out.empty(), command == "history") << command << ": " << o;
  }
  const records::WalletData before = stored();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"send", foreign_taddr(), "1", "--yes"}, {"shield", "--yes"}}) {
    const Outcome o = run(args);
    EXPECT_NE(o.status, 0) << args[0] << ": " << o;
    EXPECT_THAT(o.err, HasSubstr("not ready to send: " + named)) << args[0] << ": " << o;
    EXPECT_TRUE(chain->mempool().empty());
  }

  const Outcome refused = run({"rescan", "--birthday", std::to_string(l + 2)});
  EXPECT_NE(refused.status, 0) << refused;
  EXPECT_THAT(refused.err, HasSubstr("cannot rescan from block " + std::to_string(l + 2) +
                                     ": the node's chain parted from the wallet's above block " + std::to_string(l) +
                                     ", deeper than the wallet follows; rescan from block " + std::to_string(l + 1) +
                                     " or lower"));
  EXPECT_EQ(stored(), before);

  // Taken: its scan reaches 125, short of the old top.
  const uint32_t start = l + 1 - 20;
  const std::string under_way = fork + ": the scan from block " + std::to_string(start) +
                                " is at block 125, and the wallet answers again once it has passed block 130";
  const Outcome taken = run({"rescan", "--birthday", std::to_string(l + 1)});
  ASSERT_EQ(taken.status, 0) << taken;
  EXPECT_EQ(taken.out, "Rescanned from block " + std::to_string(start) + " to height 125\n");
  EXPECT_THAT(taken.err, StartsWith("warning: " + under_way + "; the node is at block 125")) << taken;
  const Outcome waiting = run({"sync"});
  ASSERT_EQ(waiting.status, 0) << waiting;
  EXPECT_THAT(waiting.err, StartsWith("warning: " + under_way)) << waiting;
  EXPECT_THAT(waiting.out, StartsWith("Synced to block 125: ")) << waiting;

  // The branch passes 130: the fork is over.
  chain->mine_n(6);
  const Outcome after = run({"sync"});
  EXPECT_EQ(after.status, 0) << after;
  EXPECT_EQ(after.err, "") << after;
  EXPECT_THAT(after.out, StartsWith("Synced to block 131: ")) << after;
  const Outcome balance = run({"balance"});
  EXPECT_EQ(balance.status, 0) << balance;
  EXPECT_EQ(balance.err, "") << balance;
}

}  // namespace
