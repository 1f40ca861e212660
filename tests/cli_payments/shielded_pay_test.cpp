// Payments that prove: shielding mined coins into Sapling before NU1, a send
// from a Sapling note with a memo, and moving Sapling notes into Orchard.
// The chain checks every proof and signature; the Sapling parameters come
// from this machine's cache, and the tests skip without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "cli_payments/pay_support.hpp"
#include "util/hex.hpp"

namespace {

using namespace paytest;

constexpr std::string_view kPrompt = "Send? Type 'yes' to confirm: ";

class ShieldedPay : public PayCli {
 protected:
  void start(uint32_t nu1, uint32_t nu2) {
    start_chain(nu1, nu2, true);
    if (!link_params()) GTEST_SKIP() << "no cached Sapling parameters on this machine";
  }

  ShieldedOut note_to(const keys::RawAddress& a, uint64_t value) {
    ShieldedOut o;
    o.address = a;
    o.value = value;
    return o;
  }
};

TEST_F(ShieldedPay, ShieldBeforeNu1GoesIntoSaplingWithTheNotes) {
  start(400, 500);
  if (IsSkipped()) return;
  // Heights 1 to 110: at the next block those up to 11 are mature.
  chain->mine_n(110, CoinbaseSpec{.transparent_address = taddr(0, 0)});
  const OwnAddresses own = make_wallet(node.url());

  const Outcome o = run({"shield", "--yes"});
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.err,
            "Before the network upgrade NU1 coins are shielded into Sapling, not Orchard.\n"
            "Sapling notes can be spent only until block 499 (NU2 is at block 500): then use move-to-orchard.\n");
  const std::string txid = txid_after(o.out, "Shielding sent. txid ");
  EXPECT_EQ(o.out, "Shielding sent. txid " + txid +
                       "\nStill immature: 618.75000000 TLN of mined coins; shield again from block 112.\n");
  EXPECT_TRUE(in_mempool(txid));
  const auto d = stored();
  ASSERT_EQ(d.pending.size(), 1u);
  EXPECT_EQ(d.pending[0].to, own.sapling_change);
  EXPECT_EQ(d.pending[0].inputs.size(), 11u);
  EXPECT_EQ(d.pending[0].shielded_change, 11 * kCoinbase - 65'000);
}

TEST_F(ShieldedPay, SendFromSaplingCarriesTheMemoToTheRecipient) {
  start(0, 0);
  if (IsSkipped()) return;
  const OwnAddresses own = make_wallet(node.url());
  chain->mine(CoinbaseSpec{.sapling = {note_to(own.sapling, 500'000'000)}});
  chain->mine_n(2);

  // Paid to the wallet's own unified address, so that the memo can be read
  // back by the wallet itself.
  const std::string memo = "thanks for lunch";
  const Outcome o = run({"send", own.unified, "1", "--from-shielded", "--memo", memo}, "yes\n");
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.err, "Before the network upgrade NU1 the unified address is paid through its Sapling receiver.\n");
  const std::string txid = txid_after(o.out, "Sent. txid ");
  EXPECT_EQ(o.out,
            "  Send from shielded (Sapling) funds\n"
            "  To:          " + own.unified + "\n"
            "  Memo:        " + memo + "\n"
            "  Amount:      1.00000000 TLN\n"
            "  Fee:         0.00010000 TLN (ZIP-317)\n"
            "  Change:      3.99990000 TLN -> " + own.sapling_change + " (this wallet)\n"
            "  Inputs:      0 transparent, 1 shielded notes (0 Orchard) (5.00000000 TLN)\n"
            "  Total spent: 1.00010000 TLN\n" +
                std::string(kPrompt) + "Sent. txid " + txid + "\n");
  ASSERT_TRUE(in_mempool(txid));

