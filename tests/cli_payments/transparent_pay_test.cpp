// Payments from transparent coins on a regtest chain without network
// upgrades: the confirmation prompt, --yes, sweep, the refusals that come
// before any signing, and the two ways a broadcast can fail.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli_payments/cut_proxy.hpp"
#include "cli_payments/pay_support.hpp"

namespace {

using namespace paytest;

constexpr std::string_view kPrompt = "Send? Type 'yes' to confirm: ";
constexpr std::string_view kAllowCoinbase = "--testnet-allow-unshielded-coinbase";

class TransparentPay : public PayCli {
 protected:
  // 101 blocks mined to the wallet: at the next block, those of heights 1
  // and 2 are mature.
  void SetUp() override {
    start_chain(0, 0, false);
    chain->mine_n(101, CoinbaseSpec{.transparent_address = taddr(0, 0)});
  }

  Outcome send(std::vector<std::string> extra, std::optional<std::string> input,
               std::optional<std::string> url = std::nullopt) {
    std::vector<std::string> args{std::string(kAllowCoinbase), "send", to, "1.5"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, std::move(input), std::move(url));
  }

  size_t broadcasts() const {
    size_t n = 0;
    for (const auto& r : node.requests())
      if (r.body.find("\"sendrawtransaction\"") != std::string::npos) ++n;
    return n;
  }

