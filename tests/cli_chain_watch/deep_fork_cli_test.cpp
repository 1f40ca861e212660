// On the command line, a reorganisation deeper than the wallet follows: the
// wallet scanned to 130 and the node's chain replaced blocks 101 to 130.
// `sync` fails naming L, the last of the wallet's blocks the node's chain
// keeps, and the block after it to rescan from; `rescan --birthday` from
// above that block is refused with nothing changed, from that block it is
// taken, and the sync after it goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cli_payments/pay_support.hpp"

namespace {

using namespace paytest;
using ::testing::HasSubstr;

constexpr std::string_view kKeeps = "the node's chain keeps the wallet's blocks up to block ";

class DeepForkCli : public PayCli {
 protected:
  void SetUp() override { start_chain(0, 0, false); }
};

TEST_F(DeepForkCli, SyncNamesTheBlockToRescanFromAndRescanIsBoundByIt) {
  make_wallet(node.url());
  chain->mine_n(130);
  const Outcome synced = run({"sync"});
  ASSERT_EQ(synced.status, 0) << synced;

  chain->reorg(30, std::vector<CoinbaseSpec>(31, CoinbaseSpec{}));
  const Outcome failed = run({"sync"});
  ASSERT_NE(failed.status, 0) << failed;
  EXPECT_THAT(failed.err, HasSubstr("chain reorganized deeper than 20 blocks below height 130; "));
  const size_t at = failed.err.find(kKeeps);
  ASSERT_NE(at, std::string::npos) << failed;
  const uint32_t l = static_cast<uint32_t>(std::stoul(failed.err.substr(at + kKeeps.size())));
  // The last shared block is 100; the wallet finds one at most 15 below.
  EXPECT_LE(l, 100u);
  EXPECT_GE(l, 85u);
  EXPECT_THAT(failed.err, HasSubstr(std::string(kKeeps) + std::to_string(l) + ": rescan from block " +
                                    std::to_string(l + 1)));

  const records::WalletData before = stored();
  const Outcome refused = run({"rescan", "--birthday", std::to_string(l + 2)});
  EXPECT_NE(refused.status, 0) << refused;
  EXPECT_THAT(refused.err, HasSubstr("cannot rescan from block " + std::to_string(l + 2) +
                                     ": the node's chain parted from the wallet's above block " + std::to_string(l) +
                                     ", deeper than the wallet follows; rescan from block " + std::to_string(l + 1) +
                                     " or lower"));
  EXPECT_EQ(stored(), before);

  const Outcome taken = run({"rescan", "--birthday", std::to_string(l + 1)});
  ASSERT_EQ(taken.status, 0) << taken;
  EXPECT_EQ(taken.out, "Rescanned from block " + std::to_string(l + 1 - 20) + " to height 131\n");
  const Outcome after = run({"sync"});
  EXPECT_EQ(after.status, 0) << after;
}

}  // namespace
