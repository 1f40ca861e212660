// Method names and the parameter kinds: every refusal text, the reading
// order, and when the wallet's mutex is taken.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include "server_rpc/server_wallet.hpp"

namespace {

using namespace rpctest;
using Params = ServerWallet;

// "InvalidParams: {text}", "MethodNotFound", "WalletError: {kind}" or "ok".
std::string outcome(const server::DispatchResult& r) {
  // Any success counts as ok whatever it holds; MinconfReachesTheOperation reads the value itself.
  if (r) return "ok";
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // if constexpr picks a branch for each alternative at compile time. Every alternative
        // other than these two must offer name(), or this lambda does not compile.
        if constexpr (std::is_same_v<T, server::MethodNotFound>) return "MethodNotFound";
        else if constexpr (std::is_same_v<T, server::InvalidParams>) return "InvalidParams: " + e.text;
        else return "WalletError: " + std::string(e.name());
      },
      r.error());
}

// The params text is parsed before dispatch, so every row's params must be valid JSON text.
std::string run(server::ServerState& state, std::string_view method, std::string_view params) {
  return outcome(server::dispatch(state, method, Json::parse(params)));
}

// Only the exact, case-sensitive name is found. A changed case, a leading or trailing space or
// newline, a hyphen for the underscore, a missing or extra letter, and the empty name all give
// MethodNotFound.
TEST_F(Params, NamesMatchWholeAndCaseSensitive) {
  const char* unknown[] = {"Send", "send ", " send", "", "GETINFO", "sync-status", "final_confirmation",
                           "final_confirmationss", "list_deposit", "getinfo\n"};
  for (const char* name : unknown) EXPECT_EQ(run(serve(), name, "{}"), "MethodNotFound") << name;
  // The view is eight bytes long and ends in a NUL, so the name is compared over its full length
  // and not read up to the first NUL.
  EXPECT_EQ(outcome(server::dispatch(serve(), std::string_view("getinfo\0", 8), Json::object())), "MethodNotFound");

  // Each of the fifteen is found (its parameters refused where that keeps
  // the wallet and the node out of it).
  struct Row {
    const char* name;
    const char* params;
  };
  // Any outcome but MethodNotFound passes, so a parameter refusal proves the name was found just
  // as a success does. confirmations is found as well as tx_status.
  const Row known[] = {
      {"getinfo", "{}"},
      {"sync_status", "{}"},
      {"balance", "{}"},
      {"send", "{}"},
      {"shield", "{}"},
      {"rescan", "{}"},
      {"tx_status", "{}"},
      {"confirmations", "{}"},
      {"list_deposits", R"({"limit":-1})"},
      {"pending_deposits", "{}"},
      {"validate_address", "{}"},
      {"new_deposit_address", R"({"kind":1})"},
      {"received_by_address", "{}"},
      {"list_deposit_addresses", "{}"},
      {"final_confirmations", "{}"},
  };
  for (const auto& row : known) EXPECT_NE(run(serve(), row.name, row.params), "MethodNotFound") << row.name;
}

