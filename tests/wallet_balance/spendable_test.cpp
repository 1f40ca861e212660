// Which outputs and notes a payment may spend, the pool gates at the next
// block, and the order in which planners consider candidates.
#include <gtest/gtest.h>

#include "rpc/client.hpp"
#include "tx/inputs.hpp"
#include "wallet/spendable.hpp"
#include "wallet_balance/fixture.hpp"

namespace {

using namespace baltest;

// Turns each candidate into its outpoint text, txid:index as the expectations spell it, so order
// and membership compare as strings.
std::vector<std::string> outpoints(const std::vector<tx::SpendableUtxo>& us) {
  std::vector<std::string> out;
  for (const auto& u : us) out.push_back(tx::outpoint_text(u));
  return out;
}

// Mined outputs count confirmations from the stored height, 1099 - 1000 + 1 = 100, and also need
// the allow switch; a stored height of 999, below the output's own, leaves it out, while the
// ordinary output at 1000 is spendable in every row.
TEST(SpendableUtxos, MinedOutputsNeedTheSwitchAndHundredConfirmationsAtTheStoredHeight) {
  // A mined output at 1000: 99 confirmations at stored height 1098, 100 at 1099.
  struct Row {
    uint32_t stored_height;
    bool allow;
    bool mined_spendable;
  };
  const Row rows[] = {
      {1098, true, false}, {1099, true, true}, {1099, false, false}, {5000, false, false}, {999, true, false},
  };
  for (const auto& r : rows) {
    auto o = seeded(Network::Testnet, r.stored_height);
    ASSERT_TRUE((*o)->set_allow_unshielded_coinbase(r.allow));
    o->data().transparent.utxos = {utxo(tid('a'), 0, 500, 1000, true), utxo(tid('b'), 1, 700, 1000, false)};
    // A node tip far ahead must not make the mined output mature for sends.
    (*o)->set_chain_info(rpc::ChainInfo{.blocks = 2000});
    const auto got = (*o)->spendable_utxos();
    std::vector<std::string> want;
    if (r.mined_spendable) want.push_back(tid('a') + ":0");
    want.push_back(tid('b') + ":1");
    EXPECT_EQ(outpoints(got), want) << r.stored_height << " allow " << r.allow;
  }
}

// Spendable outputs keep the stored order c, a, b rather than being sorted, and carry the stored
// txid, address, value, index and height.
TEST(SpendableUtxos, CopiesTheStoredFieldsInStoredOrderAndSkipsPendingInputs) {
  auto o = seeded(Network::Regtest, 50);
  o->data().transparent.utxos = {utxo(tid('c'), 3, 30, 7, false, "tmA"), utxo(tid('a'), 1, 10, 8, false, "tmB"),
                              utxo(tid('b'), 2, 20, 9, false, "tmC")};
  auto all = (*o)->spendable_utxos();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (tx::SpendableUtxo{.txid = tid('c'), .address = "tmA", .value = 30, .output_index = 3,
                                       .height = 7}));
  EXPECT_EQ(outpoints(all), (std::vector<std::string>{tid('c') + ":3", tid('a') + ":1", tid('b') + ":2"}));

  // Any pending record names it: skipped by sends and by shielding alike.
  o->data().pending = {pending(tid('9'), {tid('a') + ":1"}), pending(tid('8'), {tid('c') + ":3"})};
  EXPECT_EQ(outpoints((*o)->spendable_utxos()), (std::vector<std::string>{tid('b') + ":2"}));
  // Shielding builds its locked set from the pending records' inputs; the loop keeps calling
  // next_shieldable_utxo, each call resuming from cursor, until it returns nothing.
  const auto set = wallet::locked_outpoints(o->data());
  size_t cursor = 0;
  std::vector<tx::SpendableUtxo> shieldable;
  while (auto u = wallet::next_shieldable_utxo(o->data().transparent.utxos, cursor, set, 51)) shieldable.push_back(*u);
  EXPECT_EQ(outpoints(shieldable), (std::vector<std::string>{tid('b') + ":2"}));

  // Back once the record is gone.
  o->data().pending.clear();
  EXPECT_EQ((*o)->spendable_utxos().size(), 3u);
}

