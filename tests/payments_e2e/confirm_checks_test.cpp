// The checks of a confirmation that come before any proof: the stored
// entry, the caller's copy, its age, the chain view, the inputs and the
// upgrade rules, judged again after the preview was made; and the pending
// record of a signed transparent payment.
#include <gtest/gtest.h>

#include <functional>

#include "payments/fixture.hpp"
#include "support/wallet_support.hpp"
#include "tx/transaction.hpp"
#include "tx/transparent_plan.hpp"
#include "tx/transparent_sign.hpp"
#include "util/hex.hpp"

namespace {

using namespace paytest;

// A Testnet wallet at `tip` whose first external address holds one output
// of 100,000 zats.
struct TransparentCase {
  // The opened wallet, kept alive for the rest of the test.
  std::unique_ptr<Opened> o;
  // The wallet's first external address, which owns the single stored output.
  std::string own;
  // A foreign transparent address that the preview pays.
  std::string payee;
  // The preview as it was made, which also acts as the caller's copy.
  wallet::Preview preview;
};

constexpr uint64_t kHeld = 100'000;

// Builds the wallet and a stored preview paying `payment`. With `coinbase`, the output is a mined
// one at height 1, and the allow-coinbase switch is turned on so that the plan may spend it.
// Otherwise the output is an ordinary one at height tip - 5.
TransparentCase transparent_case(uint32_t tip, uint64_t payment, bool coinbase = false) {
  TransparentCase c;
  c.o = fresh(Network::Testnet, tip);
  c.own = (*c.o)->transparent_addresses().at(0);
  c.payee = payees_of(**c.o).transparent;
  (*c.o)->data().transparent.utxos = {stored(tid('1'), 0, kHeld, c.own, coinbase ? 1 : tip - 5, coinbase)};
  if (coinbase) {
    EXPECT_TRUE((*c.o)->set_allow_unshielded_coinbase(true));
  }
  auto plan = tx::plan_transparent_payment((*c.o)->spendable_utxos(), payment);
  EXPECT_TRUE(plan) << outcome(plan);
  auto to = address::decode_transparent(Network::Testnet, c.payee);
  EXPECT_TRUE(to);
  auto p = (*c.o)->preview_transparent_plan(c.payee, *to, std::move(*plan), false);
  EXPECT_TRUE(p) << outcome(p);
  c.preview = *p;
  return c;
}

// A Testnet wallet at `tip` holding a Sapling note of 40,000 zats and an
// Orchard note of 60,000 zats (with NU1 active), and a preview that spends
// the first (`orchard` false) or the second, paying 20,000 zats.
struct ShieldedCase {
  std::unique_ptr<Opened> o;
  wallet::Preview preview;
};

// Distinct 64-character nullifiers, so a pending record can name exactly one of the two notes.
const std::string kSaplingNf = "5" + std::string(63, 'a');
const std::string kOrchardNf = "6" + std::string(63, 'b');

// Builds the plan by hand. Sapling: 40,000 = 20,000 + 10,000 fee + 10,000 change. Orchard: 60,000
// = 20,000 + 10,000 fee + 30,000 Orchard change. With `with_input`, a stored 5,000-zat transparent
// output is spent too and added to the change (15,000 or 35,000).
ShieldedCase shielded_case(uint32_t tip, bool orchard, bool with_input = false) {
  ShieldedCase c;
  c.o = fresh(Network::Testnet, tip);
  auto& tipnotes = *(*c.o)->data().sapling->tip;
  tipnotes.notes = {sapling_note(40'000, kSaplingNf)};
  tipnotes.orchard_notes = {orchard_note(60'000, kOrchardNf)};
  const Payees p = payees_of(**c.o);
  tx::Plan plan;
  if (orchard) {
    plan.recipient = to(RecipientKind::Orchard, p.orchard, 0);
    plan.orchard_spends = {{kOrchardNf, 60'000}};
    plan.change = 30'000;
    plan.change_orchard = true;
  } else {
    plan.recipient = to(RecipientKind::Sapling, p.sapling, 0);
    plan.sapling_spends = {{kSaplingNf, 40'000}};
    plan.change = 10'000;
  }
  if (with_input) {
    (*c.o)->data().transparent.utxos = {stored(tid('2'), 3, 5'000, (*c.o)->transparent_addresses().at(0))};
    plan.inputs = {candidate(tid('2'), 3, 5'000, (*c.o)->transparent_addresses().at(0))};
    plan.change += 5'000;
  }
  plan.amount = 20'000;
  plan.fee = 10'000;
  auto made = (*c.o)->make_preview(orchard ? p.orchard : p.sapling, "shielded", std::move(plan), false);
  EXPECT_TRUE(made) << outcome(made);
  c.preview = *made;
  return c;
}

// Makes the stored entry of `id` `age` seconds old.
void age_entry(wallet::Wallet& w, const std::string& id, uint64_t age) {
  // Taking the entry removes it, so it is put back with its new creation time.
  auto entry = w.take_preview(id);
  ASSERT_TRUE(entry);
  entry->created = util::unix_now() - age;
  w.insert_preview(std::move(*entry));
}

const std::string kInputGone =
    "PreviewStale: preview is stale: an input was spent or is no longer spendable; preview again";
const std::string kNoteGone =
    "PreviewStale: preview is stale: a shielded note was spent or is no longer spendable; preview again";

// The caller's copy must equal the stored entry in every field. A modified copy is refused, and
// the entry is already taken by that first attempt, so even the untouched copy then fails as
// unknown. No pending record is written and the change counter does not move.
TEST(ConfirmPreview, TheEntryIsTakenAtTheFirstAttemptAndTheCallersCopyMustBeTheOneMade) {
  struct Row {
    const char* name;
    std::function<void(wallet::Preview&)> change;
  };
  const Row rows[] = {
      {"fee", [](wallet::Preview& p) { p.fee += 1; }},
      {"amount", [](wallet::Preview& p) { p.amount -= 1; }},
      {"to", [](wallet::Preview& p) { p.to += "x"; }},
      {"change_to", [](wallet::Preview& p) { p.change_to.reset(); }},
      {"memo", [](wallet::Preview& p) { p.memo = "hi"; }},
      {"expiry", [](wallet::Preview& p) { p.expiry_height -= 1; }},
      {"a payment added", [](wallet::Preview& p) { p.payments.push_back({p.to, p.amount, "x"}); }},
      {"sweep", [](wallet::Preview& p) { p.sweep = true; }},
  };
  for (const auto& row : rows) {
    auto c = transparent_case(100, 50'000);
    wallet::Preview changed = c.preview;
    row.change(changed);
    EXPECT_EQ(outcome((*c.o)->sign_preview(changed)),
              "PreviewStale: preview is stale: preview was modified; preview again")
        << row.name;
    EXPECT_TRUE((*c.o)->previews().empty()) << row.name;
    // The unchanged copy is no use any more either.
    EXPECT_EQ(outcome((*c.o)->sign_preview(c.preview)),
              "PreviewStale: preview is stale: unknown preview id; preview again")
        << row.name;
    EXPECT_TRUE((*c.o)->data().pending.empty()) << row.name;
    EXPECT_EQ((*c.o)->data().next_internal, 0u) << row.name;
  }
}

// The age limit is 600 seconds. The bound is inclusive, and an entry created in the future is not
// counted as old.
TEST(ConfirmPreview, APreviewMayBeConfirmedUpTo600SecondsAfterItWasMade) {
  // 601 seconds: refused before anything else is looked at.
  auto old = transparent_case(100, 50'000);
  age_entry(**old.o, old.preview.id, 601);
  EXPECT_EQ(outcome((*old.o)->sign_preview(old.preview)),
            "PreviewStale: preview is stale: preview older than 10 minutes; preview again");

  // 600 seconds: the age passes and the next check speaks (the input is
  // gone). Tried again if the clock ticked during the call.
  bool judged = false;
  // The entry is aged exactly 600 seconds against the current second. If the clock ticks during
  // the call, the entry is 601 seconds old and is refused for age, so that attempt is discarded.
  // Up to five attempts are made.
  for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
    auto c = transparent_case(100, 50'000);
    (*c.o)->data().transparent.utxos.clear();
    const uint64_t before = util::unix_now();
    age_entry(**c.o, c.preview.id, 600);
    const auto got = outcome((*c.o)->sign_preview(c.preview));
    if (util::unix_now() != before) continue;
    judged = true;
    EXPECT_EQ(got, kInputGone);
  }
  EXPECT_TRUE(judged);

  // An entry made "later" than now (a clock set back) counts as new.
  auto ahead = transparent_case(100, 50'000);
  (*ahead.o)->data().transparent.utxos.clear();
  auto entry = (*ahead.o)->take_preview(ahead.preview.id);
  entry->created = util::unix_now() + 3600;
  (*ahead.o)->insert_preview(std::move(*entry));
  EXPECT_EQ(outcome((*ahead.o)->sign_preview(ahead.preview)), kInputGone);
}

// Every row changes the wallet after the preview was made and expects confirmation to judge the
// preview again. A failure still takes the entry and leaves the change counter untouched.
TEST(ConfirmPreview, ATransparentPreviewIsJudgedAgainUnderTheWalletsCurrentState) {
  struct Row {
    const char* name;
    std::function<void(wallet::Wallet&)> change;
    std::string want;
  };
  const Row rows[] = {
      {"output gone", [](wallet::Wallet& w) { w.data().transparent.utxos.clear(); }, kInputGone},
      {"output named by a pending transaction",
       [](wallet::Wallet& w) {
         records::PendingTx p;
         p.txid = tid('9');
         // A pending transaction naming the previewed outpoint makes the coin unavailable, just as
         // if it were gone.
         p.inputs = {tx::outpoint_text(tid('1'), 0)};
         w.data().pending.push_back(p);
       },
       kInputGone},
      {"change index moved", [](wallet::Wallet& w) { ASSERT_TRUE(w.next_transparent_address(1)); },
       "PreviewStale: preview is stale: change index moved; preview again"},
      {"NU1 reached",
       [](wallet::Wallet& w) {
         // A tip of 16528 makes the next block 16529, the NU1 height given in the refusal message
         // further down. From there, transparent-to-transparent payments are refused.
         make_fresh(w, 16528);
       },
       "ShieldedOnly: transparent-to-transparent payments are not allowed on this network"},
      {"shielded-only switch", [](wallet::Wallet& w) { w.set_shielded_only(true); },
       "ShieldedOnly: transparent-to-transparent payments are not allowed on this network"},
      {"chain view stale", [](wallet::Wallet& w) { w.set_chain_info(std::nullopt); },
       "NotSynced: not ready to send: the wallet has not reached the node yet"},
  };
  for (const auto& row : rows) {
    auto c = transparent_case(100, 50'000);
    row.change(**c.o);
    const uint32_t next_internal = (*c.o)->data().next_internal;
    EXPECT_EQ(outcome((*c.o)->sign_preview(c.preview)), row.want) << row.name;
    EXPECT_TRUE((*c.o)->previews().empty()) << row.name;
    EXPECT_EQ((*c.o)->data().next_internal, next_internal) << row.name;
  }

  // A mined output spendable only under the allow-coinbase switch is gone
  // once the switch is off.
  auto mined = transparent_case(200, 50'000, true);
  // The mined output was previewed with the switch on. Once the switch is off it no longer counts
  // as spendable.
  ASSERT_TRUE((*mined.o)->set_allow_unshielded_coinbase(false));
  EXPECT_EQ(outcome((*mined.o)->sign_preview(mined.preview)), kInputGone);
}

TEST(ConfirmPreview, AShieldedPreviewIsJudgedAgainUnderTheWalletsCurrentState) {
  struct Row {
    const char* name;
    uint32_t tip;
    bool orchard;
    std::function<void(wallet::Wallet&)> change;
    std::string want;
  };
  // Builds a row change that adds a pending record naming the given outpoints and nullifiers.
  auto pending_with = [](std::vector<std::string> inputs, std::vector<std::string> nullifiers) {
    return [=](wallet::Wallet& w) {
      records::PendingTx p;
      p.txid = tid('9');
      p.inputs = inputs;
      p.nullifiers = nullifiers;
      w.data().pending.push_back(p);
    };
  };
  const Row rows[] = {
      {"Sapling note spent", 100, false,
       [](wallet::Wallet& w) { w.data().sapling->tip->notes[0].spent_in = tid('7'); }, kNoteGone},
      {"Sapling note named by a pending transaction", 100, false, pending_with({}, {kSaplingNf}), kNoteGone},
      {"Orchard note gone", 17'000, true, [](wallet::Wallet& w) { w.data().sapling->tip->orchard_notes.clear(); },
       kNoteGone},
      {"Orchard note named by a pending transaction", 17'000, true, pending_with({}, {kOrchardNf}), kNoteGone},
      {"transparent input gone", 100, false, [](wallet::Wallet& w) { w.data().transparent.utxos.clear(); },
       kInputGone},
      {"transparent input named by a pending transaction", 100, false,
       pending_with({tx::outpoint_text(tid('2'), 3)}, {}), kInputGone},
      // The chain went back below NU1 since the preview was made.
      {"Orchard before NU1", 16'600, true, [](wallet::Wallet& w) { make_fresh(w, 16'000); },
       "Refused: refused: this payment: Orchard payments start at block 16529 (the network upgrade NU1). Until "
       "then pay a Sapling address, or a unified address that has a Sapling receiver."},
      {"Sapling after NU2", 52'000, false, [](wallet::Wallet& w) { make_fresh(w, 52'062); },
       "OrchardOnly: this payment spends or creates a Sapling note, and Tovalin Testnet is Orchard only from "
       "block 52063 (NU2); preview it again"},
      {"chain view stale", 100, false, [](wallet::Wallet& w) { w.data().transparent.height = 99; },
       "NotSynced: not ready to send: the transparent balance is from block 99, the node is at 100"},
  };
  for (const auto& row : rows) {
    // Every row carries a transparent input as well, so the transparent-input rows have something
    // to remove.
    auto c = shielded_case(row.tip, row.orchard, /*with_input=*/true);
    row.change(**c.o);
    EXPECT_EQ(outcome((*c.o)->sign_preview(c.preview)), row.want) << row.name;
    EXPECT_TRUE((*c.o)->previews().empty()) << row.name;
  }
}

TEST(ConfirmPreview, AWatchOnlyWalletCannotSign) {
  // The seeded wallet exists only to provide a real viewing key for the watch-only wallet.
  auto seeded = fresh(Network::Testnet, 100);
  const auto ufvk = (*seeded)->keys().encode_ufvk(Network::Testnet);
  ASSERT_TRUE(ufvk);
  records::WalletData d;
  d.network = Network::Testnet;
  d.watch_only = records::WatchOnlyData{util::secret_text(*ufvk), "ufvk", 0};
  auto w = testsupport::build_temp_wallet(std::move(d));
  ASSERT_TRUE(w->built);
  wallet::Preview p;
  // The id was never stored. The watch-only refusal comes before any lookup of the preview entry.
  p.id = std::string(32, 'a');
  EXPECT_EQ(outcome((*w)->sign_preview(p)),
            "WatchOnly: watch-only wallet: signing needs a spending key, and this wallet has only a viewing key. It "
            "can show deposits and balances but never spend; send from the wallet that holds the seed.");
}

// Expected values for a 50,000 payment from one 100,000 coin: a fee of 10,000 and change of
// 40,000.
TEST(ConfirmPreview, ASignedTransparentPaymentIsRecordedAndSavedBeforeItIsReturned) {
  auto c = transparent_case(100, 50'000);
  ASSERT_EQ(c.preview.fee, 10'000u);
  ASSERT_EQ(c.preview.change, 40'000u);
  ASSERT_TRUE(c.preview.change_to);
  // Lower bound for the record's creation time, which is checked below.
  const uint64_t before = util::unix_now();
  auto signed_tx = (*c.o)->sign_preview(c.preview);
  ASSERT_TRUE(signed_tx) << outcome(signed_tx);
  EXPECT_EQ(signed_tx->preview, c.preview);
  EXPECT_EQ(signed_tx->expiry_height, c.preview.expiry_height);
  EXPECT_TRUE((*c.o)->previews().empty());

  // The transaction pays the payee first and the change address second.
  auto raw = util::from_hex(signed_tx->raw_hex);
  ASSERT_TRUE(raw);
  auto t = tx::parse_transaction(*raw);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->txid.reversed_hex(), signed_tx->txid);
  EXPECT_EQ(t->expiry_height, signed_tx->expiry_height);
  ASSERT_EQ(t->vout.size(), 2u);
  EXPECT_EQ(t->vout[0].value, 50'000u);
  EXPECT_EQ(t->vout[1].value, 40'000u);
  const std::string change_to = *c.preview.change_to;
  const auto change_addr = address::decode_transparent(Network::Testnet, change_to);
  ASSERT_TRUE(change_addr);
  // The second output pays the change address carried by the preview.
  EXPECT_EQ(t->vout[1].script_pubkey, tx::output_script(*change_addr));

  // The change address is derived and registered now.
  EXPECT_EQ((*c.o)->data().next_internal, 1u);
  // The change key is registered now, so later scans can recognise the change output.
  EXPECT_TRUE((*c.o)->transparent_keys().contains(change_to));

  records::PendingTx want;
  want.txid = signed_tx->txid;
  want.inputs = {tx::outpoint_text(tid('1'), 0)};
  want.to = c.payee;
  want.amount = 50'000;
  want.fee = 10'000;
  want.change = 40'000;
  want.change_address = change_to;
  want.expiry_height = signed_tx->expiry_height;
  // A reorganisation may mine it up to 20 below the block it is built for.
  want.window_from = (*c.o)->next_height() - wallet::kReorgDepth;
  EXPECT_EQ(signed_tx->window_from, want.window_from);
  // A transparent payment spends no note, so this is 0.
  EXPECT_EQ(signed_tx->lowest_note, 0u);
  ASSERT_EQ((*c.o)->data().pending.size(), 1u);
  // The creation time is the only field not known in advance. It is taken from the record and
  // checked to lie between the start and the end of the signing.
  want.created = (*c.o)->data().pending[0].created;
  EXPECT_GE(want.created, before);
  EXPECT_LE(want.created, util::unix_now());
  EXPECT_EQ((*c.o)->data().pending[0], want);

  // Both the record and the advanced counter are in the file.
  auto file = testsupport::read_wallet_data((*c.o)->path());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->pending.size(), 1u);
  EXPECT_EQ(file->pending[0], want);
  EXPECT_EQ(file->next_internal, 1u);

  // The outputs it spends are no longer offered.
  EXPECT_TRUE((*c.o)->spendable_utxos().empty());
}

TEST(ConfirmPreview, APaymentWithoutChangeLeavesTheChangeCounterAlone) {
  // 100,000 = 90,000 + the fee of one input and one output.
  auto c = transparent_case(100, 90'000);
  // No change means no change address and no advance of the internal counter.
  ASSERT_EQ(c.preview.change, 0u);
  ASSERT_FALSE(c.preview.change_to);
  auto signed_tx = (*c.o)->sign_preview(c.preview);
  ASSERT_TRUE(signed_tx) << outcome(signed_tx);
  EXPECT_EQ((*c.o)->data().next_internal, 0u);
  ASSERT_EQ((*c.o)->data().pending.size(), 1u);
  EXPECT_FALSE((*c.o)->data().pending[0].change_address);
  auto t = tx::parse_transaction(*util::from_hex(signed_tx->raw_hex));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->vout.size(), 1u);
}

}  // namespace