// Each row with more than one bad member shows which is read first: request_id before payments,
// address before index, offset before limit, and limit, then cursor, then minconf for
// list_deposits. In {"kind":"bogus","label":5} the kind's value is judged (InvalidAddress) before
// the label's type is read.
TEST_F(Params, RefusalTextsInReadingOrder) {
  struct Row {
    const char* method;
    const char* params;
    // The text outcome() must give.
    const char* want;
  };
  // Null counts as absent throughout: a null request_id is reported as required, a null minconf
  // takes the default, a null memo is accepted, and a null address with a null index asks for one
  // of them. Amounts take the whole unsigned 64-bit range, with 18446744073709551615 passing and
  // one more refused, but never a fraction, a string or the form 1e3. minconf, max_inputs, offset
  // and limit stop at 4294967295, and max_inputs refuses 1.0 and -0.
  const Row rows[] = {
      // send: request_id, then payments element by element.
      {"send", "{}", "InvalidParams: request_id is required"},
      {"send", R"({"request_id":null,"payments":[]})", "InvalidParams: request_id is required"},
      {"send", R"({"request_id":5,"payments":7})", "InvalidParams: request_id must be a string"},
      {"send", R"({"request_id":"a"})", "InvalidParams: payments must be an array"},
      {"send", R"({"request_id":"a","payments":null})", "InvalidParams: payments must be an array"},
      {"send", R"({"request_id":"a","payments":{}})", "InvalidParams: payments must be an array"},
      {"send", R"({"request_id":"a","payments":"x"})", "InvalidParams: payments must be an array"},
      {"send", R"({"request_id":"a","payments":[{"address":"x","amount":1},{"amount":1}]})",
       "InvalidParams: payments[1].address"},
      {"send", R"({"request_id":"a","payments":[5]})", "InvalidParams: payments[0].address"},
      {"send", R"({"request_id":"a","payments":[{"address":7,"amount":-1}]})", "InvalidParams: payments[0].address"},
      {"send", R"({"request_id":"a","payments":[{"address":"x","amount":1.5}]})",
       "InvalidParams: payments[0].amount (zatoshis, integer)"},
      {"send", R"({"request_id":"a","payments":[{"address":"x","amount":-1}]})",
       "InvalidParams: payments[0].amount (zatoshis, integer)"},
      {"send", R"({"request_id":"a","payments":[{"address":"x","amount":"100"}]})",
       "InvalidParams: payments[0].amount (zatoshis, integer)"},
      {"send", R"({"request_id":"a","payments":[{"address":"x"}]})",
       "InvalidParams: payments[0].amount (zatoshis, integer)"},
      {"send", R"({"request_id":"a","payments":[{"address":"x","amount":1e3}]})",
       "InvalidParams: payments[0].amount (zatoshis, integer)"},
      {"send", R"({"request_id":"a","payments":[{"address":"x","amount":18446744073709551616}]})",
       "InvalidParams: payments[0].amount (zatoshis, integer)"},
      {"send", R"({"request_id":"a","payments":[{"address":"x","amount":1,"memo":5}]})",
       "InvalidParams: payments[0].memo must be a string"},
      {"send", R"({"request_id":"a","payments":[{"address":"x","amount":1},{"address":"y","amount":2,"memo":[]}]})",
       "InvalidParams: payments[1].memo must be a string"},
      // Well-formed requests reach the withdrawal, which judges them.
      {"send", R"({"request_id":"a","payments":[]})", "WalletError: InvalidAmount"},
      {"send", R"({"request_id":"a","payments":[{"address":"x","amount":18446744073709551615,"memo":null}]})",
       "WalletError: InvalidAddress"},
      // shield
      {"shield", R"({"max_inputs":3})", "InvalidParams: request_id is required"},
      {"shield", R"({"request_id":"s","max_inputs":-3})", "InvalidParams: max_inputs must be a non-negative integer"},
      {"shield", R"({"request_id":"s","max_inputs":4294967296})",
       "InvalidParams: max_inputs must be a non-negative integer"},
      {"shield", R"({"request_id":"s","max_inputs":1.0})", "InvalidParams: max_inputs must be a non-negative integer"},
      {"shield", R"({"request_id":"s","max_inputs":"7"})", "InvalidParams: max_inputs must be a non-negative integer"},
      {"shield", R"({"request_id":"s","max_inputs":true})", "InvalidParams: max_inputs must be a non-negative integer"},
      {"shield", R"({"request_id":"s","max_inputs":-0})", "InvalidParams: max_inputs must be a non-negative integer"},
      // balance and pending_deposits: minconf
      {"balance", R"({"minconf":4294967296})", "InvalidParams: minconf must be a non-negative integer"},
      {"balance", R"({"minconf":"1"})", "InvalidParams: minconf must be a non-negative integer"},
      {"balance", R"({"minconf":4294967295})", "ok"},
      {"balance", R"({"minconf":null})", "ok"},
      {"pending_deposits", R"({"minconf":false})", "InvalidParams: minconf must be a non-negative integer"},
      // tx_status and its other name
      {"tx_status", R"({"txid":null})", "InvalidParams: txid is required"},
      {"confirmations", R"({"txid":1})", "InvalidParams: txid must be a string"},
      {"confirmations", R"({"txid":"ab"})", "ok"},
      // list_deposits: limit, cursor, minconf
      {"list_deposits", R"({"limit":-1,"cursor":5})", "InvalidParams: limit must be a non-negative integer"},
      {"list_deposits", R"({"cursor":5,"minconf":-1})", "InvalidParams: cursor must be a string"},
      {"list_deposits", R"({"cursor":"v1","minconf":0.5})", "InvalidParams: minconf must be a non-negative integer"},
      {"list_deposits", R"({"cursor":"v9:1:2"})", "WalletError: InvalidAmount"},
      // validate_address
      {"validate_address", "{}", "InvalidParams: address is required"},
      {"validate_address", R"({"address":["x"]})", "InvalidParams: address must be a string"},
      // new_deposit_address: kind, then label
      {"new_deposit_address", R"({"kind":5,"label":5})", "InvalidParams: kind must be a string"},
      {"new_deposit_address", R"({"kind":"bogus","label":5})", "WalletError: InvalidAddress"},
      {"new_deposit_address", R"({"label":5})", "InvalidParams: label must be a string"},
      {"new_deposit_address", R"({"label":"x","kind":"unified"})", "ok"},
      // received_by_address: address, index, minconf
      {"received_by_address", "{}", "InvalidParams: address or index is required"},
      {"received_by_address", R"({"address":null,"index":null})", "InvalidParams: address or index is required"},
      {"received_by_address", R"({"address":5,"index":"x"})", "InvalidParams: address must be a string"},
      {"received_by_address", R"({"index":"7"})", "InvalidParams: index must be a non-negative integer"},
      {"received_by_address", R"({"address":"x","index":-7})", "InvalidParams: index must be a non-negative integer"},
      {"received_by_address", R"({"index":7,"minconf":-1})", "InvalidParams: minconf must be a non-negative integer"},
      {"received_by_address", R"({"minconf":-1})", "InvalidParams: minconf must be a non-negative integer"},
      // list_deposit_addresses: offset, then limit
      {"list_deposit_addresses", R"({"offset":-1,"limit":-1})", "InvalidParams: offset must be a non-negative integer"},
      {"list_deposit_addresses", R"({"limit":1.5})", "InvalidParams: limit must be a non-negative integer"},
      {"list_deposit_addresses", R"({"offset":4294967295,"limit":4294967295})", "ok"},
      // Members nobody reads are ignored.
      {"final_confirmations", R"({"anything":[1,2]})", "ok"},
      {"getinfo", R"({"minconf":"x"})", "ok"},
  };
  // The method and params go into the failure message, since one test covers every row and a
  // failure would otherwise not say which row broke.
  for (const auto& row : rows) EXPECT_EQ(run(serve(), row.method, row.params), row.want) << row.method << " " << row.params;
}

