// Deposits and withdrawals that a reorganisation moves below the exchange
// wallet's first block, on the validating regtest chain. The scan starts
// the reorganisation window below the block it is given, so that it follows
// such a reorganisation like any other and keeps seeing what moved there:
// the deposit stays credited, and a withdrawal mined on the new branch
// reads "mined" instead of "expired", which would tell the exchange to pay
// it again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "exchange/withdraw.hpp"
#include "payments_e2e/e2e_fixture.hpp"
#include "server_e2e/server_fixture.hpp"

namespace {

using namespace e2e;
using servertest::ServerRunner;
using J = nlohmann::json;

// The phrase of the exchange's wallet (entropy of all 0x7f bytes).
constexpr std::string_view kExchangePhrase =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
    "winner thank year wave sausage worth title";

constexpr uint64_t kDeposit = 150'000;

class BelowFirstBlock : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    start(500, 0);
  }

  void TearDown() override {
    server.halt();
    E2ETest::TearDown();
  }

  CoinbaseSpec empty_block() const { return CoinbaseSpec{.transparent_address = foreign_taddr}; }

  // The exchange's wallet, made at the node's tip as `new` makes one: its
  // first block is the next one.
  void make_exchange_wallet() {
    auto made = wallet::Wallet::create(exchange_path(), testsupport::kTestPassphrase, kNet,
                                       testsupport::test_node_settings(node.url()), kExchangePhrase, std::nullopt);
    ASSERT_TRUE(made) << made.error().message();
    exchange_.emplace(std::move(*made));
    ASSERT_EQ(exchange_->data().sapling->birthday, chain->height() + 1);
    exchange_address = address::encode_sapling(kNet, exchange_->keys().sapling_address_at(0)->second);
  }

  fs::path exchange_path() const { return dir.path() / "exchange.wallet"; }

  // Block 1 pays the fixture's wallet, the payer, a note of 1,000,000. The
  // exchange's wallet is made at the tip 99: its first block is 100. At
  // block 104 the payer deposits 150,000 to it, an ordinary transaction
  // that spends the note of block 1; its id.
  std::string deposit_at_104() {
    CoinbaseSpec funding = empty_block();
    funding.sapling = {out(sapling_addr, 1'000'000)};
    chain->mine(funding);
    chain->mine_n(98, empty_block());
    make_exchange_wallet();
    if (HasFatalFailure()) return {};
    chain->mine_n(4, empty_block());
    sync_ok();
    auto preview = w->send_from_shielded(exchange_address, kDeposit, std::nullopt);
    EXPECT_TRUE(preview) << preview.error().message();
    if (!preview) return {};
    auto sent = w->confirm_preview(*preview);
    EXPECT_TRUE(sent) << sent.error().message();
    if (!sent) return {};
    chain->mine(empty_block());
    EXPECT_EQ(chain->height(), 104u);
    const auto block = chain->block_transactions(104);
    EXPECT_EQ(block.size(), 2u);
    EXPECT_EQ(block.back().txid.reversed_hex(), sent->txid);
    return sent->txid;
  }

  // The deposit of block 104, then the server over the exchange's wallet,
  // synced to it.
  std::string serve_after_deposit() {
    const std::string deposit = deposit_at_104();
    if (HasFailure()) return {};
    server.start(std::move(*exchange_));
    exchange_.reset();
    servertest::wait_synced(server.client, 104);
    return deposit;
  }

  // A reorganisation from block 95: blocks 96 to 104 are replaced by ten
  // blocks that pay the exchange nothing. The deposit goes back to the
  // mempool (what it spends lies below the fork) and the first of them
  // mines it again, at block 96, below the exchange's first block.
  void reorganise_from_95(const std::string& deposit) {
    chain->reorg(9, std::vector<CoinbaseSpec>(10, empty_block()));
    ASSERT_EQ(chain->height(), 105u);
    const auto block = chain->block_transactions(96);
    ASSERT_EQ(block.size(), 2u);
    ASSERT_EQ(block[1].txid.reversed_hex(), deposit);
  }

  // The deposit rows the server lists with one confirmation.
  std::vector<J> deposits() const { return servertest::list_all(server.client, std::nullopt, 100).rows; }

  ServerRunner server;
  std::optional<wallet::Wallet> exchange_;
  std::string exchange_address;
};

