// Transactions built from hand-made plans, accepted by a node that checks
// every proof and signature with the libraries' verifiers, mined, and seen by
// the wallet's own scan afterwards.
#include <gtest/gtest.h>

#include "orchard_pool/orchard.hpp"
#include "shielded_build/build_fixture.hpp"

namespace {

using namespace buildtest;

// After NU1 (Orchard payable), before any NU2.
class AfterNu1 : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    // The base SetUp skips the test when the Sapling parameters are not cached; returning here
    // then keeps an unproven chain from being started and funded.
    if (IsSkipped()) return;
    // NU1 at height 1 makes every funding block Orchard-payable, so fund(true) can mine the
    // 200,000-zat Orchard note into the third block.
    start(1, 0);
    fund(true);
  }
};

// Before NU1: Sapling and transparent payments only.
class BeforeNu1 : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    if (IsSkipped()) return;
    // NU1 at 500 lies past the 103 funded blocks and the next target height, so every build here
    // targets a block before NU1 and fund(false) mines no Orchard note.
    start(500, 0);
    fund(false);
  }
};

// Spends every given UTXO with no recipient and no change, putting their sum minus the fee in
// plan.amount as the wallet's own output. For example, three 625,000,000-zat coinbases with a
// 25,000 fee give 1,875,000,000 − 25,000 = 1,874,975,000.
tx::Plan shield_plan(std::vector<tx::SpendableUtxo> inputs, uint64_t fee, bool orchard) {
  tx::Plan p;
  for (const auto& u : inputs) p.amount += u.value;
  p.amount -= fee;
  p.inputs = std::move(inputs);
  p.fee = fee;
  p.change_orchard = orchard;
  return p;
}