// Shielding needs no allow switch: a mined output qualifies once the next height is 100 past its
// own, 1000 at 1100 and 1001 at 1101, the same point as stored height plus one in the spendable
// rule; the address filter matches whole text, so tmA does not take tmAx.
TEST(ShieldableUtxo, TakesMatureMinedOutputsWithoutTheSwitchAndFiltersByAddress) {
  const std::vector<records::StoredUtxo> utxos = {
      utxo(tid('a'), 0, 1, 1000, true, "tmA"),   // mature from next height 1100
      utxo(tid('b'), 0, 2, 1001, true, "tmA"),   // one block later
      utxo(tid('c'), 0, 3, 1050, false, "tmB"),  // not mined: always
      utxo(tid('d'), 0, 4, 900, true, "tmAx"),   // mature; address only shares a prefix
  };
  struct Row {
    uint64_t next;
    std::optional<std::string_view> address;
    std::vector<uint64_t> values;
  };
  const Row rows[] = {
      {1099, std::nullopt, {3, 4}},
      {1100, std::nullopt, {1, 3, 4}},
      {1101, std::nullopt, {1, 2, 3, 4}},
      {1101, "tmA", {1, 2}},
      {1101, "tmB", {3}},
      {1101, "tmZ", {}},
  };
  for (const auto& r : rows) {
    size_t cursor = 0;
    std::vector<uint64_t> got;
    while (auto u = wallet::next_shieldable_utxo(utxos, cursor, {}, r.next, r.address)) got.push_back(u->value);
    EXPECT_EQ(got, r.values) << r.next << " " << r.address.value_or("-");
    // The scan runs to the end of the list in every row, whether or not anything matched.
    EXPECT_EQ(cursor, utxos.size());
  }
}

TEST(SpendableNotes, UnspentNotesOfTheTipNotNamedByAPendingTransaction) {
  auto o = seeded(Network::Testnet, 100);
  // Never scanned: no notes, even when notes sit in an older scan point.
  EXPECT_TRUE((*o)->spendable_sapling_notes().empty());
  o->data().sapling = records::SaplingState{};
  records::ScanPoint old;
  old.height = 5;
  old.notes = {sapling_note(tid('1'), 9, "n9", 5)};
  o->data().sapling->history.push_back(old);
  EXPECT_TRUE((*o)->spendable_sapling_notes().empty());
  EXPECT_TRUE((*o)->spendable_orchard_notes().empty());

  // Only the tip's notes count: s3 has spent_in set, s4 and o6 are named by pending nullifiers,
  // and s2, at height 21 above the tip at 20, is left out too, leaving s1 and o5.
  auto& tip = scan_tip(o->data(), 20);
  tip.notes = {sapling_note(tid('1'), 1, "s1", 20), sapling_note(tid('2'), 2, "s2", 21),
               sapling_note(tid('3'), 3, "s3", 4), sapling_note(tid('4'), 4, "s4", 4)};
  tip.notes[2].spent_in = tid('7');  // spent with no pending record
  tip.orchard_notes = {orchard_note(tid('5'), 5, "o5", 19), orchard_note(tid('6'), 6, "o6", 19)};
  o->data().pending = {pending(tid('8'), {}, {"s4"}), pending(tid('9'), {}, {"o6"})};

  auto sapling = (*o)->spendable_sapling_notes();
  ASSERT_EQ(sapling.size(), 1u);
  EXPECT_EQ(sapling[0], tip.notes[0]);  // copied whole
  auto orchard = (*o)->spendable_orchard_notes();
  ASSERT_EQ(orchard.size(), 1u);
  EXPECT_EQ(orchard[0], tip.orchard_notes[0]);
}

// Sapling stays open until NU2 at the next block and Orchard opens at NU1: a Regtest NU1 at 300
// opens at tip 299 but not 298, NU2 at 600 closes Sapling at tip 599; the Orchard-only switch
// closes Sapling, the shielded-only switch opens nothing.
TEST(PoolGates, FollowTheUpgradesAtTheWalletsNextBlock) {
  struct Row {
    Network net;
    uint32_t nu1, nu2;  // Regtest heights
    uint32_t tip;
    bool orchard_only;
    bool shielded_only;
    bool sapling, orchard;
  };
  const Row rows[] = {
      {Network::Testnet, 0, 0, 16527, false, false, true, false},  // next 16528: before NU1
      {Network::Testnet, 0, 0, 16528, false, false, true, true},   // next 16529: NU1
      {Network::Testnet, 0, 0, 52061, false, false, true, true},
      {Network::Testnet, 0, 0, 52062, false, false, false, true},  // next 52063: NU2
      {Network::Mainnet, 0, 0, 0, false, false, false, true},
      {Network::Regtest, 0, 0, 500, false, false, true, false},    // nothing scheduled
      {Network::Regtest, 0, 0, 500, false, true, true, false},     // the switch does not open Orchard spends
      {Network::Regtest, 0, 0, 500, true, false, false, false},    // Orchard-only switch closes Sapling
      {Network::Regtest, 300, 0, 299, false, false, true, true},
      {Network::Regtest, 300, 0, 298, false, false, true, false},
      {Network::Regtest, 300, 600, 599, false, false, false, true},
  };
  for (const auto& r : rows) {
    // g is declared inside the loop, so it lasts through this row's checks only.
    RegtestHeights g(r.nu1, r.nu2);
    auto o = seeded(r.net, 0);
    // The gates judge by the node tip when there is one.
    (*o)->set_chain_info(rpc::ChainInfo{.blocks = r.tip});
    if (r.orchard_only) {
      ASSERT_TRUE((*o)->set_orchard_only(true));
    }
    (*o)->set_shielded_only(r.shielded_only);
    // A scan tip of 10 would keep Regtest NU1 at 300 shut, so the rows expecting Orchard open show
    // that the node tip decides.
    auto& tip = scan_tip(o->data(), 10);
    tip.notes = {sapling_note(tid('1'), 1, "s1")};
    tip.orchard_notes = {orchard_note(tid('2'), 2, "o2")};
    const auto row = std::string(chainspec::network_name(r.net)) + " tip " + std::to_string(r.tip);
    EXPECT_EQ((*o)->sapling_notes_if_allowed().size(), r.sapling ? 1u : 0u) << row;
    EXPECT_EQ((*o)->orchard_notes_if_active().size(), r.orchard ? 1u : 0u) << row;
  }
}

