// The payment planner: dust and amount checks, the candidates it takes and
// in which order, the fee with and without change, the pool of the change,
// its refusals and the fee cap.
#include <gtest/gtest.h>

#include <numeric>

#include "payments/fixture.hpp"

namespace {

using namespace paytest;
using NoteList = std::vector<records::NoteRec>;
using OrchardList = std::vector<records::OrchardNoteRec>;
using UtxoList = std::vector<tx::SpendableUtxo>;

// Calls plan_payment directly, without the freshness and watch-only checks of the wallet
// operations.
util::Result<tx::Plan> plan(const wallet::Wallet& w, const UtxoList& utxos, const NoteList& sapling,
                            const OrchardList& orchard, std::vector<Recipient> recipients) {
  return w.plan_payment(utxos, sapling, orchard, std::move(recipients));
}

// Testnet after NU1, before NU2: a Sapling note's change goes to Orchard, so
// a change output costs two more actions (V 10,000, Z 20,000).
constexpr uint32_t kAfterNu1 = 20'000;

// Amount checks run first: a recipient below the 54-zat dust threshold, any single amount above
// all money, and any sum above all money.
TEST(PlanPayment, AmountsBelowDustOrAboveAllMoneyAreRefusedBeforeAnythingElse) {
  auto o = fresh(Network::Testnet, kAfterNu1);
  const auto p = payees_of(**o);
  const NoteList notes = {sapling_note(1'000'000, "aa")};
  struct Row {
    std::vector<uint64_t> amounts;
    std::string want;
  };
  // 2,100,000,000,000,000 alone is allowed, so it reaches funding and needs itself plus a 20,000
  // fee with Orchard change; twice that sum is refused as an amount.
  const Row rows[] = {
      {{53}, "AmountBelowDust: amount 53 zats is below the dust threshold of 54 zats"},
      {{1'000, 53}, "AmountBelowDust: amount 53 zats is below the dust threshold of 54 zats"},
      {{54}, "ok"},
      // Without a check these two would add up to 384 zats.
      {{18'446'744'073'709'551'000ULL, 1'000},
       "InvalidAmount: invalid amount: 18446744073709551000 zats is more than the 2100000000000000 zats that can "
       "exist"},
      {{1'000, 2'100'000'000'000'001ULL},
       "InvalidAmount: invalid amount: 2100000000000001 zats is more than the 2100000000000000 zats that can exist"},
      {{2'100'000'000'000'000ULL}, "InsufficientFunds: insufficient funds: need 2100000000020000 zats, spendable "
                                   "1000000 zats"},
      {{2'100'000'000'000'000ULL, 2'100'000'000'000'000ULL},
       "InvalidAmount: invalid amount: 4200000000000000 zats is more than the 2100000000000000 zats that can exist"},
  };
  for (const auto& r : rows) {
    std::vector<Recipient> rs;
    for (size_t i = 0; i < r.amounts.size(); ++i) rs.push_back(to(RecipientKind::Sapling, p.sapling, r.amounts[i]));
    EXPECT_EQ(outcome(plan(**o, {}, notes, {}, rs)), r.want) << r.amounts.front();
  }
  // Both entry points report an empty recipient list as an internal error.
  EXPECT_EQ(outcome(plan(**o, {}, notes, {}, {})), "Internal: internal error: a send needs a recipient");
  EXPECT_EQ(outcome((*o)->plan_send({}, notes, {}, std::nullopt, 1'000)),
            "Internal: internal error: a send needs a recipient");
}

// One 100,000 note pays a Sapling address after NU1. Without change the fee is 10,000; Orchard
// change adds two actions, bringing it to 20,000.
TEST(PlanPayment, ExactCoverHasNoChangeAndARemainderBelowTheChangeFeeNamesBothWaysOut) {
  auto o = fresh(Network::Testnet, kAfterNu1);
  const auto p = payees_of(**o);
  const NoteList notes = {sapling_note(100'000, "aa")};
  auto pay = [&](uint64_t amount) { return plan(**o, {}, notes, {}, {to(RecipientKind::Sapling, p.sapling, amount)}); };

  // 90,000 + 10,000 uses the note exactly, so no change output is made.
  auto exact = pay(90'000);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->fee, 10'000u);
  EXPECT_EQ(exact->change, 0u);
  EXPECT_EQ(exact->amount, 90'000u);
  EXPECT_EQ(exact->sapling_spends, (std::vector<tx::PlannedSpend>{{"aa", 100'000}}));
  ASSERT_TRUE(exact->recipient);
  EXPECT_EQ(exact->recipient->address, p.sapling);

  // 100,000 covers 85,000 + 10,000 but not 85,000 + 20,000.
  EXPECT_EQ(outcome(pay(85'000)),
            "Refused: refused: the remainder does not pay the fee of a change output and no other input can be "
            "added; pay 5000 zats more (no change) or at least 5001 zats less");
  // 85,000 leaves 5,000 after the 10,000 fee, too little for the 20,000 fee with change. Paying
  // 90,000 lands on the exact cover.
  auto more = pay(85'000 + 5'000);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->change, 0u);
  // 79,999 + 20,000 leaves 1 zat of change, which goes to Orchard.
  auto less = pay(85'000 - 5'001);
  ASSERT_TRUE(less) << less.error().message();
  EXPECT_EQ(less->fee, 20'000u);
  EXPECT_EQ(less->change, 1u);
  EXPECT_TRUE(less->change_orchard);

  // With nothing at all: the need counts the fee with change.
  EXPECT_EQ(outcome(plan(**o, {}, {}, {}, {to(RecipientKind::Sapling, p.sapling, 85'000)})),
            "InsufficientFunds: insufficient funds: need 105000 zats, spendable 0 zats");
}

// 151 candidates of 1,001 to 1,151 zats; only the 150 largest count toward spendable.
TEST(PlanPayment, OnlyThe150LargestCandidatesOfAListCount) {
  auto o = fresh(Network::Testnet, 100);
  const auto p = payees_of(**o);
  UtxoList utxos;
  // Values rise by 1 per candidate, so the smallest, 1,001, is the one left out.
  for (uint32_t i = 0; i < 151; ++i) utxos.push_back(candidate(tid_n(i), 0, 1'001 + i));
  // The 150 largest: 1,002 to 1,151.
  uint64_t top150 = 0;
  for (uint64_t v = 1'002; v <= 1'151; ++v) top150 += v;
  // 150 inputs, a Sapling payment and Sapling change: 152 actions.
  EXPECT_EQ(outcome(plan(**o, utxos, {}, {}, {to(RecipientKind::Sapling, p.sapling, 1'000'000'000)})),
            "InsufficientFunds: insufficient funds: need " + std::to_string(1'000'000'000 + 760'000) +
                " zats, spendable " + std::to_string(top150) + " zats");
}

// Ties in value are broken by the text of the outpoint or nullifier, not by numeric index.
TEST(PlanPayment, EqualValuesAreTakenInOutpointTextOrder) {
  auto o = fresh(Network::Testnet, 100);
  const auto p = payees_of(**o);
  const UtxoList utxos = {candidate(tid('c'), 9, 50'000), candidate(tid('c'), 10, 50'000),
                          candidate(tid('d'), 0, 20'000)};
  // One 50,000 coin covers 30,000 + 15,000 (1 input + 2 padded Sapling outputs), so the second
  // 50,000 coin and the 20,000 coin stay unused.
  auto got = plan(**o, utxos, {}, {}, {to(RecipientKind::Sapling, p.sapling, 30'000)});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->inputs.size(), 1u);
  EXPECT_EQ(got->inputs[0].output_index, 10u);  // "…:10" sorts before "…:9"
  EXPECT_EQ(got->change, 50'000u - 30'000 - 15'000);  // one input + padded Sapling outputs: 3 actions

  // Notes of equal value by nullifier text.
  const NoteList notes = {sapling_note(40'000, "bb"), sapling_note(40'000, "ab"), sapling_note(40'000, "b")};
  // Two 40,000 notes cover 60,000: "ab" and "b" sort before "bb".
  auto by_nf = plan(**o, {}, notes, {}, {to(RecipientKind::Sapling, p.sapling, 60'000)});
  ASSERT_TRUE(by_nf) << by_nf.error().message();
  EXPECT_EQ(by_nf->sapling_spends, (std::vector<tx::PlannedSpend>{{"ab", 40'000}, {"b", 40'000}}));
}

// The 900,000 UTXO alone would cover every payment here, yet notes are taken before it.
TEST(PlanPayment, NotesOfTheRecipientsPoolComeFirstAndTransparentOutputsLast) {
  auto o = fresh(Network::Testnet, kAfterNu1);
  const auto p = payees_of(**o);
  const UtxoList utxos = {candidate(tid('e'), 0, 900'000)};
  const NoteList sapling = {sapling_note(30'000, "s1"), sapling_note(30'000, "s2")};
  const OrchardList orchard = {orchard_note(30'000, "o1"), orchard_note(30'000, "o2")};

  // An Orchard recipient is funded from the two Orchard notes alone.
  auto orchard_only = plan(**o, utxos, sapling, orchard, {to(RecipientKind::Orchard, p.orchard, 40'000)});
  ASSERT_TRUE(orchard_only) << orchard_only.error().message();
  EXPECT_EQ(orchard_only->orchard_spends.size(), 2u);
  EXPECT_TRUE(orchard_only->sapling_spends.empty());
  EXPECT_TRUE(orchard_only->inputs.empty());

  // With a Sapling recipient present, the Sapling notes fund the payments, and the second
  // recipient lands in other_recipients.
  auto both = plan(**o, utxos, sapling, orchard,
                   {to(RecipientKind::Orchard, p.orchard, 20'000), to(RecipientKind::Sapling, p.sapling, 20'000)});
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->sapling_spends.size(), 2u);
  EXPECT_TRUE(both->orchard_spends.empty());
  ASSERT_EQ(both->other_recipients.size(), 1u);
  EXPECT_EQ(both->other_recipients[0].amount, 20'000u);

  // Every note together is too little: then the transparent output.
  auto all = plan(**o, utxos, sapling, orchard, {to(RecipientKind::Sapling, p.sapling, 200'000)});
  // 200,000 exceeds the 120,000 held in all four notes, so the UTXO is added as well.
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->sapling_spends.size(), 2u);
  EXPECT_EQ(all->orchard_spends.size(), 2u);
  EXPECT_EQ(all->inputs.size(), 1u);
}

// The change pool is chosen by the upgrades in effect at tip + 1, by Regtest's scheduled heights,
// or by the Orchard-only switch.
TEST(PlanPayment, ChangePoolFollowsTheUpgradesAtTheTargetHeight) {
  struct Row {
    const char* label;
    Network net;
    uint32_t nu1, nu2, tip;
    bool orchard_only;
    bool want_orchard;
  };
  const Row rows[] = {
      {"testnet target 16528: sapling", Network::Testnet, 0, 0, 16527, false, false},
      {"testnet target 16529: orchard", Network::Testnet, 0, 0, 16528, false, true},
      {"regtest NU1 without NU2: sapling", Network::Regtest, 10, 0, 100, false, false},
      {"regtest NU1 with NU2 scheduled: orchard", Network::Regtest, 10, 1'000, 100, false, true},
      {"regtest before NU1, orchard-only switch", Network::Regtest, 0, 0, 100, true, true},
  };
  for (const auto& r : rows) {
    // The heights set here are NU1 and NU2 for Regtest; 0 means not scheduled.
    RegtestHeights heights(r.nu1, r.nu2);
    auto o = fresh(r.net, r.tip);
    if (r.orchard_only) {
      ASSERT_TRUE((*o)->set_orchard_only(true));
    }
    const auto p = payees_of(**o);
    auto got = plan(**o, {}, {sapling_note(100'000, "aa")}, {}, {to(RecipientKind::Sapling, p.sapling, 10'000)});
    ASSERT_TRUE(got) << r.label << ": " << got.error().message();
    EXPECT_EQ(got->change_orchard, r.want_orchard) << r.label;
    // With Orchard change the fee is 1 Sapling spend padded to 2 plus 2 Orchard outputs = 4
    // actions; with Sapling change it is 2 actions.
    EXPECT_EQ(got->fee, r.want_orchard ? 20'000u : 10'000u) << r.label;
    EXPECT_EQ(got->change, 100'000 - 10'000 - got->fee) << r.label;
  }
}

TEST(PlanPayment, TransparentRecipientsOnlyBeforeNu1AndWithoutTheShieldedOnlySwitch) {
  const std::string refusal =
      "ShieldedOnly: a transparent recipient is a transparent address. Tovalin payments are shielded: transparent "
      "addresses (qm\u2026) only receive mined coins. Pay a unified (qutest1\u2026) or Sapling (qtestsapling1\u2026) "
      "address instead. To spend mined coins, shield them first.";
  // Transparent recipients pass only before NU1 and with the shielded-only switch off.
  for (auto [tip, shielded_only, ok] : {std::tuple{16527u, false, true}, std::tuple{16528u, false, false},
                                        std::tuple{100u, true, false}}) {
    auto o = fresh(Network::Testnet, tip);
    (*o)->set_shielded_only(shielded_only);
    const auto p = payees_of(**o);
    auto got = plan(**o, {}, {sapling_note(100'000, "aa")}, {}, {to(RecipientKind::Transparent, p.transparent, 1'000)});
    EXPECT_EQ(outcome(got), ok ? "ok" : refusal) << tip;
  }
}

// Seventeen P2SH recipients of 1,000 each, funded from one 200,000 note.
TEST(PlanPayment, P2shRecipientsAreCountedBySize) {
  auto o = fresh(Network::Testnet, 100);
  std::vector<Recipient> rs;
  for (uint8_t i = 0; i < 17; ++i)
    rs.push_back(to(RecipientKind::Transparent, transparent::p2sh_address(Network::Testnet, hash_of(i)), 1'000));
  auto got = plan(**o, {}, {sapling_note(200'000, "aa")}, {}, rs);
  ASSERT_TRUE(got) << got.error().message();
  // 17 × 32 bytes = 16 standard outputs, plus a Sapling spend with Sapling
  // change (2): 18 actions. Counted as 17 outputs it would be 19.
  EXPECT_EQ(got->fee, 90'000u);
  // 200,000 − 17,000 − 90,000 leaves 93,000 of Sapling change.
  EXPECT_EQ(got->change, 200'000u - 17'000 - 90'000);
}

// Funds of 2,000,000 pay 1,000,000: 150 inputs + 50 Sapling spends = 200 actions, 1,000,000 zats,
// an exact cover equal to the cap.
TEST(PlanPayment, FeeCapPassesAtExactly200ActionsAndRefusesAbove) {
  auto o = fresh(Network::Testnet, 100);
  const auto p = payees_of(**o);
  const UtxoList utxos = candidates(150, 10'000);
  // Each candidate adds 10,000 and one action (5,000): n candidates cover
  // 5,000 × n exactly (n ≥ 2, Sapling notes first).
  auto at200 = plan(**o, utxos, sapling_notes(50, 10'000), {}, {to(RecipientKind::Sapling, p.sapling, 1'000'000)});
  ASSERT_TRUE(at200) << at200.error().message();
  EXPECT_EQ(at200->fee, 1'000'000u);
  EXPECT_EQ(at200->change, 0u);
  EXPECT_EQ(at200->inputs.size(), 150u);
  EXPECT_EQ(at200->sapling_spends.size(), 50u);
  // One more note and 5,000 more paid gives 201 actions, 1,005,000 zats, which is above the
  // 1,000,000 cap and refused.
  auto at201 = plan(**o, utxos, sapling_notes(51, 10'000), {}, {to(RecipientKind::Sapling, p.sapling, 1'005'000)});
  EXPECT_EQ(outcome(at201),
            "FeeCapExceeded: fee 1005000 zats exceeds the safety cap of 1000000 zats");
}

TEST(PlanPayment, CandidateSumsThatOverflowAreAnErrorNotAWrap) {
  auto o = fresh(Network::Testnet, 100);
  const auto p = payees_of(**o);
  // The two values sum past 2^64; the planner must report an overflow rather than plan with a
  // wrapped total.
  const UtxoList utxos = {candidate(tid('1'), 0, UINT64_MAX - 10), candidate(tid('2'), 0, 1'000)};
  EXPECT_EQ(outcome(plan(**o, utxos, {}, {}, {to(RecipientKind::Sapling, p.sapling, 1'000)})),
            "Internal: internal error: overflow");
}

}  // namespace