TEST_F(AfterNu1, ShieldsThreeTransparentOutputsIntoOrchard) {
  const auto utxos = own_utxos();
  // fund mined exactly three coinbases to the wallet's own address; the other 100 coinbases go to
  // a foreign address.
  ASSERT_EQ(utxos.size(), 3u);
  // Three standard inputs and two Orchard actions: five logical actions.
  Case c = make_case(shield_plan(utxos, 25'000, true));
  auto built = build(c);
  ASSERT_TRUE(built) << built.error().message();
  // make_case set the expiry to target + 20, and the build hands it back unchanged.
  EXPECT_EQ(built->expiry_height, c.expiry);

  auto t = tx::parse_transaction(built->raw);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->vin.size(), 3u);
  // The inputs keep the order own_utxos gave them, sorted by height. The prevout hash is
  // byte-reversed so its text compares with the stored UTXO's outpoint text.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(tx::outpoint_text(util::to_hex_reversed(t->vin[i].prevout.hash), t->vin[i].prevout.n),
              tx::outpoint_text(utxos[i]));
  EXPECT_TRUE(t->vout.empty());
  EXPECT_FALSE(t->sapling);
  ASSERT_TRUE(t->orchard);
  // The balance is negative because value flows into the Orchard pool: −(1,875,000,000 − 25,000).
  EXPECT_EQ(t->orchard->value_balance, -static_cast<int64_t>(3 * kCoinbase - 25'000));

  send_and_mine(*built);
  EXPECT_TRUE(w->data().transparent.utxos.empty());
  const auto notes = unspent_values(w->data().sapling->tip->orchard_notes);
  // unspent_values sorts the pairs, so the 200,000 external note comes before the 1,874,975,000
  // internal change.
  EXPECT_EQ(notes, (std::vector<std::pair<uint64_t, bool>>{{kOrchard200k, false}, {3 * kCoinbase - 25'000, true}}));
  // The own output carries the empty memo.
  for (const auto& n : w->data().sapling->tip->orchard_notes)
    if (n.internal) {
      EXPECT_EQ(n.memo, "f6" + std::string(1022, '0'));
    }
}

TEST_F(AfterNu1, MovesTwoSaplingNotesToTheOrchardChangeAddress) {
  tx::Plan p;
  p.sapling_spends = {spend_of(w->data().sapling->tip->notes, kSapling30k),
                      spend_of(w->data().sapling->tip->notes, kSapling20k)};
  // The notes bring in 30,000 + 20,000 = 50,000. Less the 20,000 fee, that leaves 30,000, which
  // becomes internal Orchard change because no recipient is set.
  p.amount = 30'000;
  // Under ZIP-317, two Sapling spends and the two Orchard actions of the change make four logical
  // actions: 4 × 5,000 = 20,000.
  p.fee = 20'000;
  p.change_orchard = true;
  auto built = build(make_case(p));
  ASSERT_TRUE(built) << built.error().message();

  send_and_mine(*built);
  EXPECT_EQ(unspent_values(w->data().sapling->tip->notes), (std::vector<std::pair<uint64_t, bool>>{{kSapling100k, false}}));
  EXPECT_EQ(unspent_values(w->data().sapling->tip->orchard_notes),
            (std::vector<std::pair<uint64_t, bool>>{{30'000, true}, {kOrchard200k, false}}));
}

TEST_F(AfterNu1, PaysASaplingAddressWithSaplingChange) {
  // The recipient is the wallet's own external address at another
  // diversifier, so its scan shows what a receiver sees.
  const auto other = w->keys().sapling_address_at(5)->second;
  tx::Plan p;
  // The recipient's own amount is 0. The note the wallet later finds carries plan.amount, 55,000,
  // so the build takes the paid value from the plan.
  p.recipient = to_sapling(other, 0);
  // The bytes are F5, 'h', 'i', whose hex is "f56869". This is the prefix checked after the scan;
  // the rest of the memo is zero padding.
  p.recipient->memo = util::to_hex(std::vector<uint8_t>{0xF5, 'h', 'i'});
  p.sapling_spends = {spend_of(w->data().sapling->tip->notes, kSapling100k)};
  p.amount = 55'000;
  p.change = 35'000;
  // 100,000 = 55,000 + 35,000 + 10,000. One spend and two outputs are two logical actions, so the
  // fee is 10,000.
  p.fee = 10'000;
  auto built = build(make_case(p));
  ASSERT_TRUE(built) << built.error().message();

  send_and_mine(*built);
  // Both new notes belong to this wallet. The 55,000 note went to diversifier 5, so it is
  // external; the 35,000 change is internal. The two untouched notes are still there.
  EXPECT_EQ(unspent_values(w->data().sapling->tip->notes),
            (std::vector<std::pair<uint64_t, bool>>{
                {kSapling20k, false}, {kSapling30k, false}, {35'000, true}, {55'000, false}}));
  for (const auto& n : w->data().sapling->tip->notes) {
    if (n.value == 55'000) {
      EXPECT_EQ(n.memo.substr(0, 6), "f56869");
    } else if (n.value == 35'000) {
      EXPECT_EQ(n.memo, "f6" + std::string(1022, '0'));
    }
  }
}

TEST_F(AfterNu1, PaysAnOrchardAddressWithOrchardChangeAndTheChecksCatchADifferentPlan) {
  tx::Plan p;
  p.recipient = to_orchard(foreign_orchard, 50'000);
  p.orchard_spends = {spend_of(w->data().sapling->tip->orchard_notes, kOrchard200k)};
  p.amount = 50'000;
  p.change = 140'000;
  // 200,000 = 50,000 + 140,000 + 10,000. One spend and two outputs fit in two Orchard actions, so
  // the fee is 10,000.
  p.fee = 10'000;
  p.change_orchard = true;
  const Case c = make_case(p);
  auto built = build(c);
  ASSERT_TRUE(built) << built.error().message();

  // The same bytes against plans that say something else.
  struct Row {
    const char* name;
    void (*change)(tx::Plan&);
    std::string want;
  };
  const Row rows[] = {
      {"another recipient value", [](tx::Plan& q) { ++q.amount, --q.change; }, "Orchard outputs differ from the plan"},
      {"another change pool", [](tx::Plan& q) { q.change_orchard = false; }, "Sapling outputs differ from the plan"},
      {"a nullifier not spent", [](tx::Plan& q) { q.orchard_spends[0].nullifier = std::string(64, '0'); },
       "Orchard spends differ from the plan"},
      {"a Sapling note not spent", [](tx::Plan& q) { q.sapling_spends.push_back({std::string(64, '1'), 1}); },
       "Sapling spends differ from the plan"},
      {"another fee", [](tx::Plan& q) { ++q.fee; }, "fee after build is 10000, plan says 10001"},
      {"an input not spent", [](tx::Plan& q) { q.inputs.push_back({std::string(64, 'a'), "t", 1, 0, 1}); },
       "transparent input count mismatch"},
  };
  // Each row edits a fresh copy of the case, so the edits never pile up. verify re-reads the
  // already built transaction against that edited plan.
  for (const auto& r : rows) {
    Case bad = c;
    r.change(bad.plan);
    auto v = verify(bad, *built);
    ASSERT_FALSE(v) << r.name;
    EXPECT_EQ(v.error(), util::WalletError::internal(r.want)) << r.name;
  }
  // The unedited plan still verifies. This shows that each refusal above came from its own edit.
  ASSERT_TRUE(verify(c, *built));

  send_and_mine(*built);
  // The 200,000 note is spent and the 50,000 payment is foreign, so only the 140,000 internal
  // change is left.
  EXPECT_EQ(unspent_values(w->data().sapling->tip->orchard_notes),
            (std::vector<std::pair<uint64_t, bool>>{{140'000, true}}));
  // The receiver decrypts its note with its own keys.
  auto other = keys::WalletKeys::from_seed(std::vector<uint8_t>(64, 7), kNet);
  auto list = orchard_pool::OrchardKeyList::make(other->keys.orchard_ivks());
  ASSERT_TRUE(list);
  orchard_pool::ActionBatch batch;
  // send_and_mine checked that the mined block holds two transactions. The coinbase comes first,
  // so index 1 is the built transaction.
  const auto mined = chain->block_transactions(chain->height());
  for (const auto& a : mined[1].orchard->actions) batch.add(a);
  auto found = orchard_pool::trial_decrypt(*list, batch);
  ASSERT_TRUE(found);
  std::vector<uint64_t> received;
  // Each entry is an optional result for one tried action. Entries left empty are actions this key
  // cannot open, such as the sender's change.
  for (const auto& f : *found)
    if (f) received.push_back(f->note.value);
  EXPECT_EQ(received, std::vector<uint64_t>{50'000});
}

TEST_F(BeforeNu1, ShieldsThreeTransparentOutputsIntoSapling) {
  const auto utxos = own_utxos();
  ASSERT_EQ(utxos.size(), 3u);
  // change_orchard is false, so the shielded total goes to Sapling, since NU1 is not yet active at
  // the target.
  Case c = make_case(shield_plan(utxos, 25'000, false));
  auto built = build(c);
  ASSERT_TRUE(built) << built.error().message();
  auto t = tx::parse_transaction(built->raw);
  ASSERT_TRUE(t && t->sapling);
  EXPECT_FALSE(t->orchard);
  EXPECT_EQ(t->sapling->outputs.size(), 2u);  // the own output and one padding output

  // Inputs in another order than the plan's are not what was confirmed.
  Case swapped = c;
  // Swapping the first and third inputs keeps the count and the total unchanged, so only the order
  // check can catch it.
  std::swap(swapped.plan.inputs[0], swapped.plan.inputs[2]);
  EXPECT_EQ(verify(swapped, *built).error(), util::WalletError::internal("transparent inputs differ from the plan"));

  send_and_mine(*built);
  EXPECT_TRUE(w->data().transparent.utxos.empty());
  EXPECT_EQ(unspent_values(w->data().sapling->tip->notes),
            (std::vector<std::pair<uint64_t, bool>>{
                {kSapling20k, false}, {kSapling30k, false}, {kSapling100k, false}, {3 * kCoinbase - 25'000, true}}));
}

TEST_F(BeforeNu1, PaysTwoTransparentAddressesInPlanOrder) {
  // These are two transparent addresses from a seed the wallet does not hold, so the payment
  // leaves the wallet.
  const std::string first = taddr(keys::Seed(64, 9), 0, 1), second = taddr(keys::Seed(64, 9), 0, 2);
  tx::Plan p;
  p.recipient = to_transparent(first, 40'000);
  p.other_recipients = {to_transparent(second, 25'000)};
  p.sapling_spends = {spend_of(w->data().sapling->tip->notes, kSapling100k)};
  p.amount = 40'000;
  // 100,000 = 40,000 + 25,000 + 15,000 + 20,000. plan.amount covers only the first recipient, but
  // the other recipient's 25,000 still comes out of the spent note.
  p.change = 15'000;
  p.fee = 20'000;  // 68 bytes of transparent outputs (2) and two Sapling outputs (2)
  const Case c = make_case(p);
  auto built = build(c);
  ASSERT_TRUE(built) << built.error().message();
  auto t = tx::parse_transaction(built->raw);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->vout.size(), 2u);
  // The outputs follow the plan's order: the recipient first, then other_recipients.
  EXPECT_EQ(RegtestChain::address_for_script(t->vout[0].script_pubkey), first);
  EXPECT_EQ(t->vout[0].value, 40'000u);
  EXPECT_EQ(RegtestChain::address_for_script(t->vout[1].script_pubkey), second);

  Case swapped = c;
  // This is the same pair of outputs with the roles swapped. The count and values still match, so
  // only the per-output order comparison fails.
  swapped.plan.recipient = to_transparent(second, 25'000);
  swapped.plan.amount = 25'000;
  swapped.plan.other_recipients = {to_transparent(first, 40'000)};
  EXPECT_EQ(verify(swapped, *built).error(), util::WalletError::internal("transparent outputs differ from the plan"));

  send_and_mine(*built);
  // Both transparent outputs are unspent on chain after mining.
  EXPECT_TRUE(chain->utxo(t->txid.bytes, 0));
  EXPECT_TRUE(chain->utxo(t->txid.bytes, 1));
}

}  // namespace