// Candidates go by value descending, then by outpoint text byte by byte, so :10 precedes :9 since
// 1 sorts before 9; sort_utxo_candidates must agree with a stable sort by utxo_order, which is
// false for an element against itself.
TEST(CandidateOrder, LargerValueFirstThenOutpointTextByteByByte) {
  std::vector<tx::SpendableUtxo> us = {
      {.txid = tid('a', '2'), .value = 5, .output_index = 0},
      {.txid = tid('a', '1'), .value = 5, .output_index = 9},
      {.txid = tid('a', '1'), .value = 5, .output_index = 10},
      {.txid = tid('0'), .value = 1, .output_index = 0},
      {.txid = tid('f'), .value = 8, .output_index = 0},
  };
  const std::vector<std::string> want = {tid('f') + ":0", tid('a', '1') + ":10", tid('a', '1') + ":9",
                                         tid('a', '2') + ":0", tid('0') + ":0"};
  auto sorted = tx::clone_utxo_list(us);
  tx::sort_utxo_candidates(sorted);
  EXPECT_EQ(outpoints(sorted), want);
  auto by_comparator = tx::clone_utxo_list(us);
  std::stable_sort(by_comparator.begin(), by_comparator.end(), tx::utxo_order);
  EXPECT_EQ(by_comparator, sorted);
  EXPECT_FALSE(tx::utxo_order(us[0], us[0]));

  // The sets of spendable copies and of their stored records agree.
  std::vector<records::StoredUtxo> stored;
  // Stored records rebuilt from the same outpoints must give the same outpoint set as the
  // spendable copies.
  for (const auto& u : us) stored.push_back(utxo(u.txid, u.output_index, u.value, 0, false));
  EXPECT_EQ(tx::input_outpoint_set(us), tx::utxo_outpoint_set(stored));
  EXPECT_TRUE(tx::utxo_outpoint_set(stored).contains(tid('a', '1') + ":10"));
}

// Notes go by value descending, then by nullifier text where a prefix sorts first; equal keys keep
// stored order, so the two ab notes stay 1 before 4, and Orchard 0e precedes 0f at value 1.
TEST(CandidateOrder, NotesByValueThenNullifierTextStable) {
  std::vector<records::NoteRec> s = {sapling_note(tid('1'), 5, "ab"), sapling_note(tid('2'), 5, "aa"),
                                     sapling_note(tid('3'), 9, "ff"), sapling_note(tid('4'), 5, "ab"),
                                     sapling_note(tid('5'), 5, "a")};
  wallet::sort_sapling_candidates(s);
  std::vector<std::string> got;
  for (const auto& n : s) got.push_back(n.txid);
  // "a" < "aa" < "ab"; the two equal keys keep their stored order.
  EXPECT_EQ(got, (std::vector<std::string>{tid('3'), tid('5'), tid('2'), tid('1'), tid('4')}));

  std::vector<records::OrchardNoteRec> o = {orchard_note(tid('1'), 1, "0f"), orchard_note(tid('2'), 1, "0e"),
                                            orchard_note(tid('3'), 2, "ff")};
  wallet::sort_orchard_candidates(o);
  EXPECT_EQ(o[0].txid, tid('3'));
  EXPECT_EQ(o[1].txid, tid('2'));
  EXPECT_EQ(o[2].txid, tid('1'));
}

}  // namespace