  std::string to = foreign_taddr();
};

TEST_F(TransparentPay, OnlyTheWordYesSendsThePreviewShown) {
  make_wallet(node.url());
  const std::string preview =
      "  Send from transparent funds\n"
      "  To:          " + to + "\n"
      "  Amount:      1.50000000 TLN\n"
      "  Fee:         0.00010000 TLN (ZIP-317)\n"
      "  Change:      4.74990000 TLN -> " + taddr(1, 0) + " (this wallet)\n"
      "  Inputs:      1 transparent, 0 shielded notes (0 Orchard) (6.25000000 TLN)\n"
      "  Total spent: 1.50010000 TLN\n" + std::string(kPrompt);

  // Declined answers first: each leaves nothing behind.
  const std::optional<std::string> declined[] = {"Yes\n", "no\n", "y\n", std::nullopt /* end of input */};
  for (const auto& answer : declined) {
    const Outcome o = send({}, answer);
    const std::string shown = answer.value_or("<end of input>");
    EXPECT_EQ(o.status, 0) << shown << "\n" << o;
    EXPECT_EQ(o.out, preview + "Cancelled.\n") << shown;
    EXPECT_EQ(o.err, "") << shown;
    EXPECT_EQ(broadcasts(), 0u) << shown;
    EXPECT_TRUE(stored().pending.empty()) << shown;
    EXPECT_EQ(stored().next_internal, 0u) << shown;
  }

  // An answer that is not UTF-8 cannot be read as one.
  const Outcome bad = send({}, "y\xffs\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, preview);
  EXPECT_EQ(bad.err, "error: I/O error: the answer is not valid UTF-8\n");
  EXPECT_EQ(broadcasts(), 0u);

  const Outcome o = send({}, "  yes \r\n");
  ASSERT_EQ(o.status, 0) << o;
  ASSERT_TRUE(clitest::starts_with(o.out, preview + "Sent. txid ")) << o;
  const std::string txid = txid_after(o.out, "Sent. txid ");
  EXPECT_EQ(o.out, preview + "Sent. txid " + txid + "\n");
  EXPECT_TRUE(in_mempool(txid)) << txid;
  const auto d = stored();
  ASSERT_EQ(d.pending.size(), 1u);
  EXPECT_EQ(d.pending[0].txid, txid);
  EXPECT_EQ(d.pending[0].amount, 150'000'000u);
  EXPECT_EQ(d.pending[0].change_address, taddr(1, 0));
}

TEST_F(TransparentPay, YesFlagSendsWithoutAskingAndSweepTakesTheRest) {
  make_wallet(node.url());
  const Outcome sent = send({"--yes"}, "no\n");  // standard input is never read
  ASSERT_EQ(sent.status, 0) << sent;
  const std::string txid = txid_after(sent.out, "Sent. txid ");
  EXPECT_EQ(sent.out, "Sent. txid " + txid + "\n");
  EXPECT_TRUE(in_mempool(txid));

  // The other mature coin; the one just spent is pending and stays out.
  const Outcome swept = run({std::string(kAllowCoinbase), "sweep", to, "--yes"});
  ASSERT_EQ(swept.status, 0) << swept;
  const std::string sweep_txid = txid_after(swept.out, "Sent. txid ");
  EXPECT_EQ(swept.out, "Sent. txid " + sweep_txid + "\n");
  EXPECT_NE(sweep_txid, txid);
  EXPECT_TRUE(in_mempool(sweep_txid));
  const auto d = stored();
  ASSERT_EQ(d.pending.size(), 2u);
  EXPECT_EQ(d.pending[1].txid, sweep_txid);
  EXPECT_EQ(d.pending[1].amount + d.pending[1].fee, kCoinbase);
  EXPECT_EQ(d.pending[1].change, 0u);
}

TEST_F(TransparentPay, AmountWithNineDecimalsFailsBeforeTheNodeIsAsked) {
  make_wallet(node.url());
  node.clear_requests();
  const Outcome o = run({"send", to, "1.000000001"}, "yes\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: invalid amount: 1.000000001\n");
  EXPECT_EQ(node.request_count(), 0u);
}

TEST_F(TransparentPay, NodeRejectionKeepsTheNodesWordsAndDropsTheRecord) {
  make_wallet(node.url());
  node.set_error("sendrawtransaction", -26, "bad-txns-inputs-spent");
  const Outcome o = send({"--yes"}, std::nullopt);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: node RPC error -26: bad-txns-inputs-spent\n");
  EXPECT_EQ(broadcasts(), 1u);
  EXPECT_TRUE(stored().pending.empty());
  EXPECT_TRUE(chain->mempool().empty());
}

// The node takes the transaction, but its answer is lost or wrong. The
// transaction is recorded with its raw hex and will be sent again by the
// next sync, so the error must say so instead of inviting a second payment.
TEST_F(TransparentPay, FailedBroadcastAfterTheNodeTookItNamesTheRecordedTransaction) {
  CutProxy proxy(node.port(), "\"method\":\"sendrawtransaction\"");
  make_wallet(proxy.url());
  struct Row {
    std::string name;
    bool answer_lost;  // else the node answers with another txid
    std::string error_start;
  };
  const Row rows[] = {
      {"answer lost", true, "error: node unreachable: your node at " + proxy.url() + ": "},
      {"other txid", false, "error: internal error: node returned txid " + std::string(64, 'a') + ", expected "},
  };
  for (const auto& r : rows) {
    node.clear_requests();
    const size_t pending_before = stored().pending.size();
    if (!r.answer_lost) {
      node.on("sendrawtransaction", [c = chain](const testnode::Json& params) -> testnode::CallResult {
        (void)c->send_raw(params[0].get<std::string>());
        return testnode::Json(std::string(64, 'a'));
      });
    }
    // Through the proxy only when the answer is to be lost.
    const Outcome o = send({"--yes"}, std::nullopt, r.answer_lost ? proxy.url() : node.url());
    node.clear_scripts();
    EXPECT_EQ(o.status, 1) << r.name;
    EXPECT_EQ(o.out, "") << r.name;

    const auto d = stored();
    ASSERT_EQ(d.pending.size(), pending_before + 1) << r.name << "\n" << o;
    const records::PendingTx& rec = d.pending.back();
    EXPECT_TRUE(clitest::starts_with(o.err, r.error_start)) << r.name << ": " << o.err;
    EXPECT_TRUE(o.err.ends_with("; transaction " + rec.txid +
                                " is recorded in the wallet and the next sync broadcasts it again, so do not send "
                                "it again\n"))
        << r.name << ": " << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << r.name;

    // The record holds exactly what reached the node, ready to be sent again.
    std::vector<std::string> sent_hex;
    for (const auto& req : node.requests())
      if (req.json.is_object() && req.json.value("method", "") == "sendrawtransaction")
        sent_hex.push_back(req.json["params"][0].get<std::string>());
    ASSERT_EQ(sent_hex.size(), 1u) << r.name;
    EXPECT_EQ(rec.raw_hex, sent_hex[0]) << r.name;
    EXPECT_TRUE(in_mempool(rec.txid)) << r.name;
  }
  EXPECT_EQ(proxy.cut_count(), 1u);
}

// Standard output that cannot be written once the node has taken the
// payment: the run names the transaction on standard error and ends with
// status 0, so that a script retrying a failed run does not pay twice.
// Before anything is sent, the same failure stays an error.
TEST_F(TransparentPay, OutputLostAfterTheBroadcastNamesTheTransaction) {
  make_wallet(node.url());
  using clitest::OutTo;
  const std::string allow(kAllowCoinbase);

  // The prompt cannot be shown: nothing is signed or sent.
  const Outcome asked = run_out(OutTo::ClosedPipe, "", {allow, "send", to, "1.5"}, "yes\n");
  EXPECT_EQ(asked.signal, 0) << asked;
  EXPECT_EQ(asked.status, 1) << asked;
  EXPECT_EQ(asked.err, "error: I/O error: Broken pipe (os error 32)\n");
  EXPECT_EQ(broadcasts(), 0u);
  EXPECT_TRUE(stored().pending.empty());

  struct Row {
    std::string name;
    std::vector<std::string> args;
    OutTo to;
    std::string file;
    std::string out_error;
  };
  const Row rows[] = {
      {"send to a full disk", {allow, "send", to, "1.5", "--yes"}, OutTo::File, "/dev/full",
       "I/O error: No space left on device (os error 28)"},
      {"sweep to a closed pipe", {allow, "sweep", to, "--yes"}, OutTo::ClosedPipe, "",
       "I/O error: Broken pipe (os error 32)"},
  };
  for (const auto& r : rows) {
    node.clear_requests();
    const size_t pending_before = stored().pending.size();
    const Outcome o = run_out(r.to, r.file, r.args);
    EXPECT_EQ(o.signal, 0) << r.name << "\n" << o;
    EXPECT_EQ(o.status, 0) << r.name << "\n" << o;
    EXPECT_EQ(broadcasts(), 1u) << r.name;
    const auto d = stored();
    ASSERT_EQ(d.pending.size(), pending_before + 1) << r.name << "\n" << o;
    const std::string& txid = d.pending.back().txid;
    EXPECT_TRUE(in_mempool(txid)) << r.name;
    EXPECT_EQ(o.err, "the result could not be written (" + r.out_error +
                         "), but the payment was made: transaction " + txid +
                         " was sent and is recorded in the wallet, so do not send it again\n")
        << r.name;
  }
}

// Payments the wallet finds not made are told once each on standard
// error, after which their coin counts as spendable again: one signed and
// recorded whose raw transaction never reached the file (the process died
// between the two saves), and one that expired without being mined.
TEST_F(TransparentPay, APaymentNotMadeIsToldOnceAndFreesItsCoin) {
  make_wallet(node.url());
  ASSERT_EQ(run({"sync"}).status, 0);
  struct Row {
    const char* name;
    std::string raw_hex;
    uint32_t expiry_height;
    std::string told;
  };
  const uint32_t tip = chain->height();
  const Row rows[] = {
      {"never sent", "", tip + 40, "was never sent"},
      // Expired 20 blocks ago: no reorganisation the wallet allows for can
      // mine it any more.
      {"expired unmined", "00", tip - 20,
       "was not made after all: it expired at block " + std::to_string(tip - 20) + " without being mined"},
  };
  for (const auto& r : rows) {
    records::WalletData d = stored();
    ASSERT_FALSE(d.transparent.utxos.empty());
    const records::StoredUtxo& coin = d.transparent.utxos[0];
    records::PendingTx p;
    p.txid = std::string(64, 'e');
    p.inputs = {coin.txid + ":" + std::to_string(coin.outputIndex)};
    p.to = to;
    p.amount = 150'000'000;
    p.fee = 10'000;
    p.change = coin.satoshis - 150'010'000;
    p.expiry_height = r.expiry_height;
    p.raw_hex = r.raw_hex;
    d.pending = {p};
    {
      auto w = testsupport::wallet_from_data(wallet_path(), std::move(d));
      ASSERT_TRUE(w) << w.error().message();
      ASSERT_TRUE(w->save());
    }
    node.clear_requests();

    const Outcome first = run({std::string(kAllowCoinbase), "balance"});
    ASSERT_EQ(first.status, 0) << r.name << "\n" << first;
    EXPECT_EQ(first.err, "payment " + p.txid + " of 1.50000000 TLN to " + to + " " + r.told +
                             "; its coins are spendable again\n")
        << r.name;
    EXPECT_TRUE(stored().pending.empty()) << r.name;
    EXPECT_EQ(broadcasts(), 0u) << r.name;

    const Outcome again = run({std::string(kAllowCoinbase), "balance"});
    ASSERT_EQ(again.status, 0) << r.name << "\n" << again;
    EXPECT_EQ(again.err, "") << r.name;
    EXPECT_EQ(again.out, first.out) << r.name;
  }
}

class ImmatureShield : public PayCli {
 protected:
  // Only coins that mature from block 101 on.
  void SetUp() override {
    start_chain(0, 0, false);
    chain->mine_n(50, CoinbaseSpec{.transparent_address = taddr(0, 0)});
    make_wallet(node.url());
  }
};

TEST_F(ImmatureShield, UnknownPoolAndImmatureCoinsAreRefused) {
  const std::string immature =
      "error: refused: nothing to shield yet: 312.50000000 TLN of mined coins is immature (coinbase needs 100 "
      "confirmations); the first can be shielded in block 101\n";
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {{"shield", "--pool", "transparent"}, "error: internal error: unknown pool transparent: use orchard or sapling\n"},
      {{"shield", "--pool", "Bogus"}, "error: internal error: unknown pool bogus: use orchard or sapling\n"},
      {{"shield"}, immature},
      {{"shield", "--pool", "UNIFIED"}, immature},
      {{"shield", "--pool", "Sapling", "--yes"}, immature},
  };
  for (const auto& r : rows) {
    const Outcome o = run(r.args, "yes\n");
    EXPECT_EQ(o.status, 1) << r.args.back();
    EXPECT_EQ(o.out, "") << r.args.back();
    EXPECT_EQ(o.err, r.err) << r.args.back();
  }
  EXPECT_TRUE(chain->mempool().empty());
}

}  // namespace
