// The transaction history: net amounts, the fee rule, counterpart
// addresses, memos, pending rows and the row order; and the memo texts.
#include <gtest/gtest.h>

#include <functional>

#include "address/address.hpp"
#include "chainspec/memo.hpp"
#include "keys/wallet_keys.hpp"
#include "rpc/client.hpp"
#include "util/hex.hpp"
#include "wallet/balance.hpp"
#include "wallet_balance/fixture.hpp"

namespace {

using namespace baltest;

const std::string kT = tid('7');  // the transaction each scenario describes
const std::string kP = tid('1');  // an earlier transaction paying the wallet

// Builds a transaction record holding only the id, height and time; each scenario then adds the
// spends, outputs or value balances it needs.
records::TxInfo info(const std::string& txid, uint32_t height, int64_t time) {
  records::TxInfo t;
  t.txid = txid;
  t.height = height;
  t.time = time;
  return t;
}

// Finds the row for txid by a linear scan and returns a pointer into rows, so it is only valid
// while that vector lives; nullptr means the history left the transaction out.
const wallet::HistoryEntry* row_of(const std::vector<wallet::HistoryEntry>& rows, const std::string& txid) {
  for (const auto& r : rows)
    if (r.txid == txid) return &r;
  return nullptr;
}

// Turns text into a memo field and returns the field's bytes as hex, the form a stored note keeps
// its memo in.
std::string memo_hex(std::string_view text) {
  auto memo = chainspec::Memo::from_text(text);
  EXPECT_TRUE(memo);
  return util::to_hex(chainspec::MemoField::encode(*memo).bytes());
}

// Encodes the wallet's Orchard change receiver as a unified address with no Sapling part; the
// scenarios use it as the payee of a shield back to the wallet itself.
std::string orchard_change_address(const wallet::Wallet& w) {
  auto a = w.keys().orchard_internal_address();
  EXPECT_TRUE(a);
  return *address::encode_unified(w.network(), *a, std::nullopt);
}

TEST(History, NetAmountFeeAndCounterpartsByScenario) {
  struct Expect {
    int64_t amount;
    std::optional<uint64_t> fee;
    std::vector<std::string> addresses;
    bool coinbase, shielded, orchard;
  };
  struct Row {
    const char* name;
    std::function<void(wallet::Wallet&, const std::string& own, const std::string& change)> setup;
    Expect want;
  };
  // The wallet's transparent outputs paying it 100000 in an earlier transaction.
  auto paid = [](records::WalletData& d, const std::string& own) {
    auto p = info(kP, 10, 100);
    p.outputs = {{100'000, own}};
    d.transparent.txs[kP] = p;
  };
  const Row rows[] = {
      {"send of 1 TLN from Sapling notes",
       [](wallet::Wallet& w, const std::string&, const std::string&) {
         // Own note n1 of 200,000,000 is spent and change n2 of 99,990,000 comes back, so the net
         // is 99,990,000 - 200,000,000 = -100,010,000; the single spend is the wallet's, so the
         // value balance of 10,000 shows as the fee, and only the recovered recipient is listed.
         auto& tip = scan_tip(w.data(), 60);
         tip.notes = {sapling_note(kP, 200'000'000, "n1"), sapling_note(kT, 99'990'000, "n2")};
         tip.notes[0].spent_in = kT;
         tip.notes[1].internal = true;
         auto t = info(kT, 50, 1000);
         t.sapling_spends = 1;
         t.sapling_value_balance = 10'000;
         t.sent_to = {{"zsRecipient", 100'000'000}};
         w.data().sapling->txs[kT] = t;
       },
       {-100'010'000, 10'000, {"zsRecipient"}, false, true, false}},
      {"send of 1 TLN from Orchard notes",
       [](wallet::Wallet& w, const std::string&, const std::string&) {
         // The same send through Orchard: the Orchard value balance gives the fee, the record
         // still sits in the sapling state's txs, and the orchard flag is set.
         auto& tip = scan_tip(w.data(), 60);
         tip.orchard_notes = {orchard_note(kP, 200'000'000, "n1"), orchard_note(kT, 99'990'000, "n2")};
         tip.orchard_notes[0].spent_in = kT;
         tip.orchard_notes[1].internal = true;
         auto t = info(kT, 50, 1000);
         t.orchard_actions = 2;
         t.orchard_value_balance = 10'000;
         t.sent_to = {{"quRecipient", 100'000'000}};
         w.data().sapling->txs[kT] = t;
       },
       {-100'010'000, 10'000, {"quRecipient"}, false, true, true}},
      {"received from outside",
       [](wallet::Wallet& w, const std::string&, const std::string&) {
         // The wallet only receives the 300 note; the two spends and the transparent output are
         // the sender's, so the row shows +300 with no fee and no counterpart.
         auto& tip = scan_tip(w.data(), 60);
         tip.notes = {sapling_note(kT, 300, "n1")};
         auto t = info(kT, 50, 1000);
         t.sapling_spends = 2;  // the sender's notes
         t.sapling_value_balance = 5'000;
         t.outputs = {{4'700, "tmSender"}};
         w.data().sapling->txs[kT] = t;
       },
       {300, std::nullopt, {}, false, true, false}},
      {"Sapling send that also spends a note of someone else",
       [](wallet::Wallet& w, const std::string&, const std::string&) {
         // Only one of the two spends is the wallet's 5,000 note, so the net is -5,000 and the
         // value balance is not shown as a fee.
         auto& tip = scan_tip(w.data(), 60);
         tip.notes = {sapling_note(kP, 5'000, "n1")};
         tip.notes[0].spent_in = kT;
         auto t = info(kT, 50, 1000);
         t.sapling_spends = 2;
         t.sapling_value_balance = 10'000;
         w.data().sapling->txs[kT] = t;
       },
       {-5'000, std::nullopt, {}, false, true, false}},
      {"transparent send from own inputs",
       [paid](wallet::Wallet& w, const std::string& own, const std::string& change) {
         // Input kP:0 is worth 100,000 and 30,000 returns to the change address: net 30,000 -
         // 100,000 = -70,000, fee 100,000 - (60,000 + 30,000 + 0) = 10,000; neither the change
         // address nor the output without an address is listed.
         paid(w.data(), own);
         auto t = info(kT, 50, 1000);
         t.inputs = {{kP, 0}};
         t.outputs = {{60'000, "tmForeign"}, {30'000, change}, {0, std::nullopt}};
         w.data().transparent.txs[kT] = t;
       },
       {-70'000, 10'000, {"tmForeign"}, false, false, false}},
      {"transparent send with a foreign input",
       [paid](wallet::Wallet& w, const std::string& own, const std::string& change) {
         // The second input comes from a transaction the wallet does not hold, so the fee stays
         // unknown although the net is still 30,000 - 100,000 = -70,000.
         paid(w.data(), own);
         auto t = info(kT, 50, 1000);
         t.inputs = {{kP, 0}, {tid('e'), 3}};
         t.outputs = {{160'000, "tmForeign"}, {30'000, change}};
         w.data().transparent.txs[kT] = t;
       },
       {-70'000, std::nullopt, {"tmForeign"}, false, false, false}},
      {"input index beyond the previous outputs",
       [paid](wallet::Wallet& w, const std::string& own, const std::string&) {
         // kP has a single output, so kP:5 points past it: only kP:0's 100,000 counts, giving
         // -100,000, and the input that cannot be valued leaves the fee unknown.
         paid(w.data(), own);
         auto t = info(kT, 50, 1000);
         t.inputs = {{kP, 0}, {kP, 5}};
         t.outputs = {{90'000, "tmForeign"}};
         w.data().transparent.txs[kT] = t;
       },
       {-100'000, std::nullopt, {"tmForeign"}, false, false, false}},
      {"mined to the wallet",
       [](wallet::Wallet& w, const std::string& own, const std::string&) {
         // A coinbase with one output to the wallet: the net is the 625,000,000 alone, and the 1
         // paid to tmMiner is neither counted nor listed.
         auto t = info(kT, 50, 1000);
         t.coinbase = true;
         t.outputs = {{625'000'000, own}, {1, "tmMiner"}};
         w.data().transparent.txs[kT] = t;
       },
       {625'000'000, std::nullopt, {}, true, false, false}},
      {"mined shield to the Orchard change address while its pending record remains",
       [paid](wallet::Wallet& w, const std::string& own, const std::string&) {
         // The transaction is both in the transparent list and in a pending record, yet must give
         // one row: the 100,000 input minus the 90,000 Orchard change note is -10,000, equal to
         // the fee, and the own change payee adds no counterpart.
         paid(w.data(), own);
         auto t = info(kT, 50, 1000);
         t.inputs = {{kP, 0}};
         t.orchard_actions = 2;
         t.orchard_value_balance = -90'000;
         w.data().transparent.txs[kT] = t;
         auto& tip = scan_tip(w.data(), 60);
         tip.orchard_notes = {orchard_note(kT, 90'000, "n1")};
         tip.orchard_notes[0].internal = true;
         auto p = pending(kT, {kP + ":0"});
         p.to = orchard_change_address(w);
         p.amount = 90'000;
         p.fee = 10'000;
         w.data().pending = {p};
       },
       {-10'000, 10'000, {}, false, true, true}},
      {"mined send while its pending record remains",
       [](wallet::Wallet& w, const std::string&, const std::string&) {
         // Two pending records share kT: the 20,000 note is spent and 10,000 leaves to tmForeign,
         // so net -20,000 and fee 10,000; addresses merge the mined output with both pending
         // payees, tmForeign once.
         auto& tip = scan_tip(w.data(), 60);
         tip.notes = {sapling_note(kP, 20'000, "n1")};
         tip.notes[0].spent_in = kT;
         auto t = info(kT, 50, 1000);
         t.sapling_spends = 1;
         t.sapling_value_balance = 20'000;
         t.outputs = {{10'000, "tmForeign"}};
         w.data().sapling->txs[kT] = t;
         auto p = pending(kT, {}, {"n1"});
         p.to = "tmForeign";
         auto q = pending(kT);
         q.to = "tmOther";
         w.data().pending = {p, q};
       },
       {-20'000, 10'000, {"tmForeign", "tmOther"}, false, true, false}},
  };
  // Each scenario gets a fresh wallet at stored transparent height 60, address 0 receiving and
  // address 1 as change, so rows never share data.
  for (const auto& r : rows) {
    auto o = seeded(Network::Testnet, 60);
    const std::string own = (*o)->transparent_addresses().at(0);
    const std::string change = (*o)->transparent_addresses().at(1);
    r.setup(*o->w, own, change);
    const auto rows_out = (*o)->history(100);
    const auto* got = row_of(rows_out, kT);
    ASSERT_NE(got, nullptr) << r.name;
    EXPECT_EQ(got->amount, r.want.amount) << r.name;
    EXPECT_EQ(got->fee, r.want.fee) << r.name;
    EXPECT_EQ(got->addresses, r.want.addresses) << r.name;
    EXPECT_EQ(got->coinbase, r.want.coinbase) << r.name;
    EXPECT_EQ(got->shielded, r.want.shielded) << r.name;
    EXPECT_EQ(got->orchard, r.want.orchard) << r.name;
    EXPECT_EQ(got->height, std::optional<uint32_t>(50)) << r.name;
    EXPECT_EQ(got->confirmations, 11u) << r.name;  // tip 60
    // A transaction known to both lists appears once.
    EXPECT_EQ(std::count_if(rows_out.begin(), rows_out.end(), [](const auto& x) { return x.txid == kT; }), 1)
        << r.name;
  }
}

// The addresses of someone the wallet pays: a unified address with Sapling
// and Orchard receivers, each receiver encoded alone as the scan records a
// payment to it, and a plain Sapling address.
struct Payee {
  std::string unified, orchard_alone, sapling_alone, other_sapling;
};

// Derives the payee from a seed unrelated to the test wallet and takes its first Orchard and
// Sapling receivers, plus a Sapling receiver at the index after the first, a distinct address of
// the same keys.
Payee payee(Network net) {
  auto k = keys::WalletKeys::from_seed(std::vector<uint8_t>(64, 9), net);
  EXPECT_TRUE(k);
  const auto orchard = k->keys.orchard_address_at(0);
  const auto sapling = k->keys.sapling_address_at(0);
  const auto other = k->keys.sapling_address_at(sapling->first + 1);
  EXPECT_TRUE(orchard && sapling && other);
  return {*address::encode_unified(net, *orchard, sapling->second),
          *address::encode_unified(net, *orchard, std::nullopt), address::encode_sapling(net, sapling->second),
          address::encode_sapling(net, other->second)};
}

// When a pending record or a withdrawal of this same transaction names the unified address, the
// row shows it in place of whichever receiver the scan recovered; without either, the recovered
// receiver text stays.
TEST(History, APaymentToAGivenUnifiedAddressShowsThatAddressOnce) {
  const Payee u = payee(Network::Testnet);
  struct Row {
    const char* name;
    bool from_orchard;                   // the notes spent
    std::vector<std::string> sent_to;    // as the scan recovered them
    std::optional<std::string> pending;  // the pending record's payee
    std::string withdrawal_txid;         // an exchange withdrawal's transaction, if any
    std::vector<std::string> withdrawal_to;
    std::vector<std::string> want;
  };
  // In the two-payee withdrawal the expected list keeps the order of sent_to, with orchard_alone
  // replaced by the unified address, not the order of the withdrawal's payments.
  const Row rows[] = {
      {"Orchard payment, pending record kept", true, {u.orchard_alone}, u.unified, "", {}, {u.unified}},
      {"Sapling payment to the unified address, pending record kept", false, {u.sapling_alone}, u.unified, "", {},
       {u.unified}},
      {"withdrawal to two payees after its pending record is gone", true, {u.other_sapling, u.orchard_alone},
       std::nullopt, kT, {u.unified, u.other_sapling}, {u.other_sapling, u.unified}},
      {"command-line payment after its pending record is gone", true, {u.orchard_alone}, std::nullopt, "", {},
       {u.orchard_alone}},
      {"a withdrawal of another transaction to the same address", true, {u.orchard_alone}, std::nullopt, tid('9'),
       {u.unified}, {u.orchard_alone}},
      {"payment to a plain Sapling address", false, {u.other_sapling}, u.other_sapling, "", {}, {u.other_sapling}},
  };
  for (const auto& r : rows) {
    auto o = seeded(Network::Testnet, 60);
    auto& tip = scan_tip(o->data(), 60);
    auto t = info(kT, 50, 1000);
    if (r.from_orchard) {
      tip.orchard_notes = {orchard_note(kP, 300'000, "n1")};
      tip.orchard_notes[0].spent_in = kT;
      t.orchard_actions = 2;
      t.orchard_value_balance = 10'000;
    } else {
      tip.notes = {sapling_note(kP, 300'000, "n1")};
      tip.notes[0].spent_in = kT;
      t.sapling_spends = 1;
      t.sapling_value_balance = 10'000;
    }
    // Splits 290,000 over the recovered payees, 145,000 each for two; the 300,000 note is spent
    // with no change, so every row nets -300,000 with the 10,000 value balance as fee.
    for (const auto& a : r.sent_to) t.sent_to.emplace_back(a, 290'000 / r.sent_to.size());
    o->data().sapling->txs[kT] = t;
    if (r.pending) {
      auto p = pending(kT, {}, {"n1"});
      p.to = *r.pending;
      o->data().pending = {p};
    }
    if (!r.withdrawal_txid.empty()) {
      records::SendRecord send;
      send.request_id = "w-1";
      send.txid = r.withdrawal_txid;
      for (const auto& to : r.withdrawal_to) send.payments.push_back({.to = to, .amount = 1});
      o->data().exchange.sends[send.request_id] = send;
    }
    const auto rows_out = (*o)->history(10);
    ASSERT_EQ(rows_out.size(), 1u) << r.name;
    EXPECT_EQ(rows_out[0].addresses, r.want) << r.name;
    EXPECT_EQ(rows_out[0].amount, -300'000) << r.name;
    EXPECT_EQ(rows_out[0].fee, std::optional<uint64_t>(10'000)) << r.name;
  }
}

// A pending record becomes an unmined row timed by created with zero confirmations: paying a
// foreign or empty payee costs 100,000,000 + 10,000, paying one of the wallet's own addresses
// costs only the 10,000 fee and lists no counterpart.
TEST(History, PendingRowsSeparateOwnAddressesFromCounterparts) {
  auto o = seeded(Network::Testnet, 60);
  auto sapling_change = (*o)->keys().sapling_internal_address();
  ASSERT_TRUE(sapling_change);
  struct Row {
    std::string to;
    std::vector<std::string> nullifiers;
    uint64_t shielded_change, orchard_change;
    int64_t amount;
    std::vector<std::string> addresses;
    bool shielded, orchard;
  };
  // The empty payee row is marked shielded only by its shielded_change of 500, which leaves its
  // loss at the full 100,010,000; the transparent change row is not shielded.
  const Row rows[] = {
      {"tmForeign", {}, 0, 0, -100'010'000, {"tmForeign"}, false, false},
      {orchard_change_address(*o->w), {}, 0, 90'000, -10'000, {}, true, true},  // shield to own Orchard
      {address::encode_sapling(Network::Testnet, *sapling_change), {"n"}, 0, 0, -10'000, {}, true, false},
      {(*o)->transparent_addresses().at(1), {}, 0, 0, -10'000, {}, false, false},
      {"", {}, 500, 0, -100'010'000, {}, true, false},
  };
  for (const auto& r : rows) {
    auto p = pending(kT, {}, r.nullifiers);
    p.to = r.to;
    p.amount = 100'000'000;
    p.fee = 10'000;
    p.created = 1'700'000'000;
    p.shielded_change = r.shielded_change;
    p.orchard_change = r.orchard_change;
    o->data().pending = {p};
    const auto rows_out = (*o)->history(10);
    ASSERT_EQ(rows_out.size(), 1u) << r.to;
    const auto& got = rows_out[0];
    EXPECT_EQ(got, (wallet::HistoryEntry{.txid = kT,
                                         .height = std::nullopt,
                                         .time = 1'700'000'000,
                                         .confirmations = 0,
                                         .amount = r.amount,
                                         .fee = 10'000,
                                         .addresses = r.addresses,
                                         .memos = {},
                                         .coinbase = false,
                                         .shielded = r.shielded,
                                         .orchard = r.orchard}))
        << r.to;
  }
}

// Memos come only from the wallet's non-change notes of kT: the change memo, the empty memo, the
// other transaction's memo and the undecodable zz are dropped, and the bell is stripped from
// second; the amount still counts the change note, 1 + 2 + 3 + 5 + 6 = 17.
TEST(History, MemosOfNotesReceivedFromOthersInStoredOrder) {
  auto o = seeded(Network::Testnet, 60);
  auto& tip = scan_tip(o->data(), 60);
  tip.notes = {sapling_note(kT, 1, "a"), sapling_note(kT, 2, "b"), sapling_note(kT, 3, "c"),
               sapling_note(tid('2'), 4, "d")};
  tip.notes[0].memo = memo_hex("first");
  tip.notes[1].memo = memo_hex("change memo");
  tip.notes[1].internal = true;
  tip.notes[2].memo = util::to_hex(chainspec::MemoField::empty().bytes());
  tip.notes[3].memo = memo_hex("other transaction");
  tip.orchard_notes = {orchard_note(kT, 5, "e"), orchard_note(kT, 6, "f")};
  tip.orchard_notes[0].memo = memo_hex("second\x07");
  tip.orchard_notes[1].memo = "zz";  // undecodable: left out
  o->data().sapling->txs[kT] = info(kT, 55, 10);
  const auto rows = (*o)->history(10);
  const auto* got = row_of(rows, kT);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->memos, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(got->amount, 1 + 2 + 3 + 5 + 6);
}

// Pending rows lead, newer created first (b at 9, a at 7), then the unmined row, then mined rows
// by height descending; at height 50 time 450 leads, the three at 400 follow in ascending txid,
// and the row with no time comes last.
TEST(History, NewestFirstWithPendingOnTopAndTiesByTimeThenTxid) {
  auto o = seeded(Network::Testnet, 60);
  auto& txs = o->data().transparent.txs;
  auto add = [&](const std::string& txid, std::optional<uint32_t> height, std::optional<int64_t> time) {
    records::TxInfo t;
    t.txid = txid;
    t.height = height;
    t.time = time;
    t.outputs = {{1, (*o)->transparent_addresses().at(0)}};
    txs[txid] = t;
  };
  add(tid('1'), 40, 500);
  add(tid('2'), 50, 400);
  add(tid('4'), 50, 400);
  add(tid('3'), 50, 400);
  add(tid('5'), 50, 450);
  add(tid('6'), 50, std::nullopt);
  add(tid('0'), std::nullopt, 5);  // seen, not mined
  auto p1 = pending(tid('a'));
  p1.created = 7;
  auto p2 = pending(tid('b'));
  p2.created = 9;
  o->data().pending = {p1, p2};
  std::vector<std::string> got;
  for (const auto& r : (*o)->history(100)) got.push_back(r.txid);
  EXPECT_EQ(got, (std::vector<std::string>{tid('b'), tid('a'), tid('0'), tid('5'), tid('2'), tid('3'), tid('4'),
                                           tid('6'), tid('1')}));
  // The limit cuts the same ordering, so history(2) keeps just the two pending rows and a limit of
  // 0 gives none.
  auto two = (*o)->history(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].txid, tid('a'));
  EXPECT_TRUE((*o)->history(0).empty());
}

// Confirmations are tip - 100 + 1 against the larger tip: 130 gives 31, 140 over 110 gives 41, a
// node tip of 100 alone gives 1; no tip, or a tip of 99 below the transaction, gives 0.
TEST(History, ConfirmationsCountFromTheHigherOfScanTipAndNodeTip) {
  struct Row {
    uint32_t scan_tip;  // 0: no tip
    uint32_t node_tip;
    uint32_t confirmations;
  };
  const Row rows[] = {{0, 0, 0}, {0, 100, 1}, {130, 0, 31}, {130, 120, 31}, {110, 140, 41}, {0, 99, 0}};
  for (const auto& r : rows) {
    auto o = seeded(Network::Testnet, 0);
    if (r.scan_tip) scan_tip(o->data(), r.scan_tip);
    if (r.node_tip) (*o)->set_chain_info(rpc::ChainInfo{.blocks = r.node_tip});
    auto t = info(kT, 100, 1);
    t.outputs = {{1, (*o)->transparent_addresses().at(0)}};
    o->data().transparent.txs[kT] = t;
    const auto rows_out = (*o)->history(1);
    ASSERT_EQ(rows_out.size(), 1u);
    EXPECT_EQ(rows_out[0].confirmations, r.confirmations) << r.scan_tip << " " << r.node_tip;
  }
}

// UINT64_MAX plus a UINT64_MAX fee lies far beyond int64_t; the loss must stop at INT64_MIN
// instead of wrapping to a positive or small value.
TEST(History, AmountsBeyondTheSignedRangeAreClampedNotWrapped) {
  auto o = seeded(Network::Testnet, 60);
  auto p = pending(kT);
  p.to = "tmForeign";
  p.amount = UINT64_MAX;
  p.fee = UINT64_MAX;
  o->data().pending = {p};
  const auto rows = (*o)->history(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].amount, INT64_MIN);
}

// Hex of either case is read, a short field as if zero-padded; tab, CR, LF and U+0085 become
// spaces, other controls such as 0x01, ESC and U+009B are dropped; empty, future and arbitrary
// fields, bad UTF-8, odd or non-hex text and 1026 digits (513 bytes, past one 512-byte field) give
// no text.
TEST(MemoText, DisplayTextsOfStoredMemoFields) {
  auto field_hex = [](std::vector<uint8_t> bytes) { return util::to_hex(bytes); };
  std::vector<uint8_t> future(512, 0);
  future[0] = 0xF5;
  std::vector<uint8_t> arbitrary(512, 0xAB);
  arbitrary[0] = 0xFF;
  std::vector<uint8_t> bad_utf8 = {'a', 0xC3};
  struct Row {
    const char* name;
    std::string hex;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"text", memo_hex("thanks for the coffee"), "thanks for the coffee"},
      {"short field, zero-padded", "6869", "hi"},
      {"control characters", memo_hex("a\tb\r\nc\x01\x1b[31md\xc2\x85" "e\xc2\x9b" "f"), "a b  c[31md ef"},
      {"upper-case hex", "48454C4C4F", "HELLO"},
      {"empty memo", util::to_hex(chainspec::MemoField::empty().bytes()), std::nullopt},
      {"future memo", field_hex(future), std::nullopt},
      {"arbitrary memo", field_hex(arbitrary), std::nullopt},
      {"invalid UTF-8", field_hex(bad_utf8), std::nullopt},
      {"odd hex", "abc", std::nullopt},
      {"not hex", "zz", std::nullopt},
      {"longer than a field", std::string(1026, '4'), std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(wallet::memo_text(r.hex), r.want) << r.name;
}

}  // namespace
