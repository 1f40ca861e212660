// The payment operations on wallets whose chain view is fresh (auto-sync
// off): send, withdrawal, sweep, shield and move, with their refusals.
#include <gtest/gtest.h>

#include "payments/fixture.hpp"

namespace {

using namespace paytest;

// The wallet's first external address (holds outputs in these tests).
std::string own_address(wallet::Wallet& w) { return w.transparent_addresses().front(); }

// Txids are numbered from 1,000 plus the current UTXO count, so repeated calls on one wallet never
// reuse a txid and never meet the numbers candidates() starts from.
void give_utxos(Opened& o, size_t n, uint64_t value, const std::string& address) {
  for (size_t i = 0; i < n; ++i)
    o.d().transparent.utxos.push_back(stored(tid_n(static_cast<uint32_t>(1'000 + o.d().transparent.utxos.size())), 0,
                                             value, address));
}

// Requires sapling->tip to exist, which make_fresh sets. Nullifiers follow the note count, so they
// stay distinct across calls.
void give_sapling_notes(Opened& o, size_t n, uint64_t value) {
  auto& notes = o.d().sapling->tip->notes;
  for (size_t i = 0; i < n; ++i) notes.push_back(sapling_note(value, "5" + tid_n(static_cast<uint32_t>(notes.size()))));
}

// std::get throws if the preview holds a TransparentPreviewPlan, and at() throws if the id was
// never stored.
const tx::Plan& stored_plan(wallet::Wallet& w, const wallet::Preview& p) {
  return std::get<tx::Plan>(w.previews().at(p.id).plan);
}

// 50,000 in one input pays 20,000; 1 input and 2 outputs are under the two-action floor, so the
// fee is 10,000 and the change 50,000 − 20,000 − 10,000 = 20,000.
TEST(Send, TransparentCoinsToATransparentAddressMakeATransparentPlan) {
  auto o = fresh(Network::Testnet, 100);
  const auto p = payees_of(**o);
  give_utxos(*o, 1, 50'000, own_address(**o));
  const std::string typed = "  " + p.transparent + "\n";
  auto got = (*o)->send(typed, 20'000, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  // The preview echoes the text as typed, surrounding whitespace included, while the stored plan
  // holds the decoded address.
  EXPECT_EQ(got->to, typed);
  EXPECT_EQ(got->kind, "transparent");
  EXPECT_EQ(got->pool, "");
  EXPECT_EQ(got->fee, 10'000u);
  EXPECT_EQ(got->change, 20'000u);
  EXPECT_TRUE(got->change_to);
  EXPECT_FALSE(got->sweep);
  const auto& entry = std::get<wallet::TransparentPreviewPlan>((*o)->previews().at(got->id).plan);
  EXPECT_EQ(entry.to, *address::decode_transparent(Network::Testnet, p.transparent));

  // Amounts from outside above all money are refused; in 64 bits the fee
  // would have wrapped them into a payable figure.
  EXPECT_TRUE(outcome((*o)->send(p.transparent, 18'446'744'073'709'550'000ULL, std::nullopt))
                  .starts_with("InvalidAmount: invalid amount: 18446744073709550000 zats"));
}

// Tip 100 is below NU1 on Testnet, so Orchard is not yet payable and the unified address resolves
// to its Sapling receiver.
TEST(Send, AUnifiedAddressBeforeNu1IsPaidThroughItsSaplingReceiver) {
  auto o = fresh(Network::Testnet, 100);
  const auto p = payees_of(**o);
  give_utxos(*o, 2, 30'000, own_address(**o));
  auto got = (*o)->send(p.orchard_sapling, 40'000, "hi");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->to, p.orchard_sapling);
  EXPECT_EQ(got->kind, "transparent");
  EXPECT_EQ(got->memo, "hi");
  const tx::Plan& plan = stored_plan(**o, *got);
  ASSERT_TRUE(plan.recipient);
  EXPECT_EQ(plan.recipient->kind, RecipientKind::Sapling);
  EXPECT_EQ(plan.recipient->address, p.sapling);
  // A single 30,000 coin cannot cover 40,000 plus a fee, so both coins are taken; before NU1 the
  // change stays out of Orchard.
  EXPECT_EQ(plan.inputs.size(), 2u);
  EXPECT_FALSE(plan.change_orchard);

  // One zat above the 2,100,000,000,000,000 zats that can exist is refused even to a Sapling
  // address.
  EXPECT_TRUE(outcome((*o)->send(p.sapling, 2'100'000'000'000'001ULL, std::nullopt)).starts_with("InvalidAmount"));
}

// Clearing the node answer makes the chain view stale; the send is refused with NotSynced before
// planning.
TEST(Send, StaleChainDataIsRefusedBeforePlanning) {
  auto o = fresh(Network::Testnet, 100);
  give_utxos(*o, 1, 50'000, own_address(**o));
  (*o)->set_chain_info(std::nullopt);
  EXPECT_EQ(outcome((*o)->send(payees_of(**o).sapling, 1'000, std::nullopt)),
            "NotSynced: not ready to send: the wallet has not reached the node yet");
  // A refused send leaves no preview behind.
  EXPECT_TRUE((*o)->previews().empty());
}

// At tip 52,062 the next block is 52,063, where NU2 applies. The 100,000-zat Sapling note is not
// spendable, so spendable is 0 and the need is 1,000 plus a 10,000 fee.
TEST(SendFromShielded, SaplingNotesAreNoCandidatesOnceNu2IsNext) {
  auto o = fresh(Network::Testnet, 52'062);
  const auto p = payees_of(**o);
  give_sapling_notes(*o, 1, 100'000);
  EXPECT_EQ(outcome((*o)->send_from_shielded(p.orchard, 1'000, std::nullopt)),
            "InsufficientFunds: insufficient funds: need 11000 zats, spendable 0 zats");
  // An Orchard note is spendable at this height, so the same send now plans with one Orchard
  // spend.
  o->d().sapling->tip->orchard_notes.push_back(orchard_note(100'000, "o1"));
  auto got = (*o)->send_from_shielded(p.orchard, 1'000, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->kind, "shielded");
  EXPECT_EQ(got->orchard_spends, 1u);
  EXPECT_EQ(got->shielded_spends, 1u);
}

// Fifty distinct Sapling addresses of the seeded wallet, each paid 1,000, with a memo only on the
// first.
TEST(Withdrawal, FiftyDistinctPaymentsArePlannedTogether) {
  auto o = fresh(Network::Testnet, 100);
  give_sapling_notes(*o, 1, 10'000'000);
  std::vector<records::Payment> payments;
  keys::u128 index = 0;
  for (int i = 0; i < 50; ++i) {
    // sapling_address_at may return an index above the one asked for; continuing from the returned
    // index + 1 keeps every address distinct.
    auto at = (*o)->keys().sapling_address_at(index);
    ASSERT_TRUE(at);
    payments.push_back({address::encode_sapling(Network::Testnet, at->second), 1'000,
                        i == 0 ? std::optional<std::string>("first") : std::nullopt});
    index = at->first + 1;
  }
  auto got = (*o)->prepare_withdrawal(payments);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->to, payments[0].to);
  EXPECT_EQ(got->kind, "shielded");
  EXPECT_EQ(got->amount, 50'000u);
  EXPECT_EQ(got->memo, "first");
  // One spend, 50 payments and the change: 51 Sapling outputs.
  EXPECT_EQ(got->fee, 255'000u);
  EXPECT_EQ(got->payments, payments);
  EXPECT_EQ((*o)->previews().at(got->id).preview, *got);
  // The first payment becomes the plan's recipient and the other 49 go to other_recipients.
  EXPECT_EQ(stored_plan(**o, *got).other_recipients.size(), 49u);
}

TEST(Withdrawal, ListsAreCheckedBeforeAnyAddressAndAmountsBeforePlanning) {
  auto o = fresh(Network::Testnet, 100);
  give_sapling_notes(*o, 1, 10'000'000);
  const auto p = payees_of(**o);
  // Fifty-one distinct invalid addresses: the count limit is checked before any address is parsed,
  // so the error names the count.
  std::vector<records::Payment> too_many(51, records::Payment{"not an address", 1'000, std::nullopt});
  for (size_t i = 0; i < too_many.size(); ++i) too_many[i].to += std::to_string(i);
  EXPECT_EQ(outcome((*o)->prepare_withdrawal(too_many)), "InvalidAmount: invalid amount: more than 50 recipients");
  EXPECT_EQ(outcome((*o)->prepare_withdrawal({})), "InvalidAmount: invalid amount: no payments");

  // The same address twice is refused, even with different amounts.
  const std::vector<records::Payment> repeated = {{p.sapling, 1'000, std::nullopt}, {p.orchard, 1'000, std::nullopt},
                                                  {p.sapling, 2'000, std::nullopt}};
  EXPECT_EQ(outcome((*o)->prepare_withdrawal(repeated)), "InvalidAddress: invalid address: " + p.sapling +
                                                             " appears twice");

  // In 64 bits these two add up to 384 zats.
  const std::vector<records::Payment> wrapping = {{p.sapling, 18'446'744'073'709'551'000ULL, std::nullopt},
                                                  {p.orchard_sapling, 1'000, std::nullopt}};
  EXPECT_EQ(outcome((*o)->prepare_withdrawal(wrapping)),
            "InvalidAmount: invalid amount: 18446744073709551000 zats is more than the 2100000000000000 zats that "
            "can exist");
  // None of these refusals stores a preview.
  EXPECT_TRUE((*o)->previews().empty());
}

// Shielding sweeps up to max_inputs candidates into the wallet's own receiver with no change,
// paying the fee out of the inputs.
TEST(Shield, TheFeeCountsTheInputsKept) {
  struct Row {
    const char* label;
    size_t outputs;
    uint64_t value;
    uint32_t max_inputs;
    std::string want;  // "inputs/fee/amount" or the failure
  };
  // Three coins of 10,000 take 3 inputs + 2 padded Sapling outputs = 5 actions, 25,000, leaving
  // 5,000. Two coins leave 0 after a 20,000 fee, so 20,000 + 54 dust is needed. Limits 0 and 2
  // become 1 and 2 inputs (15,000 and 20,000 fees). A limit of 500 is held to 150: 152 actions,
  // 760,000, leaving 1,500,000 − 760,000 = 740,000.
  const Row rows[] = {
      {"three of 10,000", 3, 10'000, 150, "3/25000/5000"},
      {"two of 10,000", 2, 10'000, 150, "InsufficientFunds: insufficient funds: need 20054 zats, spendable 20000 zats"},
      {"limit 0 counts as 1", 3, 100'000, 0, "1/15000/85000"},
      {"limit 2", 3, 100'000, 2, "2/20000/180000"},
      {"limit 500 counts as 150", 200, 10'000, 500, "150/760000/740000"},
      {"nothing to shield", 0, 0, 150, "InsufficientFunds: insufficient funds: need 1 zats, spendable 0 zats"},
  };
  // A fresh wallet per row keeps UTXOs and previews from leaking between rows.
  for (const auto& r : rows) {
    auto o = fresh(Network::Testnet, 100);
    give_utxos(*o, r.outputs, r.value, own_address(**o));
    auto got = (*o)->shield(std::nullopt, false, r.max_inputs);
    const std::string shape = got ? std::to_string(got->transparent_inputs) + "/" + std::to_string(got->fee) + "/" +
                                        std::to_string(got->amount)
                                  : outcome(got);
    EXPECT_EQ(shape, r.want) << r.label;
    if (!got) continue;
    EXPECT_EQ(got->kind, "shield");
    EXPECT_EQ(got->pool, "sapling");
    EXPECT_EQ(got->to, (*o)->own_receiver_text(false));
    EXPECT_TRUE(got->sweep);
    EXPECT_EQ(got->change, 0u);
    EXPECT_FALSE(got->change_to);
    const tx::Plan& plan = stored_plan(**o, *got);
    EXPECT_FALSE(plan.recipient);
    // Everything the inputs hold is either shielded or paid as fee.
    EXPECT_EQ(plan.amount + plan.fee, got->input_total) << r.label;
  }
}

// The pool follows the request only when the target height (tip + 1) allows it. Before Testnet's
// NU1 at 16,529, Orchard falls back to Sapling; from NU2 at 52,063, Sapling is refused.
TEST(Shield, PoolFollowsTheRequestAndTheUpgrades) {
  struct Row {
    const char* label;
    uint32_t tip;
    bool orchard;
    std::string want;  // the pool, or the failure
  };
  const Row rows[] = {
      {"orchard asked before NU1: sapling", 100, true, "sapling"},
      {"orchard asked from NU1", 16'528, true, "orchard"},
      {"sapling asked from NU1", 16'528, false, "sapling"},
      {"sapling asked at NU2",
       52'062, false,
       "OrchardOnly: Tovalin Testnet is Orchard only from block 52063 (NU2): mined coins are shielded into Orchard "
       "(shield without --pool)"},
      {"orchard asked at NU2", 52'062, true, "orchard"},
  };
  for (const auto& r : rows) {
    auto o = fresh(Network::Testnet, r.tip);
    give_utxos(*o, 1, 100'000, own_address(**o));
    auto got = (*o)->shield_all(r.orchard);
    EXPECT_EQ(got ? got->pool : outcome(got), r.want) << r.label;
    if (got) {
      // The destination is the wallet's own receiver in the pool chosen.
      EXPECT_EQ(got->to, (*o)->own_receiver_text(got->pool == "orchard")) << r.label;
    }
  }

  // Regtest with the Orchard-only switch and no NU1 has no pool to shield into.
  RegtestHeights heights(0, 0);
  // With neither NU1 nor NU2 scheduled on Regtest, the Orchard-only switch forbids Sapling, and
  // Orchard has not started, so shielding is refused.
  auto o = fresh(Network::Regtest, 100);
  ASSERT_TRUE((*o)->set_orchard_only(true));
  give_utxos(*o, 1, 100'000, own_address(**o));
  EXPECT_EQ(outcome((*o)->shield_all(true)),
            "Refused: refused: shielding: Orchard payments start at NU1, which this Regtest node does not schedule "
            "(the network upgrade NU1). Until then pay a Sapling address, or a unified address that has a Sapling "
            "receiver.");
}

TEST(Shield, OneAddressOnlyItsOwnOutputsAndNeverPendingOnes) {
  // next_internal = 1 gives the wallet an internal address, so front() and back() differ.
  auto o = fresh(Network::Testnet, 100, /*next_internal=*/1);
  const std::string mine = own_address(**o);
  const std::string other = (*o)->transparent_addresses().back();
  ASSERT_NE(mine, other);
  give_utxos(*o, 2, 100'000, mine);
  give_utxos(*o, 3, 100'000, other);
  // The pending transaction spends mine's first UTXO, leaving only utxos[1] for the shield.
  o->d().pending.push_back(records::PendingTx{});
  o->d().pending.back().inputs = {tx::outpoint_text(tx::spendable_from_stored(o->d().transparent.utxos[0]))};

  auto got = (*o)->shield_address(mine, false);
  ASSERT_TRUE(got) << got.error().message();
  const tx::Plan& plan = stored_plan(**o, *got);
  ASSERT_EQ(plan.inputs.size(), 1u);
  EXPECT_EQ(plan.inputs[0].address, mine);
  EXPECT_EQ(plan.inputs[0].txid, o->d().transparent.utxos[1].txid);

  const std::string foreign = payees_of(**o).transparent;
  // A well-formed address that the wallet does not own is refused.
  EXPECT_EQ(outcome((*o)->shield_address(foreign, false)),
            "InvalidAddress: invalid address: " + foreign + " is not an address of this wallet");
}

// At tip 200, the coinbase mined at 100 counts as mature and the one at 150 does not.
TEST(MinedCoins, AMatureCoinbaseIsShieldedButNotSwept) {
  auto o = fresh(Network::Testnet, 200);
  const auto p = payees_of(**o);
  o->d().transparent.utxos = {stored(tid('c'), 0, 100'000, own_address(**o), 100, true),   // mature
                              stored(tid('d'), 0, 100'000, own_address(**o), 150, true)};  // immature
  // Sweeping never takes coinbase outputs. To a transparent address the need is the 10,000 fee
  // plus 54 dust; to a Sapling address it is 1 zat, as with shielding nothing.
  EXPECT_EQ(outcome((*o)->sweep(p.transparent)),
            "InsufficientFunds: insufficient funds: need 10054 zats, spendable 0 zats");
  EXPECT_EQ(outcome((*o)->sweep(p.sapling)), "InsufficientFunds: insufficient funds: need 1 zats, spendable 0 zats");
  // Shielding does take a mature coinbase, but only the one mined at height 100.
  auto shielded = (*o)->shield_all(false);
  ASSERT_TRUE(shielded) << shielded.error().message();
  EXPECT_EQ(stored_plan(**o, *shielded).inputs.size(), 1u);
  EXPECT_EQ(stored_plan(**o, *shielded).inputs[0].txid, tid('c'));
}

TEST(Sweep, ToATransparentAddressOnlyBeforeNu1) {
  // Tip 16,527 targets 16,528, before NU1; tip 16,528 targets 16,529, the NU1 block.
  for (uint32_t tip : {16'527u, 16'528u}) {
    auto o = fresh(Network::Testnet, tip);
    const auto p = payees_of(**o);
    give_utxos(*o, 3, 20'000, own_address(**o));
    auto to_transparent = (*o)->sweep(p.transparent);
    if (tip == 16'527) {
      ASSERT_TRUE(to_transparent) << to_transparent.error().message();
      EXPECT_EQ(to_transparent->amount, 45'000u);
      // Three inputs to one transparent output is max(3, 1) = 3 actions, 15,000 from 60,000,
      // leaving 45,000 with no change output.
      EXPECT_EQ(to_transparent->fee, 15'000u);
      EXPECT_EQ(to_transparent->kind, "transparent");
      EXPECT_TRUE(to_transparent->sweep);
      EXPECT_FALSE(to_transparent->change_to);
    } else {
      // From NU1, a sweep to a transparent address is refused as ShieldedOnly.
      EXPECT_TRUE(outcome(to_transparent).starts_with("ShieldedOnly: " + p.transparent + " is a transparent address."))
          << outcome(to_transparent);
    }
    // Into a shielded address: one output, 5,000 × (inputs + 2).
    auto to_sapling = (*o)->sweep(p.sapling);
    ASSERT_TRUE(to_sapling) << to_sapling.error().message();
    EXPECT_EQ(to_sapling->kind, "transparent");
    EXPECT_EQ(to_sapling->to, p.sapling);
    // Three inputs plus the output padded to two is 5 actions, 25,000, leaving 35,000.
    EXPECT_EQ(to_sapling->fee, 25'000u);
    EXPECT_EQ(to_sapling->amount, 35'000u);
    EXPECT_EQ(to_sapling->pool, "sapling");
    EXPECT_TRUE(to_sapling->sweep);
    auto to_orchard = (*o)->sweep(p.orchard);
    // Orchard is reachable only when the target is the NU1 block; before it, the sweep is refused.
    EXPECT_EQ(to_orchard ? to_orchard->pool : outcome(to_orchard),
              tip == 16'528 ? "orchard" : "Refused: refused: " + p.orchard + ": Orchard payments start at block "
                                          "16529 (the network upgrade NU1). Until then pay a Sapling address, or a "
                                          "unified address that has a Sapling receiver.");
  }
}

// Only the source address's outputs are spent; the other address's two 20,000 coins and its 90,000
// coin stay put.
TEST(SweepAddress, SpendsOnlyTheOutputsOfTheTrimmedSource) {
  auto o = fresh(Network::Testnet, 100, /*next_internal=*/1);
  const auto p = payees_of(**o);
  const std::string mine = own_address(**o);
  const std::string other = (*o)->transparent_addresses().back();
  give_utxos(*o, 2, 20'000, other);
  give_utxos(*o, 3, 20'000, mine);
  give_utxos(*o, 1, 90'000, other);

  for (const std::string& dest : {p.transparent, p.sapling}) {
    // The source text is trimmed of spaces and tabs before it is matched.
    auto got = (*o)->sweep_address(" " + mine + "\t", dest);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->transparent_inputs, 3u) << dest;
    EXPECT_EQ(got->input_total, 60'000u) << dest;
  }
  const std::string foreign = p.transparent;
  EXPECT_EQ(outcome((*o)->sweep_address(foreign, p.sapling)),
            "InvalidAddress: invalid address: " + foreign + " is not an address of this wallet");
}

// Tip 20,000 is after NU1 and before NU2. Two notes: 2 Sapling spends + 2 padded Orchard outputs =
// 4 actions, 20,000, leaving 80,000; three notes give 25,000, leaving 125,000. One note needs the
// 20,000 fee plus 54 dust.
TEST(Move, SaplingNotesIntoTheOwnOrchardReceiver) {
  struct Row {
    const char* label;
    uint32_t tip;
    size_t notes;
    uint64_t value;
    std::string want;  // "spends/fee/amount" or the failure
  };
  const Row rows[] = {
      {"two notes", 20'000, 2, 50'000, "2/20000/80000"},
      {"three notes", 20'000, 3, 50'000, "3/25000/125000"},
      {"one note one zat short", 20'000, 1, 20'053,
       "InsufficientFunds: insufficient funds: need 20054 zats, spendable 20053 zats"},
      {"no notes", 20'000, 0, 0, "InsufficientFunds: insufficient funds: need 1 zats, spendable 0 zats"},
      {"before NU1", 100, 2, 50'000,
       "Refused: refused: moving to Orchard: Orchard payments start at block 16529 (the network upgrade NU1). Until "
       "then pay a Sapling address, or a unified address that has a Sapling receiver."},
      {"NU2 next", 52'062, 2, 50'000,
       "OrchardOnly: Tovalin Testnet is Orchard only from block 52063 (NU2): Sapling notes can no longer be spent, "
       "so they cannot be moved"},
  };
  // A fresh wallet per row keeps notes and previews from leaking between rows.
  for (const auto& r : rows) {
    auto o = fresh(Network::Testnet, r.tip);
    give_sapling_notes(*o, r.notes, r.value);
    auto got = (*o)->move_to_orchard();
    const std::string shape = got ? std::to_string(got->shielded_spends) + "/" + std::to_string(got->fee) + "/" +
                                        std::to_string(got->amount)
                                  : outcome(got);
    EXPECT_EQ(shape, r.want) << r.label;
    if (!got) continue;
    EXPECT_EQ(got->kind, "move");
    EXPECT_EQ(got->pool, "orchard");
    EXPECT_EQ(got->to, (*o)->own_receiver_text(true));
    // Every note is spent.
    EXPECT_EQ(stored_plan(**o, *got).sapling_spends.size(), r.notes);
  }
}

// The wallet holds only the seeded wallet's unified full viewing key, so every spending operation
// must be refused with the capability it lacks.
TEST(WatchOnly, EveryOperationNamesWhatItNeeds) {
  auto seeded = fresh(Network::Testnet, 100);
  const auto p = payees_of(**seeded);
  auto o = std::make_unique<Opened>();
  records::WalletData d;
  d.network = Network::Testnet;
  // The watch-only data carries the encoded viewing key, a "ufvk" label and 0.
  d.watch_only = records::WatchOnlyData{util::secret_text(*(*seeded)->keys().encode_ufvk(Network::Testnet)), "ufvk", 0};
  auto lock = storage::lock_wallet(o->dir.path() / "w.wallet");
  ASSERT_TRUE(lock);
  auto w = wallet::Wallet::from_data(o->dir.path() / "w.wallet", util::secret_text("pw"), std::move(d),
                                     std::move(*lock));
  ASSERT_TRUE(w) << w.error().message();
  o->w.emplace(std::move(*w));
  make_fresh(**o, 100);
  // Auto-sync stays on: the refusal comes before any sync.

  auto refusal = [](const std::string& subject) {
    return "WatchOnly: watch-only wallet: " + subject +
           ", and this wallet has only a viewing key. It can show deposits and balances but never spend; send from "
           "the wallet that holds the seed.";
  };
  wallet::Wallet& wo = **o;
  const std::vector<records::Payment> payments = {{p.sapling, 1'000, std::nullopt}};
  EXPECT_EQ(outcome(wo.send(p.sapling, 1'000, std::nullopt)), refusal("sending needs a spending key"));
  EXPECT_EQ(outcome(wo.send_from_shielded(p.sapling, 1'000, std::nullopt)), refusal("sending needs a spending key"));
  EXPECT_EQ(outcome(wo.prepare_withdrawal(payments)), refusal("sending needs a spending key"));
  EXPECT_EQ(outcome(wo.sweep(p.sapling)), refusal("sweeping needs a spending key"));
  EXPECT_EQ(outcome(wo.sweep_address(p.transparent, p.sapling)), refusal("sweeping needs a spending key"));
  EXPECT_EQ(outcome(wo.shield_all(true)), refusal("shielding needs a spending key"));
  EXPECT_EQ(outcome(wo.move_to_orchard()), refusal("moving notes needs a spending key"));
}

}  // namespace
