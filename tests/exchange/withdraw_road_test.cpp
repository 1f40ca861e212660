// A request id pays once: repeated withdrawals and shields, a crash between
// the save and the broadcast, a node that rejects or cannot be reached, and
// saves that fail, each against the validating regtest chain.
#include <gtest/gtest.h>

#include "exchange/withdraw_fixture.hpp"

namespace {

using namespace withdrawtest;
using util::ErrorKind;

TEST_F(WithdrawTest, TheSameRequestTwiceBuildsOneTransaction) {
  std::vector<PaymentRequest> first = two_payees();
  first[0].address = "  " + first[0].address + "\t";
  first[1].memo = "";
  auto made = withdraw(" w-1 ", first);
  ASSERT_TRUE(made) << outcome(made);

  ASSERT_EQ(w->data().pending.size(), 1u);
  const records::PendingTx& pending = w->data().pending[0];
  EXPECT_EQ(made->request_id, "w-1");
  EXPECT_EQ(made->txid, pending.txid);
  EXPECT_EQ(made->payments, (std::vector<records::Payment>{{receiver_sapling(0), 15'000, "order 17"},
                                                            {second_receiver(), 5'000, std::nullopt}}));
  EXPECT_FALSE(made->shield);
  EXPECT_EQ(made->fee, pending.fee);
  EXPECT_EQ(made->expiry_height, pending.expiry_height);
  EXPECT_EQ(made->raw_hex, pending.raw_hex);
  EXPECT_FALSE(made->rejected);
  EXPECT_GT(made->created, 0u);
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{made->txid});
  EXPECT_EQ(stored().exchange.sends, w->data().exchange.sends);
  EXPECT_EQ(w->data().exchange.sends.at("w-1"), *made);

  // The same payments written differently: no memo for the empty one, the
  // address untrimmed the other way. The stored record comes back and its
  // transaction, still pending, is sent again as it stands.
  std::vector<PaymentRequest> again = two_payees();
  again[1].address = "\u3000" + again[1].address;
  auto replayed = withdraw("w-1", again);
  ASSERT_TRUE(replayed) << outcome(replayed);
  EXPECT_EQ(*replayed, *made);
  EXPECT_EQ(w->data().pending.size(), 1u);
  EXPECT_EQ(sent_raw(), (std::vector<std::string>{made->raw_hex, made->raw_hex}));
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{made->txid});

  struct Row {
    const char* name;
    std::vector<PaymentRequest> requests;
  };
  std::vector<PaymentRequest> other_memo = two_payees(), swapped = two_payees(), other_amount = two_payees(),
                              fewer = two_payees();
  other_memo[0].memo = "order 18";
  std::swap(swapped[0], swapped[1]);
  other_amount[1].amount += 1;
  fewer.pop_back();
  const Row rows[] = {
      {"memo changed", other_memo}, {"order swapped", swapped}, {"amount changed", other_amount}, {"one less", fewer}};
  for (const auto& row : rows) {
    auto refused = withdraw("w-1", row.requests);
    EXPECT_EQ(outcome(refused), "Refused: refused: request_id w-1 was already used for different payments")
        << row.name;
  }
  auto as_shield = exchange::shield(*w, "w-1", std::nullopt);
  EXPECT_EQ(outcome(as_shield), "Refused: refused: request_id w-1 was already used for a withdrawal");
  EXPECT_EQ(sent_raw().size(), 2u);
  EXPECT_EQ(w->data().pending.size(), 1u);

  // Mined: a repeat answers the record and sends nothing.
  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  sync_ok();
  EXPECT_EQ(exchange::withdrawal_status(*w, made->txid).status, "mined");
  auto after = withdraw("w-1", again);
  ASSERT_TRUE(after) << outcome(after);
  EXPECT_EQ(*after, *made);
  EXPECT_EQ(sent_raw().size(), 2u);
  EXPECT_EQ(received().first, (std::vector<Received>{{5'000, std::nullopt}, {15'000, "order 17"}}));
}

TEST_F(WithdrawTest, ACrashBetweenSaveAndBroadcastIsMendedByRepeatingTheRequest) {
  // The process dies when the transaction would reach the node: the file
  // as it stands then is all that survives.
  const fs::path at_broadcast = dir.path() / "at-broadcast.wallet";
  node.on("sendrawtransaction", [&](const Json&) -> testnode::CallResult {
    fs::copy_file(path, at_broadcast);
    return Json(7);
  });
  auto made = withdraw("crash-1", two_payees());
  ASSERT_TRUE(made) << outcome(made);
  ASSERT_TRUE(fs::exists(at_broadcast));
  EXPECT_TRUE(chain->mempool().empty());
  w.reset();
  fs::copy_file(at_broadcast, path, fs::copy_options::overwrite_existing);

  node.clear_scripts();
  node.clear_requests();
  auto reopened = wallet::Wallet::open(path, testsupport::kTestPassphrase);
  ASSERT_TRUE(reopened) << outcome(reopened);
  w.emplace(std::move(*reopened));
  w->set_auto_sync(false);
  ASSERT_EQ(w->data().pending.size(), 1u);
  EXPECT_EQ(w->data().pending[0].raw_hex, made->raw_hex);
  EXPECT_EQ(exchange::withdrawal_status(*w, made->txid).status, "pending");

  auto repeated = withdraw("crash-1", two_payees());
  ASSERT_TRUE(repeated) << outcome(repeated);
  EXPECT_EQ(*repeated, *made);
  EXPECT_EQ(sent_raw(), std::vector<std::string>{made->raw_hex});
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{made->txid});
  EXPECT_EQ(w->data().pending.size(), 1u);
}

TEST_F(WithdrawTest, ANodeThatIsDownLeavesTheWithdrawalPendingUntilARepeatSendsIt) {
  node.set_http_always(testnode::HttpAnswer{.close = true});
  auto made = withdraw("down-1", two_payees());
  ASSERT_TRUE(made) << outcome(made);
  EXPECT_FALSE(made->rejected);
  EXPECT_EQ(exchange::withdrawal_status(*w, made->txid).status, "pending");
  EXPECT_EQ(stored().exchange.sends.at("down-1"), *made);
  ASSERT_EQ(stored().pending.size(), 1u);
  EXPECT_EQ(stored().pending[0].raw_hex, made->raw_hex);

  // Still down: the repeat's own failure is not the caller's.
  auto still_down = withdraw("down-1", two_payees());
  ASSERT_TRUE(still_down) << outcome(still_down);
  EXPECT_EQ(*still_down, *made);

  node.set_http_always(std::nullopt);
  auto repeated = withdraw("down-1", two_payees());
  ASSERT_TRUE(repeated) << outcome(repeated);
  EXPECT_EQ(*repeated, *made);
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{made->txid});
}

TEST_F(WithdrawTest, ARejectionIsKeptAndAnsweredAgainWithoutSending) {
  node.set_error("sendrawtransaction", -26, "bad-txns-inputs-spent");
  auto made = withdraw("rej-1", two_payees());
  EXPECT_EQ(outcome(made), "Rpc: node RPC error -26: bad-txns-inputs-spent");

  for (const auto& data : {w->data(), stored()}) {
    const records::SendRecord& r = data.exchange.sends.at("rej-1");
    EXPECT_EQ(r.rejected, "node RPC error -26: bad-txns-inputs-spent");
    EXPECT_TRUE(data.pending.empty());
  }
  const records::SendRecord record = w->data().exchange.sends.at("rej-1");
  const exchange::WithdrawalStatus status = exchange::withdrawal_status(*w, record.txid);
  EXPECT_EQ(status.status, "rejected");
  EXPECT_EQ(status.error, record.rejected);
  EXPECT_EQ(status.request_id, "rej-1");

  // The node would take it now; the request id still answers the refusal.
  node.clear_scripts();
  auto again = withdraw("rej-1", two_payees());
  ASSERT_TRUE(again) << outcome(again);
  EXPECT_EQ(*again, record);
  EXPECT_EQ(sent_raw().size(), 1u);
  EXPECT_TRUE(chain->mempool().empty());
}

TEST_F(WithdrawTest, AShieldByRequestIdShieldsOnce) {
  auto made = exchange::shield(*w, " s-1", 2u);
  ASSERT_TRUE(made) << outcome(made);
  EXPECT_EQ(made->request_id, "s-1");
  EXPECT_TRUE(made->shield);
  EXPECT_TRUE(made->payments.empty());
  ASSERT_EQ(w->data().pending.size(), 1u);
  EXPECT_EQ(w->data().pending[0].inputs.size(), 2u);
  EXPECT_EQ(made->fee, w->data().pending[0].fee);
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{made->txid});
  EXPECT_EQ(stored().exchange.sends.at("s-1"), *made);

  // Another limit, or none: the same shield.
  for (const std::optional<uint32_t> limit : {std::optional<uint32_t>(5), std::optional<uint32_t>()}) {
    auto again = exchange::shield(*w, "s-1", limit);
    ASSERT_TRUE(again) << outcome(again);
    EXPECT_EQ(*again, *made);
  }
  EXPECT_EQ(w->data().pending.size(), 1u);
  EXPECT_EQ(outcome(withdraw("s-1", two_payees())),
            "Refused: refused: request_id s-1 was already used for a shield");
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{made->txid});
}