// Waits until the node's mempool holds `txid`; false after three minutes.
bool wait_in_mempool(const RegtestChain& chain, const std::string& txid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (;;) {
    const auto pool = chain.mempool();
    if (std::find(pool.begin(), pool.end(), txid) != pool.end()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The exchange withdraws the deposit whole (140,000 to a customer and the
// fee of 10,000, no change) while the withdrawal waits in the mempool.
// The reorganisation takes away the tree it was built against, so the node
// drops it; once the deposit is mined again the server sends it again, and
// it is mined at block 106. It reads "mined" there, and the customer is
// paid once.
TEST_F(BelowFirstBlock, AWithdrawalOfADepositMovedBelowTheFirstBlockIsSeenMined) {
  const std::string deposit = serve_after_deposit();
  ASSERT_FALSE(HasFailure());
  const auto& c = server.client;

  const J sent = c.call("send", {{"request_id", "w-1"},
                                 {"payments", J::array({J{{"address", receiver_sapling(0)}, {"amount", 140'000}}})}});
  ASSERT_TRUE(sent.is_object()) << c.last.body;
  ASSERT_EQ(sent["status"]["status"], "pending") << sent;
  ASSERT_EQ(sent["fee"], 10'000) << sent;
  const std::string txid = sent["txid"].get<std::string>();
  const uint32_t expiry = sent["expiry_height"].get<uint32_t>();
  ASSERT_EQ(chain->mempool(), std::vector<std::string>{txid});

  reorganise_from_95(deposit);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(chain->mempool().empty());
  const J info = servertest::wait_synced(c, 105);
  ASSERT_EQ(info["scanned_height"], 105) << info;
  ASSERT_TRUE(wait_in_mempool(*chain, txid)) << "not sent again";
  chain->mine(empty_block());
  ASSERT_EQ(chain->block_transactions(106).size(), 2u);
  ASSERT_EQ(chain->block_transactions(106)[1].txid.reversed_hex(), txid);

  // Past its expiry and the window, and final.
  chain->mine_n(expiry + wallet::kReorgDepth + 1 - chain->height(), empty_block());
  const uint32_t tip = chain->height();
  servertest::wait_synced(c, tip);
  const J status = c.call("tx_status", {{"txid", txid}});
  EXPECT_EQ(status["status"], "mined") << c.last.body;
  EXPECT_EQ(status["height"], 106) << c.last.body;
  EXPECT_EQ(status["final"], true) << c.last.body;
  const J info_after = c.call("getinfo");
  EXPECT_EQ(info_after["sync"]["last_error"], nullptr) << info_after;
  EXPECT_EQ(info_after["held_payments"], J::array()) << info_after;
  EXPECT_EQ(info_after["mined_after_expired"], J::array()) << info_after;
  server.halt();

  // Never given up, nor found mined after it was.
  const records::WalletData kept = read_file(exchange_path());
  EXPECT_TRUE(kept.pending.empty());
  const records::SendRecord& record = kept.exchange.sends.at("w-1");
  EXPECT_FALSE(record.expired);
  EXPECT_FALSE(record.mined_after_expired);
  EXPECT_EQ(record.final_height, 106u);
  const auto [sapling, orchard] = received();
  EXPECT_EQ(sapling, (std::vector<Received>{{140'000, std::nullopt}}));
  EXPECT_TRUE(orchard.empty());
}

// Without a withdrawal: after the reorganisation the deposit is listed
// once, at its new block.
TEST_F(BelowFirstBlock, ADepositMovedBelowTheFirstBlockStaysListed) {
  const std::string deposit = serve_after_deposit();
  ASSERT_FALSE(HasFailure());
  const auto& c = server.client;
  {
    const auto rows = deposits();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["height"], 104);
  }

  reorganise_from_95(deposit);
  ASSERT_FALSE(HasFatalFailure());
  const J info = servertest::wait_synced(c, 105);
  ASSERT_EQ(info["scanned_height"], 105) << info;
  const auto rows = deposits();
  ASSERT_EQ(rows.size(), 1u) << J(rows);
  EXPECT_EQ(rows[0]["txid"], deposit);
  EXPECT_EQ(rows[0]["height"], 96);
  EXPECT_EQ(rows[0]["value"], kDeposit);
  EXPECT_EQ(rows[0]["address"], exchange_address);
}

// A wallet made at the tip 50 (first block 51) that has not synced yet. A
// reorganisation from block 45 mines a deposit of 150,000 to it at block
// 47: the first round shows it.
TEST_F(BelowFirstBlock, ADepositMinedBelowTheFirstBlockBeforeTheFirstRoundIsListed) {
  chain->mine_n(50, empty_block());
  make_exchange_wallet();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<CoinbaseSpec> branch(5, empty_block());
  branch[1].sapling = {out(exchange_->keys().sapling_address_at(0)->second, kDeposit)};
  chain->reorg(5, branch);
  ASSERT_EQ(chain->height(), 50u);

  server.start(std::move(*exchange_));
  exchange_.reset();
  servertest::wait_synced(server.client, 50);
  const auto rows = deposits();
  ASSERT_EQ(rows.size(), 1u) << J(rows);
  EXPECT_EQ(rows[0]["txid"], chain->block_transactions(47)[0].txid.reversed_hex());
  EXPECT_EQ(rows[0]["height"], 47);
  EXPECT_EQ(rows[0]["value"], kDeposit);
}

}  // namespace
