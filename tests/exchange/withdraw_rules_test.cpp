// The request-id rules, the refusals that come before any planning, and
// what the status of a txid is made of, on wallets built from stored state
// (no node).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exchange/withdraw.hpp"
#include "support/wallet_support.hpp"
#include "support/node_tip.hpp"

namespace {

using chainspec::Network;
using exchange::PaymentRequest;
using exchange::WithdrawalStatus;
using util::ErrorKind;

// Renders a result as "ok" or as the error's name, a colon and its message, so a whole refusal,
// kind and text together, can be compared as one string.
template <class T>
std::string outcome(const util::Result<T>& r) {
  if (r) return "ok";
  return std::string(r.error().name()) + ": " + r.error().message();
}

// The full outcome every malformed request id gets, from check_request_id and equally from
// withdraw and shield; its kind is InvalidAmount.
const std::string kBadId = "InvalidAmount: invalid amount: request_id: 1 to 128 characters of A-Z a-z 0-9 - _ . :";

// Whitespace is trimmed from both ends, including Unicode spaces such as U+3000, U+00A0 and
// U+2028, before the rules apply: 128 letters padded with spaces pass, 129 are refused, and an id
// that trims to nothing is refused.
TEST(WithdrawRequestId, IsTrimmedAndLimitedToItsCharacters) {
  struct Row {
    std::string text;
    // An empty want means the row expects kBadId; otherwise it is the trimmed id returned.
    std::optional<std::string> want;  // none: refused
  };
  const Row rows[] = {
      {"w-1", "w-1"},
      {"  AZaz09-_.:  ", "AZaz09-_.:"},
      {"\t\u3000\u00a0order:17\u2028\n", "order:17"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {" " + std::string(128, 'a') + " ", std::string(128, 'a')},
      {std::string(129, 'a'), std::nullopt},
      {"", std::nullopt},
      {" \u3000 ", std::nullopt},
      {"a/b", std::nullopt},
      {"a b", std::nullopt},
      {"caf\u00e9", std::nullopt},
      {"\u00e9", std::nullopt},
      {"a,b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto got = exchange::check_request_id(row.text);
    if (row.want) {
      EXPECT_EQ(outcome(got), "ok") << row.text;
      // Dereferenced only on success, so a row that wrongly fails reports its text without
      // stopping the loop.
      if (got) {
        EXPECT_EQ(*got, *row.want);
      }
    } else {
      EXPECT_EQ(outcome(got), kBadId) << row.text;
    }
  }
}

// The watch-only wallet is built from the seeded wallet's own unified viewing key, so the two
// differ only in holding a spending key.
TEST(WithdrawRefusals, ComeBeforeAnythingIsPlannedOrStored) {
  auto seeded = testsupport::open_temp_wallet(testsupport::seeded_data(Network::Regtest));
  auto ufvk = seeded->w->keys().encode_ufvk(Network::Regtest);
  ASSERT_TRUE(ufvk);
  records::WalletData wd;
  wd.network = Network::Regtest;
  wd.rpc = records::RpcConfig::own_node(Network::Regtest);
  wd.watch_only = records::WatchOnlyData{util::secret_text(*ufvk), "ufvk", 0};
  auto watch = testsupport::open_temp_wallet(std::move(wd));

  const std::string tail =
      ", and this wallet has only a viewing key. It can show deposits and balances but never spend; send from the "
      "wallet that holds the seed.";
  // The address and amount are never examined: each call below is refused before any payment is
  // read.
  const std::vector<PaymentRequest> one{{"anything", 1, std::nullopt}};
  // Watch-only is told before a bad request id.
  EXPECT_EQ(outcome(exchange::withdraw(*watch->w, "bad id", one)),
            "WatchOnly: watch-only wallet: a withdrawal needs a spending key" + tail);
  EXPECT_EQ(outcome(exchange::shield(*watch->w, "bad id", std::nullopt)),
            "WatchOnly: watch-only wallet: shielding needs a spending key" + tail);

  wallet::Wallet& w = *seeded->w;
  // The seeded wallet reaches the id check: "bad id" and the empty id both give kBadId.
  EXPECT_EQ(outcome(exchange::withdraw(w, "bad id", one)), kBadId);
  EXPECT_EQ(outcome(exchange::shield(w, "", std::nullopt)), kBadId);
  // Planning fails: nothing is stored and the request id stays free.
  const auto none = exchange::withdraw(w, "r-1", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::InvalidAmount);
  // Only failure is asserted here, not its kind.
  const auto broke = exchange::shield(w, "r-1", std::nullopt);
  ASSERT_FALSE(broke);
  // After both failures no send record, pending transaction or preview remains, so "r-1" can still
  // be used.
  EXPECT_TRUE(w.data().exchange.sends.empty());
  EXPECT_TRUE(w.data().pending.empty());
  EXPECT_TRUE(w.previews().empty());
}

// A 64-character txid of one repeated character; each character used here gives a distinct
// lower-case txid.
std::string tid(char c) { return std::string(64, c); }

// A minimal send record: request id, txid, expiry height, a non-empty raw_hex and an optional
// rejection text.
records::SendRecord sent(std::string id, std::string txid, uint32_t expiry,
                         std::optional<std::string> rejected = std::nullopt) {
  records::SendRecord r;
  r.request_id = std::move(id);
  r.txid = std::move(txid);
  r.expiry_height = expiry;
  r.raw_hex = "05";
  r.rejected = std::move(rejected);
  return r;
}

TEST(WithdrawStatus, MinedBeforePendingBeforeTheRecordsOwnState) {
  // The scanned height is set in both the Sapling tip and the transparent height.
  constexpr uint32_t kScanned = 200;
  auto d = testsupport::seeded_data(Network::Regtest);
  d.sapling = records::SaplingState{};
  d.sapling->tip = records::ScanPoint{};
  d.sapling->tip->height = kScanned;
  d.transparent.height = kScanned;
  // A known transaction at height h; nullopt means known but not mined.
  auto mined = [&](char c, std::optional<uint32_t> h) {
    records::TxInfo t;
    t.txid = tid(c);
    t.height = h;
    d.sapling->txs[tid(c)] = t;
  };
  // Confirmations count the mined block itself: 200 - 180 + 1 = 21, and 21 or more reads final.
  mined('1', 180);      // 21 confirmations
  mined('2', 181);      // 20
  mined('f', 170);      // 31, a withdrawal's
  mined('3', 250);      // above the scan
  mined('4', std::nullopt);  // known, not mined
  // Pending transactions carry their own expiry heights, 230 and 231; the rows expect these over
  // the records' 190 and 150.
  records::PendingTx p;
  p.txid = tid('4');
  p.expiry_height = 230;
  d.pending.push_back(p);
  p.txid = tid('5');
  p.expiry_height = 231;
  d.pending.push_back(p);
  auto& sends = d.exchange.sends;
  // Two records share tid('9'): "a-first" is the one reported although "z-later" has the lower
  // expiry. "exp" expires at 180 and 200 >= 180 + 20, so it reads expired; "live" at 181 stays
  // pending.
  for (auto r : {sent("m-2", tid('2'), 160), sent("p-4", tid('4'), 190, "node RPC error -26: x"),
                 sent("p-5", tid('5'), 150, "node RPC error -26: y"), sent("rej", tid('6'), 300, "node RPC error -1: z"),
                 sent("exp", tid('7'), 180), sent("live", tid('8'), 181), sent("z-later", tid('9'), 100),
                 sent("a-first", tid('9'), 500), sent("fin", tid('f'), 190)})
    sends[r.request_id] = r;
  auto o = testsupport::open_temp_wallet(std::move(d));

  auto st = [](std::string txid, std::string status, std::optional<uint32_t> height, uint32_t conf,
               std::optional<uint32_t> expiry, std::optional<std::string> id,
               std::optional<std::string> error) {
    // The final flag is derived as conf >= 21, matching the rows' counts.
    return WithdrawalStatus{std::move(txid), std::move(status), height, conf, conf >= 21, expiry, std::move(id),
                            std::move(error)};
  };
  struct Row {
    std::string asked;
    WithdrawalStatus want;
  };
  const Row rows[] = {
      {tid('1'), st(tid('1'), "mined", 180, 21, std::nullopt, std::nullopt, std::nullopt)},
      {tid('2'), st(tid('2'), "mined", 181, 20, 160, "m-2", std::nullopt)},
      {tid('f'), st(tid('f'), "mined", 170, 31, 190, "fin", std::nullopt)},
      {tid('3'), st(tid('3'), "mined", 250, 1, std::nullopt, std::nullopt, std::nullopt)},
      // A pending record outranks a rejected one; its expiry height is told.
      {tid('4'), st(tid('4'), "pending", std::nullopt, 0, 230, "p-4", "node RPC error -26: x")},
      {tid('5'), st(tid('5'), "pending", std::nullopt, 0, 231, "p-5", "node RPC error -26: y")},
      {tid('6'), st(tid('6'), "rejected", std::nullopt, 0, 300, "rej", "node RPC error -1: z")},
      // Expired once the scan is 20 blocks past the expiry height.
      {tid('7'), st(tid('7'), "expired", std::nullopt, 0, 180, "exp", std::nullopt)},
      {tid('8'), st(tid('8'), "pending", std::nullopt, 0, 181, "live", std::nullopt)},
      // The first record in request-id order.
      {tid('9'), st(tid('9'), "pending", std::nullopt, 0, 500, "a-first", std::nullopt)},
      {tid('0'), st(tid('0'), "unknown", std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt)},
      {" \u3000" + std::string(64, 'A') + "\n", st(std::string(64, 'a'), "unknown", std::nullopt, 0, std::nullopt,
                                                    std::nullopt, std::nullopt)},
      {"", st("", "unknown", std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt)},
  };
  for (const auto& row : rows) EXPECT_EQ(exchange::withdrawal_status(*o->w, row.asked), row.want) << row.asked;

  // Upper case with spaces finds the same record as the lower-case text.
  auto& m = o->data().exchange.sends;
  // With the txid changed to 'e', the asked text of 64 'E's with spaces around it must be trimmed
  // and lower-cased to match.
  m["rej"].txid = tid('e');
  EXPECT_EQ(exchange::withdrawal_status(*o->w, " " + std::string(64, 'E') + "\t"),
            st(tid('e'), "rejected", std::nullopt, 0, 300, "rej", "node RPC error -1: z"));

  // A reset empties the scan: the scanned height is 0 and nothing reads
  // mined from it. What the records keep still stands: the reset kept the
  // final withdrawal's block and '7' given up; '2', mined but not final,
  // reads "pending" again until the scan shows it.
  m["rej"].txid = tid('6');
  // After the reset the scan has no tip, so no status can read mined from scanned transactions.
  auto reset = o->w->reset_scan(std::nullopt, testsupport::kNodeFarAhead);
  ASSERT_TRUE(reset) << reset.error().message();
  ASSERT_FALSE(o->data().sapling->tip);
  // The reset records the final withdrawal's block height and clears its raw transaction.
  EXPECT_EQ(m.at("fin").final_height, 170u);
  EXPECT_TRUE(m.at("fin").raw_hex.empty());
  EXPECT_TRUE(m.at("exp").expired);
  // "fin" now reads mined from the record's kept height with 21 confirmations rather than 31. '1',
  // which has no record, reads unknown, and '2' falls back to pending.
  const Row after[] = {
      {tid('f'), st(tid('f'), "mined", 170, 21, 190, "fin", std::nullopt)},
      {tid('7'), st(tid('7'), "expired", std::nullopt, 0, 180, "exp", std::nullopt)},
      {tid('1'), st(tid('1'), "unknown", std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt)},
      {tid('2'), st(tid('2'), "pending", std::nullopt, 0, 160, "m-2", std::nullopt)},
      {tid('8'), st(tid('8'), "pending", std::nullopt, 0, 181, "live", std::nullopt)},
      {tid('6'), st(tid('6'), "rejected", std::nullopt, 0, 300, "rej", "node RPC error -1: z")},
  };
  for (const auto& row : after) EXPECT_EQ(exchange::withdrawal_status(*o->w, row.asked), row.want) << row.asked;
}

}  // namespace
