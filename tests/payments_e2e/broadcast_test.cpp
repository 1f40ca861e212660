// Broadcasting a signed transaction and settling its pending record by the
// node's answer, against a loopback node scripted for each answer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "payments/fixture.hpp"
#include "support/wallet_support.hpp"
#include "testnode/test_node.hpp"
#include "tx/transaction.hpp"
#include "tx/transparent_plan.hpp"
#include "util/hex.hpp"

namespace {

using namespace paytest;
using testnode::HttpAnswer;
using testnode::Json;

class Broadcast : public ::testing::Test {
 protected:
  void SetUp() override {
    node.start();
    o = fresh(Network::Testnet, 100);
    (*o)->data().rpc.url = node.url();
    (*o)->data().rpc.mode = records::NodeMode::OwnNode;
    const std::string own = (*o)->transparent_addresses().at(0);
    (*o)->data().transparent.utxos = {stored(tid('1'), 0, 100'000, own, 95),
                                      stored(tid('2'), 1, 100'000, own, 95)};
    signed_tx = sign(50'000);
  }

  // Previews and signs a payment to a foreign address (a pending record with
  // empty raw hex, saved).
  wallet::SignedTx sign(uint64_t amount) {
    const Payees p = payees_of(**o);
    auto plan = tx::plan_transparent_payment((*o)->spendable_utxos(), amount);
    EXPECT_TRUE(plan) << outcome(plan);
    auto preview = (*o)->preview_transparent_plan(p.transparent, *address::decode_transparent(Network::Testnet,
                                                                                              p.transparent),
                                                  std::move(*plan), false);
    EXPECT_TRUE(preview) << outcome(preview);
    auto s = (*o)->sign_preview(*preview);
    EXPECT_TRUE(s) << outcome(s);
    return *s;
  }

  std::vector<records::PendingTx> stored_pending() const {
    auto d = testsupport::read_wallet_data((*o)->path());
    return d ? d->pending : std::vector<records::PendingTx>{};
  }

  testnode::TestNode node;
  std::unique_ptr<Opened> o;
  wallet::SignedTx signed_tx;
};

TEST_F(Broadcast, TheRawTransactionIsSavedBeforeTheNodeSeesIt) {
  ASSERT_EQ(stored_pending().at(0).raw_hex, "");
  std::atomic<bool> saved_first{false};
  const auto path = (*o)->path();
  const std::string raw = signed_tx.raw_hex, txid = signed_tx.txid;
  node.on("sendrawtransaction", [&, path](const Json& params) -> testnode::CallResult {
    EXPECT_EQ(params, Json::array({raw}));
    auto d = testsupport::read_wallet_data(path);
    saved_first = d && d->pending.size() == 1 && d->pending[0].raw_hex == raw;
    return Json(txid);
  });
  auto got = (*o)->broadcast_signed(signed_tx);
  ASSERT_TRUE(got) << outcome(got);
  EXPECT_TRUE(saved_first);
  EXPECT_EQ(got->txid, signed_tx.txid);
  EXPECT_EQ(got->preview, signed_tx.preview);
  ASSERT_EQ((*o)->data().pending.size(), 1u);
  EXPECT_EQ((*o)->data().pending[0].raw_hex, signed_tx.raw_hex);
  EXPECT_EQ(stored_pending(), (*o)->data().pending);
}

TEST_F(Broadcast, TheNodesAnswerDecidesWhetherThePendingRecordStays) {
  const std::string other_txid(64, 'f');
  struct Row {
    const char* name;
    std::function<void(testnode::TestNode&, const std::string& txid)> script;
    std::string want;  // the outcome starts with this; "ok" for success
    bool kept;
  };
  const Row rows[] = {
      {"accepted", [](testnode::TestNode& n, const std::string& txid) { n.set_result("sendrawtransaction", txid); },
       "ok", true},
      {"already in the mempool",
       [](testnode::TestNode& n, const std::string&) {
         n.set_error("sendrawtransaction", -27, "transaction already exists in mempool");
       },
       "ok", true},
      {"rejected",
       [](testnode::TestNode& n, const std::string&) {
         n.set_error("sendrawtransaction", -26, "bad-txns-inputs-spent");
       },
       "Rpc: node RPC error -26: bad-txns-inputs-spent", false},
      {"another txid",
       [&](testnode::TestNode& n, const std::string&) { n.set_result("sendrawtransaction", other_txid); },
       "Internal: internal error: node returned txid " + other_txid + ", expected ", true},
      {"not a txid", [](testnode::TestNode& n, const std::string&) { n.set_result("sendrawtransaction", 7); },
       "Internal: internal error: bad sendrawtransaction", true},
      {"connection closed",
       [](testnode::TestNode& n, const std::string&) { n.set_http_always(HttpAnswer{.close = true}); },
       "NodeUnreachable: ", true},
  };
  for (const auto& row : rows) {
    node.clear_scripts();
    node.set_http_always(std::nullopt);
    (*o)->data().pending.clear();
    const wallet::SignedTx s = sign(50'000);
    row.script(node, s.txid);
    const auto got = (*o)->broadcast_signed(s);
    const std::string text = outcome(got);
    EXPECT_TRUE(text.starts_with(row.want)) << row.name << ": " << text;
    if (got) {
      EXPECT_EQ(got->txid, s.txid) << row.name;
    }
    // In memory and in the file alike.
    for (const auto& pending : {(*o)->data().pending, stored_pending()}) {
      if (row.kept) {
        ASSERT_EQ(pending.size(), 1u) << row.name;
        EXPECT_EQ(pending[0].txid, s.txid) << row.name;
        EXPECT_EQ(pending[0].raw_hex, s.raw_hex) << row.name;
      } else {
        EXPECT_TRUE(pending.empty()) << row.name;
      }
    }
  }
}

TEST_F(Broadcast, ARejectionRemovesEveryRecordOfThatTransactionAndKeepsTheOthersInOrder) {
  records::PendingTx a, b;
  a.txid = tid('a');
  b.txid = tid('b');
  auto& pending = (*o)->data().pending;
  const records::PendingTx mine = pending.at(0);
  pending = {a, mine, b, mine};
  ASSERT_TRUE((*o)->record_broadcast(signed_tx, util::fail(util::WalletError::rpc(-26, "bad"))));
  EXPECT_EQ((*o)->data().pending, (std::vector<records::PendingTx>{a, b}));
  EXPECT_EQ(stored_pending(), (std::vector<records::PendingTx>{a, b}));
}

TEST_F(Broadcast, AnyOtherOutcomeFillsTheFirstRecordStillWithoutRawHex) {
  auto& pending = (*o)->data().pending;
  records::PendingTx filled = pending.at(0);
  filled.raw_hex = "00";
  records::PendingTx empty = pending.at(0);
  pending = {filled, empty, empty};
  const util::Result<std::string> outcomes[] = {
      util::Result<std::string>(signed_tx.txid),
      util::fail(util::WalletError::node_unreachable("gone")),
      util::fail(util::WalletError::internal("node returned txid x, expected y")),
  };
  for (const auto& outcome_row : outcomes) {
    pending = {filled, empty, empty};
    ASSERT_TRUE((*o)->record_broadcast(signed_tx, outcome_row));
    records::PendingTx now_filled = empty;
    now_filled.raw_hex = signed_tx.raw_hex;
    EXPECT_EQ((*o)->data().pending, (std::vector<records::PendingTx>{filled, now_filled, empty}));
    EXPECT_EQ(stored_pending(), (*o)->data().pending);
  }
}

TEST_F(Broadcast, ConfirmPreviewSignsAndSendsInOneCall) {
  const Payees p = payees_of(**o);
  (*o)->data().pending.clear();
  auto plan = tx::plan_transparent_payment((*o)->spendable_utxos(), 20'000);
  ASSERT_TRUE(plan);
  auto preview = (*o)->preview_transparent_plan(
      p.transparent, *address::decode_transparent(Network::Testnet, p.transparent), std::move(*plan), false);
  ASSERT_TRUE(preview);
  std::string sent;
  node.on("sendrawtransaction", [&](const Json& params) -> testnode::CallResult {
    sent = params[0].get<std::string>();
    auto t = tx::parse_transaction(*util::from_hex(sent));
    return Json(t->txid.reversed_hex());
  });
  auto got = (*o)->confirm_preview(*preview);
  ASSERT_TRUE(got) << outcome(got);
  EXPECT_EQ(got->preview, *preview);
  ASSERT_EQ((*o)->data().pending.size(), 1u);
  EXPECT_EQ((*o)->data().pending[0].txid, got->txid);
  EXPECT_EQ((*o)->data().pending[0].raw_hex, sent);

  // The same preview again: its entry is gone.
  EXPECT_EQ(outcome((*o)->confirm_preview(*preview)),
            "PreviewStale: preview is stale: unknown preview id; preview again");
}

}  // namespace