TEST_F(WithdrawTest, WhenTheFirstSaveFailsNothingOfTheRequestStaysInMemory) {
  std::vector<records::Payment> payments{{receiver_sapling(0), 15'000, std::nullopt}};
  auto preview = w->prepare_withdrawal(payments);
  ASSERT_TRUE(preview) << outcome(preview);
  auto signed_tx = w->sign_preview(*preview);
  ASSERT_TRUE(signed_tx) << outcome(signed_tx);

  block_saves();
  auto made = exchange::record_and_broadcast(*w, "save-1", payments, false, preview->fee, *signed_tx);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, ErrorKind::Io);
  EXPECT_TRUE(sent_raw().empty());
  // No record and no raw transaction to send. Nothing can send the signed
  // transaction now, so its notes are released at once and the payment is
  // noted as never sent; the file still names them until a save succeeds.
  EXPECT_TRUE(w->data().exchange.sends.empty());
  EXPECT_TRUE(w->data().pending.empty());
  EXPECT_EQ(w->take_unmade_payments(),
            (std::vector<wallet::UnmadePayment>{{signed_tx->txid, payments[0].to, 15'000, true, ""}}));
  ASSERT_EQ(stored().pending.size(), 1u);
  EXPECT_EQ(stored().pending[0].raw_hex, "");
  EXPECT_EQ(stored().exchange, w->data().exchange);

  // The sync's rebroadcast has nothing to send.
  allow_saves();
  chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
  sync_ok();
  EXPECT_TRUE(sent_raw().empty());
  EXPECT_TRUE(stored().pending.empty());

  // The request again: one new transaction, the only one the node sees.
  auto again = withdraw("save-1", {{receiver_sapling(0), 15'000, std::nullopt}});
  ASSERT_TRUE(again) << outcome(again);
  EXPECT_NE(again->txid, signed_tx->txid);
  EXPECT_EQ(sent_raw(), std::vector<std::string>{again->raw_hex});
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{again->txid});
}

TEST_F(WithdrawTest, ARejectionWhoseSaveFailsStillReadsRejected) {
  // The record is saved; the save after the node's refusal fails.
  node.on("sendrawtransaction", [this](const Json&) -> testnode::CallResult {
    block_saves();
    return testnode::NodeError{-26, "bad-txns-inputs-spent"};
  });
  auto made = withdraw("rej-2", two_payees());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, ErrorKind::Io) << outcome(made);

  const records::SendRecord& record = w->data().exchange.sends.at("rej-2");
  EXPECT_EQ(record.rejected, "node RPC error -26: bad-txns-inputs-spent");
  EXPECT_TRUE(w->data().pending.empty());
  EXPECT_EQ(exchange::withdrawal_status(*w, record.txid).status, "rejected");
  // The file still has the record as first saved, pending.
  EXPECT_FALSE(stored().exchange.sends.at("rej-2").rejected);

  // The next save stores the refusal with the record.
  allow_saves();
  ASSERT_TRUE(w->save());
  EXPECT_EQ(stored().exchange.sends.at("rej-2"), record);
  EXPECT_TRUE(stored().pending.empty());

  node.clear_scripts();
  const records::SendRecord kept = record;
  auto again = withdraw("rej-2", two_payees());
  ASSERT_TRUE(again) << outcome(again);
  EXPECT_EQ(*again, kept);
  EXPECT_EQ(sent_raw().size(), 1u);
  EXPECT_TRUE(chain->mempool().empty());
}

}  // namespace
