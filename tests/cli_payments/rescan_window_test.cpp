// On the command line: a deposit that a reorganisation moves below the
// wallet's first block, and a payment that spends it. The scan starts the
// reorganisation window below the block it is given, so it follows the
// reorganisation, keeps the deposit in view and sees the payment mined on
// the new branch, instead of failing the sync and, after the rescan it asks
// for, telling the user that a payment which was made was not.
#include <gtest/gtest.h>

#include <sstream>

#include "address/address.hpp"
#include "cli_payments/pay_support.hpp"

namespace {

using namespace paytest;

// The payer's phrase (entropy of all 0x7f bytes).
constexpr std::string_view kPayerPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
    "winner thank year wave sausage worth title";

class RescanWindowCli : public PayCli {
 protected:
  void SetUp() override {
    start_chain(500, 0, true);
    if (!link_params()) GTEST_SKIP() << "no cached Sapling parameters on this machine";
  }

  CoinbaseSpec empty_block() const { return CoinbaseSpec{.transparent_address = foreign_taddr()}; }

  fs::path payer_path() const { return data_dir() / "payer.wallet"; }

  // The payer's wallet, another seed in a file of its own; its Sapling
  // address.
  keys::RawAddress make_payer() {
    auto d = testsupport::seeded_data(kNet);
    d.seed_phrase = util::secret_text(kPayerPhrase);
    d.rpc = testsupport::test_node_settings(node.url());
    d.sapling = records::SaplingState{};
    auto w = testsupport::wallet_from_data(payer_path(), std::move(d));
    EXPECT_TRUE(w) << w.error().message();
    if (!w) return {};
    EXPECT_TRUE(w->save());
    return w->keys().sapling_address_at(0)->second;
  }

  // Block 1 pays the payer a note of 1,000,000; at the tip 103 the test
  // wallet is rescanned from block 100, its first block from then on. At
  // block 104 the payer deposits 150,000 to it, an ordinary transaction
  // that spends the note of block 1; its id.
  std::string deposit_at_104() {
    const keys::RawAddress payer = make_payer();
    own = make_wallet(node.url());
    CoinbaseSpec funding = empty_block();
    ShieldedOut note;
    note.address = payer;
    note.value = 1'000'000;
    funding.sapling = {note};
    chain->mine(funding);
    chain->mine_n(102, empty_block());

    const Outcome rescan = run({"rescan", "--birthday", "100"});
    EXPECT_EQ(rescan.status, 0) << rescan;
    EXPECT_EQ(rescan.out, "Rescanned from block 80 to height 103\n");
    EXPECT_EQ(stored().sapling->birthday, 100u);

    const Outcome paid = run({"--wallet", payer_path().string(), "send", address::encode_sapling(kNet, own.sapling),
                              "0.0015", "--from-shielded", "--yes"});
    EXPECT_EQ(paid.status, 0) << paid;
    const std::string txid = txid_after(paid.out, "Sent. txid ");
    EXPECT_TRUE(in_mempool(txid)) << paid;
    chain->mine(empty_block());
    const auto block = chain->block_transactions(104);
    EXPECT_EQ(block.size(), 2u);
    EXPECT_EQ(block.back().txid.reversed_hex(), txid);
    return txid;
  }

  // Blocks 96 to 104 are replaced by ten blocks that pay the wallet
  // nothing; the first of them mines the deposit again, at block 96.
  void reorganise_from_95(const std::string& deposit) {
    chain->reorg(9, std::vector<CoinbaseSpec>(10, empty_block()));
    ASSERT_EQ(chain->height(), 105u);
    const auto block = chain->block_transactions(96);
    ASSERT_EQ(block.size(), 2u);
    ASSERT_EQ(block[1].txid.reversed_hex(), deposit);
  }

  // The lines of `text` that start with `prefix`.
  static std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }

  OwnAddresses own;
};

// The wallet pays out the deposit whole (140,000 and the fee of 10,000, no
// change); the reorganisation takes away the tree it was built against, so
// the node drops it. The next sync follows the reorganisation and sends it
// again; it is mined at block 106, and past its expiry and the window the
// user is never told it was not made.
TEST_F(RescanWindowCli, APaymentOfADepositMovedBelowTheFirstBlockIsSeenMined) {
  const std::string deposit = deposit_at_104();
  ASSERT_FALSE(HasFailure());
  auto other = keys::WalletKeys::from_seed(std::vector<uint8_t>(64, 7), kNet);
  ASSERT_TRUE(other);
  const std::string customer = address::encode_sapling(kNet, other->keys.sapling_address_at(0)->second);
  const Outcome paid = run({"send", customer, "0.0014", "--from-shielded", "--yes"});
  ASSERT_EQ(paid.status, 0) << paid;
  const std::string txid = txid_after(paid.out, "Sent. txid ");
  ASSERT_TRUE(in_mempool(txid)) << paid;
  {
    const auto d = stored();
    ASSERT_EQ(d.pending.size(), 1u);
    EXPECT_EQ(d.pending[0].nullifiers.size(), 1u);
    EXPECT_EQ(d.pending[0].shielded_change + d.pending[0].orchard_change, 0u);
  }
  const uint32_t expiry = stored().pending.at(0).expiry_height;

  reorganise_from_95(deposit);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(chain->mempool().empty());
  const Outcome synced = run({"sync"});
  ASSERT_EQ(synced.status, 0) << synced;
  EXPECT_TRUE(synced.out.starts_with("Synced to block 105: ")) << synced;
  ASSERT_TRUE(in_mempool(txid)) << "not sent again";
  chain->mine(empty_block());
  ASSERT_EQ(chain->block_transactions(106).size(), 2u);
  ASSERT_EQ(chain->block_transactions(106)[1].txid.reversed_hex(), txid);

  // Past its expiry and the window, and final: mined at block 106, the
  // deposit at block 96, and nothing is said of either on standard error.
  chain->mine_n(expiry + wallet::kReorgDepth + 1 - chain->height(), empty_block());
  const Outcome history = run({"history"});
  ASSERT_EQ(history.status, 0) << history;
  EXPECT_EQ(history.err, "");
  EXPECT_EQ(history.out, txid + "      106 -0.00150000 TLN fee 0.00010000 shielded to " + customer + "\n" + deposit +
                             "       96 +0.00150000 TLN shielded\n");
  EXPECT_TRUE(stored().pending.empty());
  const Outcome again = run({"sync"});
  EXPECT_EQ(again.status, 0) << again;
  EXPECT_EQ(again.err, "");
}

// Without the payment: after the reorganisation the deposit is listed once,
// at its new block.
TEST_F(RescanWindowCli, ADepositMovedBelowTheFirstBlockStaysListed) {
  const std::string deposit = deposit_at_104();
  ASSERT_FALSE(HasFailure());
  reorganise_from_95(deposit);
  ASSERT_FALSE(HasFatalFailure());
  const Outcome listed = run({"deposits", "--minconf", "1"});
  ASSERT_EQ(listed.status, 0) << listed;
  const auto rows = lines_starting(listed.out, deposit);
  ASSERT_EQ(rows.size(), 1u) << listed.out;
  EXPECT_NE(rows[0].find(":sapling:"), std::string::npos) << rows[0];
  EXPECT_TRUE(rows[0].ends_with("       96   10 conf 0.00150000 TLN sapling " +
                                address::encode_sapling(kNet, own.sapling)))
      << rows[0];
}

}  // namespace
