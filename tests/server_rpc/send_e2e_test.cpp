// Withdrawals and shields through the server against the validating regtest
// chain: the answer never carries the raw transaction, a repeated request id
// answers the stored record with its status now, and refusals carry their
// data.
#include <gtest/gtest.h>

#include <string>

#include "exchange/withdraw_fixture.hpp"
#include "server_rpc/server_support.hpp"

namespace {

using namespace rpctest;
using namespace withdrawtest;
using Names = std::vector<std::string>;

// A send repeated with the same request id must answer from the stored record, so each test calls
// the same params twice.
class ServerSend : public ServedChainTest<withdrawtest::WithdrawTest> {
 protected:
  std::string send_params(const std::string& request_id) {
    return Json{{"request_id", request_id},
                {"payments", Json::array({Json{{"address", receiver_sapling(0)}, {"amount", 15'000}, {"memo", "order 17"}},
                                          Json{{"address", second_receiver()}, {"amount", 5'000}}})}}
        .dump();
  }

  // The coinbase pays a foreign address, so mining changes the chain height but not the wallet's
  // own spendable notes.
  void mine_and_sync() {
    chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
    sync_served();
  }

  // The status is recomputed on every answer, so replays are compared with this member removed.
  static Json without_status(Json answer) {
    answer.erase("status");
    return answer;
  }
};

TEST_F(ServerSend, AnswerHasNoRawHexAndAReplayHasAFreshStatus) {
  const Json sent_reply = call(serve(), "send", send_params("w-1"));
  const Json sent = result_of(sent_reply);
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(names(sent), (Names{"created", "expiry_height", "fee", "payments", "request_id", "status", "txid"}));
  const records::SendRecord stored_record = stored().exchange.sends.at("w-1");
  ASSERT_FALSE(stored_record.raw_hex.empty());
  // The whole reply text is searched, so the raw transaction must not appear anywhere in the
  // reply, nested members included.
  EXPECT_EQ(sent_reply.dump().find(stored_record.raw_hex), std::string::npos);
  EXPECT_EQ(sent.at("txid"), stored_record.txid);
  EXPECT_EQ(sent.at("fee"), stored_record.fee);
  EXPECT_EQ(sent.at("expiry_height"), stored_record.expiry_height);
  EXPECT_EQ(sent.at("created"), stored_record.created);
  EXPECT_EQ(sent.at("request_id"), "w-1");
  EXPECT_EQ(sent.at("payments"),
            Json::parse(R"([{"amount":15000,"memo":"order 17","to":")" + receiver_sapling(0) +
                        R"("},{"amount":5000,"memo":null,"to":")" + second_receiver() + R"("}])"));
  const Json& status = sent.at("status");
  EXPECT_EQ(status.at("status"), "pending");
  EXPECT_EQ(status.at("txid"), stored_record.txid);
  EXPECT_EQ(status.at("request_id"), "w-1");
  // The embedded status must be exactly what tx_status answers for the txid.
  EXPECT_EQ(status, result_of(call(serve(), "tx_status", Json{{"txid", stored_record.txid}}.dump())));

  // The same request while pending: the same record, the same status.
  const Json again = result_of(call(serve(), "send", send_params("w-1")));
  EXPECT_EQ(again, sent);
  // The mempool still holds only the first txid, so the replay did not build a new transaction.
  EXPECT_EQ(chain->mempool(), std::vector<std::string>{stored_record.txid});

  // Mined: the stored record again, with the status of now.
  mine_and_sync();
  const Json later = result_of(call(serve(), "send", send_params("w-1")));
  EXPECT_EQ(without_status(later), without_status(sent));
  EXPECT_EQ(later.at("status").at("status"), "mined");
  EXPECT_EQ(later.at("status").at("confirmations"), 1);
  EXPECT_EQ(later.at("status").at("height"), chain->height());
  // The replay after mining sent nothing further.
  EXPECT_EQ(sent_raw().size(), 2u) << "one broadcast and one resend while pending";
}

TEST_F(ServerSend, ShieldAnswerIsMarkedAndReplayed) {
  // max_inputs 2 must bound the shield to two inputs. Its answer has an empty payments list and
  // shield set to true.
  const Json made = result_of(call(serve(), "shield", R"({"request_id":"s-1","max_inputs":2})"));
  ASSERT_TRUE(made.is_object());
  EXPECT_EQ(names(made),
            (Names{"created", "expiry_height", "fee", "payments", "request_id", "shield", "status", "txid"}));
  EXPECT_EQ(made.at("shield"), true);
  EXPECT_EQ(made.at("payments"), Json::array());
  EXPECT_EQ(made.at("status").at("status"), "pending");
  ASSERT_EQ(serve().wallet.data().pending.size(), 1u);
  EXPECT_EQ(serve().wallet.data().pending[0].inputs.size(), 2u);
  // With the same request id, the stored answer is returned, even though a null max_inputs now
  // asks for something different.
  const Json again = result_of(call(serve(), "shield", R"({"request_id":"s-1","max_inputs":null})"));
  EXPECT_EQ(again, made);
}

TEST_F(ServerSend, InsufficientFundsCarriesTheAmounts) {
  const Json error = error_of(call(
      serve(), "send",
      Json{{"request_id", "big"}, {"payments", Json::array({Json{{"address", receiver_sapling(0)}, {"amount", 1'000'000}}})}}
          .dump()));
  ASSERT_TRUE(error.is_object());
  const Json& data = error.at("data");
  EXPECT_EQ(names(data), (Names{"kind", "message", "needed", "spendable"}));
  EXPECT_EQ(data.at("kind"), "InsufficientFunds");
  ASSERT_TRUE(data.at("needed").is_number_unsigned());
  ASSERT_TRUE(data.at("spendable").is_number_unsigned());
  // needed is more than the 1,000,000 asked for, so it includes more than the payment amount.
  // spendable is the sum of the three Sapling notes.
  EXPECT_GT(data.at("needed").get<uint64_t>(), 1'000'000u);
  EXPECT_EQ(data.at("spendable"), kSapling30k + kSapling20k + kSapling100k);
  const std::string message = "insufficient funds: need " + std::to_string(data.at("needed").get<uint64_t>()) +
                              " zats, spendable " + std::to_string(data.at("spendable").get<uint64_t>()) + " zats";
  EXPECT_EQ(data.at("message"), message);
  EXPECT_EQ(error.at("message"), message);
  EXPECT_EQ(error.at("code"), -32000);
  // A refused send must leave no record behind, so the same request id can be tried again.
  EXPECT_TRUE(serve().wallet.data().exchange.sends.empty());
}

TEST_F(ServerSend, ANodeRejectionCarriesItsCodeAndIsAnsweredAgain) {
  node.set_error("sendrawtransaction", -26, "bad-txns-inputs-spent");
  const std::string message = "node RPC error -26: bad-txns-inputs-spent";
  // The node's own code -26 is kept in data.code, while the envelope code stays -32000.
  EXPECT_EQ(error_of(call(serve(), "send", send_params("rej-1"))),
            (Json{{"code", -32000}, {"data", {{"code", -26}, {"kind", "Rpc"}, {"message", message}}}, {"message", message}}));

  node.clear_scripts();
  // The node works again, but the replay answers from the stored record marked rejected instead of
  // broadcasting again. sent_raw stays at 1.
  const Json again = result_of(call(serve(), "send", send_params("rej-1")));
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(names(again),
            (Names{"created", "expiry_height", "fee", "payments", "rejected", "request_id", "status", "txid"}));
  EXPECT_EQ(again.at("rejected"), message);
  EXPECT_EQ(again.at("status").at("status"), "rejected");
  EXPECT_EQ(again.at("status").at("error"), message);
  EXPECT_EQ(again.at("status").at("request_id"), "rej-1");
  EXPECT_EQ(sent_raw().size(), 1u);
}

}  // namespace