// serve(10) sets the minconf a method falls back to when the request gives none. balance with {}
// reports 10, while {"minconf":0} reports 0, so an explicit zero is not replaced by the default.
TEST_F(Params, MinconfReachesTheOperation) {
  struct Row {
    const char* method;
    const char* params;
    uint32_t minconf;
  };
  const Row rows[] = {
      {"balance", "{}", 10},
      {"balance", R"({"minconf":0})", 0},
      {"balance", R"({"minconf":3})", 3},
      {"pending_deposits", "{}", 10},
      {"pending_deposits", R"({"minconf":0})", 0},
      {"received_by_address", R"({"index":0})", 10},
      {"received_by_address", R"({"index":0,"minconf":2})", 2},
  };
  for (const auto& row : rows) {
    // received_by_address needs an address or an index, so its rows pass index 0.
    auto r = server::dispatch(serve(10), row.method, Json::parse(row.params));
    ASSERT_TRUE(r) << row.method << " " << outcome(r);
    // The fallback 99 matches no expected value, so an answer without a minconf member fails
    // rather than passes.
    EXPECT_EQ(r->value("minconf", 99u), row.minconf) << row.method << " " << row.params;
  }
}

// send and shield check their parameters before they wait for the wallet;
// the other methods read theirs with the wallet held; final_confirmations
// never waits.
TEST_F(Params, WhenTheWalletIsWaitedFor) {
  // The test thread takes wallet_mu itself, so any request that waits for the wallet cannot finish
  // until the lock is released below.
  server::ServerState& state = serve();
  std::unique_lock held(state.wallet_mu);
  auto ask = [&](const char* method, const char* params) {
    // method and params are copied into the task because ask's parameters end when it returns
    // while the task runs on; state is shared by reference with every task.
    return std::async(std::launch::async, [&state, method, params] { return run(state, method, params); });
  };
  auto bad_send = ask("send", R"({"request_id":"a","payments":5})");
  auto bad_shield = ask("shield", R"({"request_id":7})");
  auto final_count = ask("final_confirmations", "{}");
  // These three finish while the wallet is held; a wait here would never end.
  EXPECT_EQ(bad_send.get(), "InvalidParams: payments must be an array");
  EXPECT_EQ(bad_shield.get(), "InvalidParams: request_id must be a string");
  EXPECT_EQ(final_count.get(), "ok");

  auto bad_balance = ask("balance", R"({"minconf":-1})");
  // If balance is still blocked after 200 ms, it took wallet_mu before looking at minconf. Had it
  // checked minconf first, it would have answered at once with the refusal.
  EXPECT_EQ(bad_balance.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "balance read its parameters without the wallet";
  // The lock must be released before get(), or get() would wait forever on a task blocked by the
  // lock this thread holds.
  held.unlock();
  EXPECT_EQ(bad_balance.get(), "InvalidParams: minconf must be a non-negative integer");
}

// The sync status is read with the wallet held (lock order: wallet, then
// status), and both are free again afterwards.
TEST_F(Params, StatusIsReadInsideTheWalletLock) {
  // Only status_mu is held, so getinfo takes wallet_mu and then blocks on the status.
  server::ServerState& state = serve();
  std::unique_lock status_held(state.status_mu);
  auto info = std::async(std::launch::async, [&state] { return run(state, "getinfo", "{}"); });
  EXPECT_EQ(info.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The wallet is held by the waiting request meanwhile.
  EXPECT_FALSE(state.wallet_mu.try_lock());
  status_held.unlock();
  EXPECT_EQ(info.get(), "ok");
  // Once getinfo has answered, both mutexes must be free. The wallet is taken and released at
  // once, so the fixture finds it unlocked.
  ASSERT_TRUE(state.wallet_mu.try_lock());
  state.wallet_mu.unlock();
}

}  // namespace
