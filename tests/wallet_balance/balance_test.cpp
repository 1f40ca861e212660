// The balance by pool and kind, and the maturity of mined coins.
#include <gtest/gtest.h>

#include "exchange/verdict.hpp"
#include "records/json.hpp"
#include "wallet/balance.hpp"
#include "wallet_balance/fixture.hpp"

namespace {

using namespace baltest;

// The coinbase at 1000 matures at 1100. At stored height 1098 the next block is 1099, so it is
// immature with 99 confirmations. At 1099 the next block is 1100 and it matures. Without the
// switch it goes to coinbase_to_shield; with the switch it joins transparent, giving 507. A stored
// height below the mining height leaves it immature.
TEST(Balance, MinedOutputsByMaturityAndTheUnshieldedCoinbaseSwitch) {
  struct Row {
    uint32_t stored_height;
    bool allow;
    uint64_t transparent, immature, to_shield;
    std::optional<std::pair<uint64_t, uint32_t>> immature_coinbase;
  };
  // A mined output of 500 at 1000 and a plain output of 7.
  const Row rows[] = {
      {1098, false, 7, 500, 0, std::pair<uint64_t, uint32_t>{500, 1100}},  // 99 confirmations
      {1098, true, 7, 500, 0, std::pair<uint64_t, uint32_t>{500, 1100}},
      {1099, false, 7, 0, 500, std::nullopt},  // 100
      {1099, true, 507, 0, 0, std::nullopt},
      {900, false, 7, 500, 0, std::pair<uint64_t, uint32_t>{500, 1100}},  // mined above the stored height
  };
  for (const auto& r : rows) {
    auto o = seeded(Network::Testnet, r.stored_height);
    ASSERT_TRUE((*o)->set_allow_unshielded_coinbase(r.allow));
    o->data().transparent.utxos = {utxo(tid('a'), 0, 500, 1000, true), utxo(tid('b'), 0, 7, 1000, false)};
    const auto b = (*o)->balance();
    const auto row = std::to_string(r.stored_height) + " allow " + std::to_string(r.allow);
    EXPECT_EQ(b.transparent, r.transparent) << row;
    EXPECT_EQ(b.immature, r.immature) << row;
    EXPECT_EQ(b.coinbase_to_shield, r.to_shield) << row;
    // The total is 507 in every row, because immature coins and coins to shield still count toward
    // it.
    EXPECT_EQ(b.total, 507u) << row;
    EXPECT_EQ(b.height, r.stored_height) << row;
    EXPECT_EQ((*o)->immature_coinbase(), r.immature_coinbase) << row;
  }
}

// At stored height 1050, a (1040 + 100 = 1140) and b (1102) are immature, c (1000) is mature, and
// d is not a coinbase. That gives 5 + 6 = 11, and 1102 is the earliest height at which one of them
// matures.
TEST(Balance, ImmatureCoinbaseSumsAllAndNamesTheFirstToMature) {
  auto o = seeded(Network::Regtest, 1050);
  o->data().transparent.utxos = {utxo(tid('a'), 0, 5, 1040, true), utxo(tid('b'), 0, 6, 1002, true),
                              utxo(tid('c'), 0, 7, 900, true), utxo(tid('d'), 0, 8, 1049, false)};
  // Pending spends are not consulted here.
  o->data().pending = {pending(tid('9'), {tid('a') + ":0"})};
  EXPECT_EQ((*o)->immature_coinbase(), (std::pair<uint64_t, uint32_t>{11, 1102}));
  // a is spent by the pending payment, so only b's 6 remains immature.
  EXPECT_EQ((*o)->balance().immature, 6u);  // the balance does consult them
}

TEST(Balance, PendingSpendsCountNowhereAndTheirChangeCountsPending) {
  // a:1 and the coinbase c:0 are spent by p, so only a:0's 1000 counts as transparent and nothing
  // counts to shield. Notes s2 and o4 are spent too. Pending change is p's 3 plus q's 100 = 103,
  // Sapling pending is 5 and Orchard pending is 11.
  auto o = seeded(Network::Testnet, 20000);
  o->data().transparent.utxos = {utxo(tid('a'), 0, 1000, 100, false), utxo(tid('a'), 1, 2000, 100, false),
                              utxo(tid('c'), 0, 4000, 100, true)};
  auto& tip = scan_tip(o->data(), 20000);
  tip.notes = {sapling_note(tid('1'), 10'000, "s1"), sapling_note(tid('2'), 20'000, "s2")};
  tip.orchard_notes = {orchard_note(tid('3'), 100'000, "o3"), orchard_note(tid('4'), 200'000, "o4")};
  auto p = pending(tid('9'), {tid('a') + ":1", tid('c') + ":0"}, {"s2", "o4"});
  p.change = 3;
  p.shielded_change = 5;
  p.orchard_change = 11;
  auto q = pending(tid('8'));
  q.change = 100;
  o->data().pending = {p, q};

  const auto b = (*o)->balance();
  EXPECT_EQ(b, (wallet::BalanceSummary{.transparent = 1000,
                                       .immature = 0,
                                       .coinbase_to_shield = 0,
                                       .pending_change = 103,
                                       .sapling = 10'000,
                                       .sapling_pending = 5,
                                       .orchard = 100'000,
                                       .orchard_pending = 11,
                                       .sapling_frozen = 0,
                                       .total = 1000 + 103 + 10'000 + 5 + 100'000 + 11,
                                       .height = 20000}));
}

// A payment stays recorded until it is final. Once mined, its change is an
// unspent output (transparent height) or a scanned note (scan tip) and
// counts there, never also as pending change.
TEST(Balance, ChangeOfAMinedPaymentCountsOnlyWhereTheChainViewHoldsIt) {
  // With transparent height 500 and scan tip 490, transparent change leaves pending change once a
  // transparent record with a height exists. Shielded change leaves pending once a scanned record
  // exists. A record at 495 hides only the transparent part.
  struct Row {
    const char* name;
    std::optional<uint32_t> transparent_record;  // height of its transparent record
    std::optional<uint32_t> scanned_record;      // height of its scanned record
    uint64_t pending_change, shielded_pending;
  };
  // Transparent height 500, scan tip 490.
  const Row rows[] = {
      {"not mined", std::nullopt, std::nullopt, 3, 5 + 11},
      {"mined, both views hold it", 480, 480, 0, 0},
      {"in the transparent view only", 495, std::nullopt, 0, 5 + 11},
      {"in the scanned view only", std::nullopt, 480, 3, 0},
      {"transparent record without height (mempool)", 0, std::nullopt, 3, 5 + 11},
  };
  for (const auto& r : rows) {
    auto o = seeded(Network::Testnet, 500);
    scan_tip(o->data(), 490);
    auto p = pending(tid('9'));
    p.change = 3;
    p.shielded_change = 5;
    p.orchard_change = 11;
    o->data().pending = {p};
    if (r.transparent_record) {
      records::TxInfo t;
      t.txid = p.txid;
      // A row value of 0 writes the record without a height, so its change stays pending.
      if (*r.transparent_record > 0) t.height = *r.transparent_record;
      o->data().transparent.txs[p.txid] = t;
    }
    if (r.scanned_record) {
      records::TxInfo t;
      t.txid = p.txid;
      t.height = *r.scanned_record;
      o->data().sapling->txs[p.txid] = t;
    }
    const auto b = (*o)->balance();
    EXPECT_EQ(b.pending_change, r.pending_change) << r.name;
    EXPECT_EQ(b.sapling_pending + b.orchard_pending, r.shielded_pending) << r.name;
  }
}

// Change that another pending payment spends counts once: as the change of
// the payment that spends it. A reorganisation that un-mines a payment and
// the next one, which spent its change, leaves both pending this way.
TEST(Balance, ChangeSpentByAnotherPendingPaymentCountsOnlyAsThatPaymentsChange) {
  // In each row, change spent by another pending payment drops out and only the spender's change
  // counts. For example, a's 75000 is spent by b, leaving b's 5000. In the chain a to b to c, only
  // c's 5000 remains.
  const std::string a = tid('a'), b = tid('b'), c = tid('c'), mined = tid('1');
  struct Change {
    uint64_t transparent = 0, sapling = 0, orchard = 0;
  };
  auto pay = [](std::string txid, Change ch, std::vector<std::string> inputs = {},
                std::vector<std::string> note_txids = {}) {
    auto p = pending(std::move(txid), std::move(inputs));
    p.change = ch.transparent;
    p.shielded_change = ch.sapling;
    p.orchard_change = ch.orchard;
    p.spent_note_txids = std::move(note_txids);
    return p;
  };
  // A record written before the spent notes' transactions were kept: it
  // spends a's change note, but only its nullifier says so.
  const auto old_record = records::parse_text<records::PendingTx>(
      R"({"txid":")" + b +
      R"(","inputs":[],"to":"x","amount":1,"fee":2,"change":0,"expiry_height":3,"created":4,"nullifiers":["na"],)"
      R"("shielded_change":5000,"orchard_change":0,"raw_hex":""})");
  ASSERT_TRUE(old_record) << old_record.error();

  struct Row {
    const char* name;
    std::vector<records::PendingTx> pending;
    uint64_t pending_change, sapling_pending, orchard_pending;
  };
  // When b spends an already mined transaction instead of a, the two are independent and their
  // change adds up: 75000 + 5000 = 80000. The old record names only a nullifier, so it is not
  // linked to a and also sums to 80000.
  const Row rows[] = {
      {"Sapling change spent", {pay(a, {.sapling = 75'000}), pay(b, {.sapling = 5'000}, {}, {a})}, 0, 5'000, 0},
      {"Orchard change spent", {pay(a, {.orchard = 75'000}), pay(b, {.orchard = 5'000}, {}, {a})}, 0, 0, 5'000},
      {"Sapling change spent into Orchard",
       {pay(a, {.sapling = 75'000}), pay(b, {.orchard = 5'000}, {}, {a})}, 0, 0, 5'000},
      {"transparent change spent",
       {pay(a, {.transparent = 75'000}), pay(b, {.transparent = 5'000}, {a + ":1"})}, 5'000, 0, 0},
      {"transparent change shielded",
       {pay(a, {.transparent = 75'000}), pay(b, {.sapling = 70'000}, {a + ":1"})}, 0, 70'000, 0},
      {"a chain of three, listed out of order",
       {pay(c, {.sapling = 5'000}, {}, {b}), pay(a, {.sapling = 75'000}), pay(b, {.sapling = 40'000}, {}, {a})},
       0, 5'000, 0},
      {"two independent payments",
       {pay(a, {.sapling = 75'000}), pay(b, {.sapling = 5'000}, {mined + ":0"}, {mined})}, 0, 80'000, 0},
      {"two independent transparent payments",
       {pay(a, {.transparent = 75'000}), pay(b, {.transparent = 5'000}, {mined + ":0"})}, 80'000, 0, 0},
      {"a record without the spent notes' transactions", {pay(a, {.sapling = 75'000}), *old_record}, 0, 80'000, 0},
  };
  for (const auto& r : rows) {
    auto o = seeded(Network::Regtest, 100);
    scan_tip(o->data(), 100);
    o->data().pending = r.pending;
    const auto bal = (*o)->balance();
    EXPECT_EQ(bal.pending_change, r.pending_change) << r.name;
    EXPECT_EQ(bal.sapling_pending, r.sapling_pending) << r.name;
    EXPECT_EQ(bal.orchard_pending, r.orchard_pending) << r.name;
    EXPECT_EQ(bal.total, r.pending_change + r.sapling_pending + r.orchard_pending) << r.name;
    // In every row the exchange view's pending change equals the wallet's Sapling plus Orchard
    // pending, so transparent pending change does not appear there.
    EXPECT_EQ(exchange::balance(*o->w, 1).pending_change, r.sapling_pending + r.orchard_pending) << r.name;
  }
}

TEST(Balance, SaplingFrozenOnceSaplingClosesAndOrchardCountsBeforeNu1) {
  struct Row {
    Network net;
    uint32_t stored_height;
    bool orchard_only;
    uint64_t sapling, frozen;
  };
  // On Testnet, stored height 52062 means the next block, 52063, is NU2, so the 300 of Sapling
  // notes moves to sapling_frozen. Regtest freezes it only with the Orchard-only switch.
  const Row rows[] = {
      {Network::Testnet, 100, false, 300, 0},     // before NU1: Orchard still counts in `orchard`
      {Network::Testnet, 52061, false, 300, 0},   // next 52062
      {Network::Testnet, 52062, false, 0, 300},   // next 52063: NU2
      {Network::Regtest, 52062, false, 300, 0},   // NU2 not scheduled
      {Network::Regtest, 5, true, 0, 300},
  };
  for (const auto& r : rows) {
    auto o = seeded(r.net, r.stored_height);
    if (r.orchard_only) {
      ASSERT_TRUE((*o)->set_orchard_only(true));
    }
    // The notes are placed at the scan tip's height of 3. The Orchard 4000 counts in every row and
    // is part of each row's total.
    auto& tip = scan_tip(o->data(), 3);
    tip.notes = {sapling_note(tid('1'), 100, "s1", 3), sapling_note(tid('2'), 200, "s2", 3)};
    tip.orchard_notes = {orchard_note(tid('3'), 4000, "o3", 3)};
    const auto b = (*o)->balance();
    const auto row = std::string(chainspec::network_name(r.net)) + " " + std::to_string(r.stored_height);
    EXPECT_EQ(b.sapling, r.sapling) << row;
    EXPECT_EQ(b.sapling_frozen, r.frozen) << row;
    EXPECT_EQ(b.orchard, 4000u) << row;
    EXPECT_EQ(b.total, r.sapling + 4000) << row;
  }
}

// UINT64_MAX - 1 plus 5 would wrap around. The sum instead stops at UINT64_MAX, and the total
// stays there too after adding the pending change of 7.
TEST(Balance, DamagedAmountsStopAtTheLargestValueInsteadOfWrapping) {
  auto o = seeded(Network::Testnet, 10);
  o->data().transparent.utxos = {utxo(tid('a'), 0, UINT64_MAX - 1, 1, false), utxo(tid('b'), 0, 5, 1, false)};
  auto p = pending(tid('9'));
  p.change = 7;
  o->data().pending = {p};
  const auto b = (*o)->balance();
  EXPECT_EQ(b.transparent, UINT64_MAX);
  EXPECT_EQ(b.total, UINT64_MAX);
}

}  // namespace
