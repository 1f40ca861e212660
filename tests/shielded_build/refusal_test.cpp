// The build's refusals, each before anything is proven, and the small
// helpers the build and its check share.
#include <gtest/gtest.h>

#include <functional>

#include "chainspec/amount.hpp"
#include "sapling/merkle.hpp"
#include "shielded_build/build_fixture.hpp"

namespace {

using namespace buildtest;
using util::WalletError;

class Refusals : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    if (IsSkipped()) return;
    start(1, 0);
    fund(true);
  }

  // 100,000 zats of Sapling to a foreign address, 40,000 back as change.
  Case sapling_case() const {
    tx::Plan p;
    // Here the recipient's amount equals plan.amount. 100,000 = 50,000 + 40,000 + 10,000, and
    // 10,000 is the ZIP-317 fee for one spend and two outputs.
    p.recipient = to_sapling(foreign_sapling, 50'000);
    p.sapling_spends = {spend_of(w->data().sapling->tip->notes, kSapling100k)};
    p.amount = 50'000;
    p.change = 40'000;
    p.fee = 10'000;
    return make_case(p);
  }
  // 200,000 zats of Orchard to a foreign address, 140,000 back as change.
  Case orchard_case() const {
    tx::Plan p;
    // 200,000 = 50,000 + 140,000 + 10,000, with the change kept in Orchard.
    p.recipient = to_orchard(foreign_orchard, 50'000);
    p.orchard_spends = {spend_of(w->data().sapling->tip->orchard_notes, kOrchard200k)};
    p.amount = 50'000;
    p.change = 140'000;
    p.fee = 10'000;
    p.change_orchard = true;
    return make_case(p);
  }
};

// Each row is one refusal. A copy of the chosen base case is edited, and the build must fail with
// exactly `want`.
struct Row {
  const char* name;
  bool orchard;  // start from the Orchard case, else the Sapling one
  std::function<void(Case&)> change;
  WalletError want;
};

TEST_F(Refusals, EachRefusalInItsStep) {
  const std::string foreign_unified = *address::encode_unified(kNet, foreign_orchard, std::nullopt);
  // These are the roots of empty depth-32 trees: valid-looking anchors that no funded note's
  // witness leads to.
  const auto empty_sapling = sapling::empty_root(sapling::Pool::Sapling, 32);
  const auto empty_orchard = sapling::empty_root(sapling::Pool::Orchard, 32);
  const std::vector<Row> rows = {
      {"sums off by one zat", false, [](Case& c) { ++c.plan.change; },
       WalletError::internal("shielded plan does not balance")},
      {"fee above the cap", false,
       [](Case& c) {
         // A 1,050,001-zat note pays 50,000 with no change, leaving a fee of 1,000,001. The sums
         // still balance, so the refusal comes from the fee being one zat over the 1,000,000 cap.
         c.plan.sapling_spends[0].value = 1'050'001;
         c.plan.amount = 50'000, c.plan.change = 0, c.plan.fee = 1'000'001;
       },
       WalletError::fee_cap_exceeded(1'000'001, 1'000'000)},
      {"expiry below the target", false, [](Case& c) { c.expiry = c.target - 1; },
       WalletError::internal("expiry before the target block")},
      {"Orchard change one block before NU1", false,
       [](Case& c) {
         // Per the expected error, Testnet has no Orchard at target 16528. The expiry of 16540
         // keeps the row from tripping the expiry check instead.
         c.network = chainspec::Network::Testnet, c.target = 16528, c.expiry = 16540;
         c.plan.change_orchard = true;
       },
       WalletError::refused("no Orchard before the network upgrade NU1")},
      {"Sapling where the network has none", false, [](Case& c) { c.sapling_allowed = false; },
       WalletError::orchard_only("this network has no Sapling: the payment would spend or create a Sapling note")},
      {"Sapling expiring at NU2", false,
       [](Case& c) { c.network = chainspec::Network::Testnet, c.target = 52000, c.expiry = 52063; },
       WalletError::orchard_only(
           "a transaction with Sapling notes expiring at block 52063 could be mined where the network is Orchard only")},
      {"Sapling built for NU2's block", false,
       [](Case& c) { c.network = chainspec::Network::Testnet, c.target = 52063, c.expiry = 52063; },
       WalletError::orchard_only(
           "a transaction with Sapling notes expiring at block 52063 could be mined where the network is Orchard only")},
      {"a transparent input of an address without a key", false,
       [this](Case& c) {
         // A 5,000-zat input from a foreign address, with change raised by 5,000 so the plan still
         // balances; the failure comes from the missing key.
         c.plan.inputs = {{std::string(64, 'a'), foreign_taddr, 5'000, 0, 1}};
         c.plan.change += 5'000;
       },
       WalletError::internal("no key for " + foreign_taddr)},
      {"a Sapling note spent meanwhile", false, [](Case& c) { c.sapling_notes.clear(); },
       WalletError::preview_stale("a shielded note is no longer spendable")},
      {"a Sapling note of another value", false,
       [](Case& c) {
         // A stored note whose value is one zat off the plan's spend is treated as no longer
         // spendable, the same as a missing note.
         for (auto& n : c.sapling_notes) n.value += 1;
       },
       WalletError::preview_stale("a shielded note is no longer spendable")},
      {"a Sapling witness of another tree", false, [&](Case& c) { c.sapling_anchor = empty_sapling; },
       WalletError::internal("note witness does not match the anchor")},
      {"an Orchard note spent meanwhile", true,
       [](Case& c) {
         // Marking every Orchard note as spent in some transaction makes the plan's spend stale.
         for (auto& n : c.orchard_notes) n.spent_in = std::string(64, 'b');
       },
       WalletError::preview_stale("an Orchard note is no longer spendable")},
      {"an Orchard record whose nullifier is not its note's", true,
       [](Case& c) {
         // Flipping the first rseed character between '0' and '1' changes the note, so its
         // nullifier no longer matches the record's.
         for (auto& n : c.orchard_notes) n.rseed[0] = n.rseed[0] == '0' ? '1' : '0';
       },
       WalletError::internal("Orchard note does not match its nullifier")},
      {"an Orchard witness of another tree", true, [&](Case& c) { c.orchard_anchor = empty_orchard; },
       WalletError::internal("Orchard note witness does not match the anchor")},
      {"a Sapling recipient that is no Sapling address", false,
       [&](Case& c) { c.plan.recipient->address = foreign_unified; }, WalletError::invalid_address(foreign_unified)},
      {"an Orchard recipient without an Orchard receiver", true,
       [this](Case& c) { c.plan.recipient->address = address::encode_sapling(kNet, foreign_sapling); },
       WalletError::invalid_address(address::encode_sapling(kNet, foreign_sapling) + " has no Orchard receiver")},
      {"a memo that is not hex", false, [](Case& c) { c.plan.recipient->memo = "f6zz"; }, WalletError::internal("memo")},
      {"a memo of 513 bytes", false, [](Case& c) { c.plan.recipient->memo = std::string(1026, '0'); },
       WalletError::internal("memo")},
      {"a fee that is not ZIP-317's", false, [](Case& c) { c.plan.fee += 5'000, c.plan.change -= 5'000; },
       WalletError::internal("fee 15000 differs from ZIP-317 fee 10000")},
  };
  // Both base cases are made once, before the loop. Each row starts from a copy, so its edits
  // never reach another row.
  const Case sapling = sapling_case(), orchard = orchard_case();
  for (const auto& r : rows) {
    Case c = r.orchard ? orchard : sapling;
    r.change(c);
    auto built = build(c);
    ASSERT_FALSE(built) << r.name;
    EXPECT_EQ(built.error(), r.want) << r.name << ": " << built.error().message();
  }
}

TEST_F(Refusals, AnchorsNeedAScannedBlock) {
  auto anchor = w->sapling_anchor();
  ASSERT_TRUE(anchor);
  // The anchor is the root of the scanned tip's stored tree. After funding it differs from the
  // root of the empty tree.
  EXPECT_EQ(*anchor, sapling::tree_from_hex(w->data().sapling->tip->tree)->root());
  EXPECT_NE(*anchor, sapling::empty_root(sapling::Pool::Sapling, 32));

  // Dropping the scanned tip leaves no tree, so both pools refuse to give an anchor.
  w->data().sapling->tip.reset();
  EXPECT_EQ(w->sapling_anchor().error(), WalletError::internal("not scanned"));
  EXPECT_EQ(w->orchard_anchor().error(), WalletError::internal("not scanned"));
}

TEST(BuildHelpers, MemosAmountsAndReceivers) {
  // A one-byte hex memo is padded with zero bytes to the full memo length.
  const auto memo = tx::memo_from_hex("f5");
  ASSERT_TRUE(memo);
  EXPECT_EQ((*memo)[0], 0xF5);
  EXPECT_TRUE(std::all_of(memo->begin() + 1, memo->end(), [](uint8_t b) { return b == 0; }));
  // 1,024 hex characters are 512 bytes, the largest memo; the 1,026-character memo in the refusal
  // rows is rejected.
  EXPECT_TRUE(tx::memo_from_hex(std::string(1024, 'a')));
  // MAX_MONEY itself passes and one zat more is refused.
  EXPECT_EQ(tx::checked_amount(chainspec::MAX_MONEY), chainspec::MAX_MONEY);
  EXPECT_EQ(tx::checked_amount(chainspec::MAX_MONEY + 1).error(), WalletError::internal("amount out of range"));

  auto other = keys::WalletKeys::from_seed(std::vector<uint8_t>(64, 7), kNet);
  const auto orchard = *other->keys.orchard_address_at(0);
  const auto sapling = other->keys.sapling_address_at(0)->second;
  // The address carries both Orchard and Sapling receivers, and only the Orchard one is returned.
  EXPECT_EQ(tx::orchard_receiver(kNet, *address::encode_unified(kNet, orchard, sapling)), orchard);
  // A unified address of another network passes its decoder's refusal on.
  auto testnet_ua = *address::encode_unified(chainspec::Network::Testnet, orchard, std::nullopt);
  EXPECT_EQ(tx::orchard_receiver(kNet, testnet_ua).error().kind, util::ErrorKind::WrongNetwork);

  // Builders exist for every height but the Sprout block 0.
  const tx::Anchor empty_s = sapling::empty_root(sapling::Pool::Sapling, 32);
  const tx::Anchor empty_o = sapling::empty_root(sapling::Pool::Orchard, 32);
  // Testnet height 1 gets a builder. Mainnet block 0 fails, and rfind at position 0 checks only
  // the message prefix, since its tail varies.
  EXPECT_TRUE(tx::new_builder(chainspec::Network::Testnet, 1, empty_s, empty_o));
  auto at0 = tx::new_builder(chainspec::Network::Mainnet, 0, empty_s, empty_o);
  ASSERT_FALSE(at0);
  EXPECT_EQ(at0.error().text.rfind("transaction version for block 0: ", 0), 0u) << at0.error().text;
}

}  // namespace