  // Mined, the payment arrives with the memo's bytes.
  chain->mine();
  {
    auto w = wallet::Wallet::open(wallet_path(), opentest::kPass);
    ASSERT_TRUE(w) << w.error().message();
    auto synced = w->sync(std::chrono::milliseconds(60'000));
    ASSERT_TRUE(synced) << synced.error().message();
    std::vector<uint8_t> field(memo.begin(), memo.end());
    field.resize(512, 0);
    bool found = false;
    for (const auto& n : w->data().sapling->tip->notes)
      if (n.txid == txid && n.value == 100'000'000) {
        found = true;
        EXPECT_EQ(n.memo, util::to_hex(field));
      }
    EXPECT_TRUE(found);
  }
}

TEST_F(ShieldedPay, MoveToOrchardSendsTheSaplingNotesOnce) {
  start(3, 300);
  if (IsSkipped()) return;
  const OwnAddresses own = make_wallet(node.url());
  chain->mine_n(4);

  const Outcome none = run({"move-to-orchard", "--yes"});
  EXPECT_EQ(none.status, 0) << none;
  EXPECT_EQ(none.out, "No Sapling notes to move.\n");

  chain->mine(CoinbaseSpec{.sapling = {note_to(own.sapling, 300'000'000)}});
  chain->mine(CoinbaseSpec{.sapling = {note_to(own.sapling, 200'000'000)}});
  // Declined: the block and the question, then nothing more.
  const Outcome declined = run({"move-to-orchard"}, "no\n");
  EXPECT_EQ(declined.status, 0) << declined;
  EXPECT_TRUE(clitest::starts_with(declined.out, "  Move Sapling notes into this wallet's Orchard address\n"))
      << declined.out;
  EXPECT_TRUE(declined.out.ends_with("  Inputs:      0 transparent, 2 shielded notes (0 Orchard) (5.00000000 TLN)\n"
                                     "  Total spent: 5.00000000 TLN\n" + std::string(kPrompt) + "Cancelled.\n"))
      << declined.out;
  EXPECT_TRUE(chain->mempool().empty());

  // Tip 6: the move is built for block 7 and expires 40 blocks later.
  const Outcome o = run({"move-to-orchard", "--yes"});
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.err,
            "Sapling notes can be spent until block 299: from block 300 (NU2) the network is Orchard only. This "
            "transaction expires at block 47.\n");
  const std::string txid = txid_after(o.out.substr(0, o.out.find('\n') + 1), "Move sent. txid ");
  EXPECT_EQ(o.out, "Move sent. txid " + txid +
                       "\n1 move transaction(s) sent: the amounts are Orchard once mined (see `balance`).\n");
  EXPECT_TRUE(in_mempool(txid));
  const auto d = stored();
  ASSERT_EQ(d.pending.size(), 1u);
  EXPECT_EQ(d.pending[0].nullifiers.size(), 2u);
  EXPECT_EQ(d.pending[0].orchard_change, 500'000'000u - 20'000);
  EXPECT_EQ(d.pending[0].to, own.orchard_change);
}

// Once the node has taken a shield or a move, no later failure of the run
// hides it: lost output ends with status 0 and names the transaction; a
// real failure after it keeps its error line and names the transaction too.
TEST_F(ShieldedPay, FailuresAfterAShieldOrMoveLeftNameTheTransaction) {
  start(3, 300);
  if (IsSkipped()) return;
  const OwnAddresses own = make_wallet(node.url());
  chain->mine(CoinbaseSpec{.sapling = {note_to(own.sapling, 300'000'000)}});
  // Heights 2 to 102: the first of them are mature at the next block.
  chain->mine_n(101, CoinbaseSpec{.transparent_address = taddr(0, 0)});
  const std::string nu2_note = "Sapling notes can be spent until block 299: from block 300 (NU2) the network is "
                               "Orchard only. This transaction expires at block ";
  auto sent_phrase = [](const std::string& txid) {
    return "transaction " + txid + " was sent and is recorded in the wallet, so do not send it again\n";
  };

  struct Row {
    std::string name;
    std::vector<std::string> args;
    clitest::OutTo to;
    std::string file;
    std::string out_error;
    std::string err_start;  // the upgrade notes before the line
  };
  const Row rows[] = {
      {"shield to a full disk", {"shield", "--yes"}, clitest::OutTo::File, "/dev/full",
       "I/O error: No space left on device (os error 28)", ""},
      {"move to a closed pipe", {"move-to-orchard", "--yes"}, clitest::OutTo::ClosedPipe, "",
       "I/O error: Broken pipe (os error 32)", nu2_note},
  };
  for (const auto& r : rows) {
    const size_t pending_before = stored().pending.size();
    const Outcome o = run_out(r.to, r.file, r.args);
    EXPECT_EQ(o.signal, 0) << r.name << "\n" << o;
    EXPECT_EQ(o.status, 0) << r.name << "\n" << o;
    const auto d = stored();
    ASSERT_EQ(d.pending.size(), pending_before + 1) << r.name << "\n" << o;
    const std::string& txid = d.pending.back().txid;
    EXPECT_TRUE(in_mempool(txid)) << r.name;
    EXPECT_TRUE(clitest::starts_with(o.err, r.err_start)) << r.name << ": " << o.err;
    const std::string last_line = o.err.substr(r.err_start.empty() ? 0 : o.err.find('\n') + 1);
    EXPECT_EQ(last_line, "the result could not be written (" + r.out_error + "), but the payment was made: " +
                             sent_phrase(txid))
        << r.name;
  }

  // A move leaves; then the node fails the sync before the next pass.
  chain->mine(CoinbaseSpec{.sapling = {note_to(own.sapling, 200'000'000)}});
  auto took = std::make_shared<std::atomic<bool>>(false);
  node.on("sendrawtransaction", [c = chain, took](const testnode::Json& params) {
    testnode::CallResult res = c->send_raw(params[0].get<std::string>());
    *took = true;
    return res;
  });
  node.on("getblockchaininfo", [c = chain, took](const testnode::Json& params) -> testnode::CallResult {
    if (*took) return testnode::NodeError{-1, "chain state lost"};
    return c->call("getblockchaininfo", params);
  });
  const Outcome o = run({"move-to-orchard", "--yes"});
  node.clear_scripts();
  EXPECT_EQ(o.status, 1) << o;
  const std::string txid = stored().pending.back().txid;
  EXPECT_TRUE(in_mempool(txid));
  EXPECT_EQ(o.out, "Move sent. txid " + txid + "\n");
  EXPECT_TRUE(clitest::starts_with(o.err, nu2_note)) << o.err;
  const std::string error_line = o.err.substr(o.err.find('\n') + 1);
  EXPECT_TRUE(clitest::starts_with(error_line, "error: ")) << o.err;
  EXPECT_TRUE(error_line.ends_with("; " + sent_phrase(txid))) << o.err;
  EXPECT_EQ(std::count(error_line.begin(), error_line.end(), '\n'), 1) << o.err;
}

}  // namespace
