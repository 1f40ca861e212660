// Previews: fresh ids, what a preview shows of its plan, the expiry height
// its pools allow, the change address of a transparent plan, and the map of
// previews waiting for confirmation.
#include <gtest/gtest.h>

#include <regex>

#include "tx/memo_hex.hpp"
#include "tx/transparent_plan.hpp"
#include "payments/fixture.hpp"

namespace {

using namespace paytest;

// A plan as the planner makes it: one Sapling note paying a recipient.
tx::Plan sapling_plan(const std::string& address, uint64_t change, bool change_orchard = false) {
  tx::Plan plan;
  // The recipient's own value is 0 here, so the plan's amount of 20,000 is the whole payment. An
  // extra recipient of 3,000 raises the shown amount to 23,000.
  plan.recipient = to(RecipientKind::Sapling, address, 0);
  // The spend is 30,000 plus the change, so it covers the amount of 20,000, the fee of 10,000 and
  // the change. With a change of 7,000 the spend is 37,000, and that figure is what the totals
  // test adds into input_total.
  plan.sapling_spends = {{"aa", 30'000 + change}};
  plan.amount = 20'000;
  plan.fee = 10'000;
  plan.change = change;
  plan.change_orchard = change_orchard;
  return plan;
}

// Builds a wallet that holds only a viewing key: the unified full viewing key encoded from a
// freshly seeded wallet, stored as watch-only data. It then turns auto-sync off and brings the
// wallet to height 100. EXPECT_ rather than ASSERT_ is used because a gtest fatal assertion cannot
// return from a function that returns a value.
std::unique_ptr<Opened> watch_only_wallet(Network net) {
  auto seeded = fresh(net, 100);
  const auto ufvk = (*seeded)->keys().encode_ufvk(net);
  EXPECT_TRUE(ufvk);
  auto o = std::make_unique<Opened>();
  records::WalletData d;
  d.network = net;
  d.watch_only = records::WatchOnlyData{util::secret_text(*ufvk), "ufvk", 0};
  const auto path = o->dir.path() / "watch.wallet";
  auto lock = storage::lock_wallet(path);
  EXPECT_TRUE(lock);
  auto w = wallet::Wallet::from_data(path, util::secret_text("pw"), std::move(d), std::move(*lock));
  EXPECT_TRUE(w) << w.error().message();
  o->w.emplace(std::move(*w));
  (*o)->set_auto_sync(false);
  make_fresh(**o, 100);
  return o;
}

// Both preview paths are compared against this whole text, so the transparent and the shielded
// refusal must give the same message.
const std::string kWatchOnly =
    "WatchOnly: watch-only wallet: sending needs a spending key, and this wallet has only a viewing key. It can "
    "show deposits and balances but never spend; send from the wallet that holds the seed.";

// Two previews of the same plan must each get a 32-character lowercase hex id, and the ids must
// differ. Each stays in previews() until take_preview removes it, and taking it again fails.
TEST(MakePreview, EveryPreviewGetsAFreshIdAndStaysStoredUntilTaken) {
  auto o = fresh(Network::Testnet, 100);
  const auto p = payees_of(**o);
  auto a = (*o)->make_preview(p.sapling, "shielded", sapling_plan(p.sapling, 0), false);
  auto b = (*o)->make_preview(p.sapling, "shielded", sapling_plan(p.sapling, 0), false);
  ASSERT_TRUE(a && b);
  const std::regex id_form("[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(a->id, id_form)) << a->id;
  EXPECT_TRUE(std::regex_match(b->id, id_form)) << b->id;
  // The plans are identical, so the id cannot be derived from the plan alone.
  EXPECT_NE(a->id, b->id);
  ASSERT_EQ((*o)->previews().size(), 2u);

  const auto& entry = (*o)->previews().at(a->id);
  EXPECT_EQ(entry.preview, *a);
  EXPECT_EQ(std::get<tx::Plan>(entry.plan), sapling_plan(p.sapling, 0));
  // The wallet was made at height 100, so the preview targets the next block, 101.
  EXPECT_EQ(entry.target_height, 101u);
  // created is in Unix seconds, and a slow run is allowed five seconds.
  EXPECT_LE(util::unix_now() - entry.created, 5u);

  auto taken = (*o)->take_preview(a->id);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->preview, *a);
  // take_preview removes the entry, so a second take of the same id finds nothing and only b
  // remains.
  EXPECT_FALSE((*o)->take_preview(a->id));
  EXPECT_EQ((*o)->previews().size(), 1u);

  // An entry under an id already there replaces it.
  wallet::PreviewEntry replacement = (*o)->previews().at(b->id);
  // The fee is changed so that the replacement can be told apart from the entry it replaces.
  replacement.preview.fee = 1;
  (*o)->insert_preview(replacement);
  EXPECT_EQ((*o)->previews().size(), 1u);
  EXPECT_EQ((*o)->previews().at(b->id).preview.fee, 1u);
}

TEST(MakePreview, ShowsTheTotalsAndTheChangeReceiverOfItsPool) {
  auto o = fresh(Network::Testnet, 20'000);
  const auto p = payees_of(**o);
  tx::Plan plan = sapling_plan(p.sapling, 7'000, true);
  plan.other_recipients = {to(RecipientKind::Orchard, p.orchard, 3'000)};
  plan.inputs = {candidate(tid('a'), 0, 1'000), candidate(tid('b'), 0, 2'000)};
  plan.orchard_spends = {{"o1", 4'000}};
  auto got = (*o)->make_preview("the payee", "transparent", plan, true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->to, "the payee");
  EXPECT_EQ(got->kind, "transparent");
  // The pool follows change_orchard, not the recipient: the recipient here is Sapling, yet the
  // pool is "orchard".
  EXPECT_EQ(got->pool, "orchard");
  EXPECT_EQ(got->amount, 23'000u);
  EXPECT_EQ(got->fee, 10'000u);
  EXPECT_EQ(got->change, 7'000u);
  // input_total sums every input kind: 37,000 of Sapling spend, 1,000 and 2,000 of transparent
  // inputs and 4,000 of Orchard spend, 44,000 in all.
  EXPECT_EQ(got->input_total, 37'000u + 1'000 + 2'000 + 4'000);
  EXPECT_EQ(got->transparent_inputs, 2u);
  // shielded_spends counts Sapling and Orchard spends together, 1 + 1. orchard_spends counts the
  // Orchard spends alone.
  EXPECT_EQ(got->shielded_spends, 2u);
  EXPECT_EQ(got->orchard_spends, 1u);
  EXPECT_EQ(got->dust, 0u);
  // Extra recipients in other_recipients raise the amount but leave payments empty.
  EXPECT_TRUE(got->payments.empty());
  EXPECT_TRUE(got->sweep);

  // The Orchard change receiver: a unified address of the internal Orchard
  // receiver alone.
  ASSERT_TRUE(got->change_to);
  auto decoded = address::decode_unified(Network::Testnet, *got->change_to);
  // Both the result and the optional it holds must be set for the address to have decoded as
  // unified.
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ((*decoded)->orchard, (*o)->keys().orchard_internal_address());
  EXPECT_FALSE((*decoded)->sapling);

  // Sapling change goes to the internal Sapling address; no change, no
  // change address, but the pool is still named.
  auto sapling_change = (*o)->make_preview(p.sapling, "shielded", sapling_plan(p.sapling, 7'000, false), false);
  ASSERT_TRUE(sapling_change);
  EXPECT_EQ(sapling_change->change_to,
            address::encode_sapling(Network::Testnet, *(*o)->keys().sapling_internal_address()));
  EXPECT_EQ(sapling_change->pool, "sapling");
  // With zero change no change address is given, yet the pool is still taken from change_orchard.
  auto no_change = (*o)->make_preview(p.sapling, "shielded", sapling_plan(p.sapling, 0, true), false);
  ASSERT_TRUE(no_change);
  EXPECT_FALSE(no_change->change_to);
  EXPECT_EQ(no_change->pool, "orchard");
}

TEST(MakePreview, OnlyATextMemoOfAShieldedFirstRecipientIsShown) {
  auto o = fresh(Network::Testnet, 100);
  const auto p = payees_of(**o);
  struct Row {
    const char* label;
    std::optional<std::string> memo_hex;
    std::optional<std::string> want;
  };
  // The tab in the text memo is shown as a space. The empty memo is not shown, and neither is a
  // 512-byte memo (1,024 hex digits) starting with ff, nor a missing memo.
  const Row rows[] = {
      {"text", *tx::memo_hex_from_text("thanks\tfor lunch"), "thanks for lunch"},
      {"empty memo", empty_memo_hex(), std::nullopt},
      {"arbitrary data", "ff" + std::string(1022, '0'), std::nullopt},
      {"no memo", std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    tx::Plan plan = sapling_plan(p.sapling, 0);
    // Only the first recipient's memo is set, since that is the only memo the preview can show.
    plan.recipient->memo = r.memo_hex;
    auto got = (*o)->make_preview(p.sapling, "shielded", plan, false);
    ASSERT_TRUE(got) << r.label;
    EXPECT_EQ(got->memo, r.want) << r.label;
  }
}

// Each row starts a wallet one block below its target and checks the expiry or refusal given by
// check_preview_pools. The same plan is also sent through make_preview, which must agree with it.
TEST(CheckPreviewPools, SaplingPlansExpireBeforeNu2AndAreRefusedFromIt) {
  struct Row {
    const char* label;
    Network net;
    uint32_t nu1, nu2;
    uint32_t target;
    bool sapling;
    std::string want;  // the expiry, or the failure
  };
  const std::string testnet_refusal =
      "OrchardOnly: this payment spends or creates a Sapling note, and Tovalin Testnet is Orchard only from block "
      "52063 (NU2); preview it again";
  const Row rows[] = {
      {"testnet 52060", Network::Testnet, 0, 0, 52'060, true, "52062"},
      {"testnet 52062", Network::Testnet, 0, 0, 52'062, true, "52062"},
      {"testnet 52063", Network::Testnet, 0, 0, 52'063, true, testnet_refusal},
      {"testnet 52063 orchard only", Network::Testnet, 0, 0, 52'063, false, "52103"},
      {"mainnet sapling", Network::Mainnet, 0, 0, 500, true,
       "OrchardOnly: this payment spends or creates a Sapling note, and Tovalin Mainnet is Orchard only; preview it "
       "again"},
      {"regtest without NU2", Network::Regtest, 0, 0, 100, true, "140"},
      {"regtest before NU2", Network::Regtest, 10, 200, 190, true, "199"},
      {"regtest at NU2", Network::Regtest, 10, 200, 200, true,
       "OrchardOnly: this payment spends or creates a Sapling note, and Tovalin Regtest is Orchard only from block "
       "200 (NU2); preview it again"},
  };
  for (const auto& r : rows) {
    // heights sets the regtest NU1 and NU2 heights for the row. A zero NU2 leaves regtest without
    // one, as the row where target 100 expires at 140 shows.
    RegtestHeights heights(r.nu1, r.nu2);
    // The wallet's height is one below the target, so the next block is the row's target.
    auto o = fresh(r.net, r.target - 1);
    const auto p = payees_of(**o);
    tx::Plan plan = r.sapling ? sapling_plan("sapling", 5'000) : tx::Plan{};
    if (!r.sapling) {
      plan.recipient = to(RecipientKind::Orchard, p.orchard, 0);
      plan.orchard_spends = {{"o1", 30'000}};
    }
    // Worked numbers: a target of 52,060 would expire at 52,100, but a Sapling plan is capped at
    // 52,062, one below the testnet NU2 at 52,063. An Orchard-only plan at 52,063 gets the full 40
    // blocks, expiring at 52,103.
    auto expiry = (*o)->check_preview_pools(r.target, plan);
    EXPECT_EQ(expiry ? std::to_string(*expiry) : outcome(expiry), r.want) << r.label;
    // make_preview stores nothing when the pools refuse.
    auto made = (*o)->make_preview("x", "shielded", plan, false);
    // A refusal from the pools makes make_preview fail as well, and when it succeeds its expiry is
    // the same as the one from check_preview_pools.
    EXPECT_EQ(made.has_value(), expiry.has_value()) << r.label;
    if (made) {
      EXPECT_EQ(made->expiry_height, *expiry) << r.label;
    }
    // Each row has its own wallet, so at most one preview is stored, and none when the pools
    // refuse.
    EXPECT_EQ((*o)->previews().size(), made ? 1u : 0u) << r.label;
  }
}

TEST(CheckPreviewPools, TransparentRecipientsExpireBeforeNu1) {
  auto o = fresh(Network::Testnet, 16'500);
  tx::Plan plan;
  plan.recipient = to(RecipientKind::Transparent, payees_of(**o).transparent, 0);
  plan.sapling_spends = {{"aa", 50'000}};
  // The target 16,501 plus 40 would give 16,541, but a transparent recipient caps the expiry at
  // 16,528, the block before the target from which transparent payments are refused.
  auto expiry = (*o)->check_preview_pools(16'501, plan);
  ASSERT_TRUE(expiry);
  EXPECT_EQ(*expiry, 16'528u);
  (*o)->set_shielded_only(true);
  EXPECT_TRUE(outcome((*o)->check_preview_pools(16'501, plan)).starts_with("ShieldedOnly: this payment is a "));
  (*o)->set_shielded_only(false);
  // With the switch off again, a target of 16,529 is still refused, because that height itself is
  // past the cap.
  EXPECT_TRUE(outcome((*o)->check_preview_pools(16'529, plan)).starts_with("ShieldedOnly: this payment is a "));
}

TEST(PreviewTransparentPlan, ChangeGoesToTheNextInternalAddressWithoutAdvancingIt) {
  auto o = fresh(Network::Testnet, 1'000, /*next_internal=*/3);
  const auto p = payees_of(**o);
  const auto dest = address::decode_transparent(Network::Testnet, p.transparent);
  ASSERT_TRUE(dest);
  // One 50,000 input pays 20,000, with a fee of 10,000 and change of 20,000.
  auto plan = tx::plan_transparent_payment(std::vector{candidate(tid('a'), 0, 50'000)}, 20'000);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->change, 20'000u);

  auto seed = (*o)->seed();
  ASSERT_TRUE(seed);
  // The expected change address is the key at index 3, the next_internal value given to fresh, on
  // branch 1.
  auto secret = transparent::derive_secret(Network::Testnet, *seed, 1, 3);
  ASSERT_TRUE(secret);
  const std::string change_address = transparent::address_of_secret(Network::Testnet, *secret);

  auto first = (*o)->preview_transparent_plan(p.transparent, *dest, *plan, false);
  auto second = (*o)->preview_transparent_plan(p.transparent, *dest, *plan, true);
  ASSERT_TRUE(first && second) << outcome(first);
  EXPECT_EQ(first->change_to, change_address);
  EXPECT_EQ(second->change_to, change_address);
  // Both previews name the same change address, and next_internal stays 3, so previewing does not
  // use up the index.
  EXPECT_EQ((*o)->data().next_internal, 3u);
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->kind, "transparent");
  // A transparent-only plan names no shielded pool.
  EXPECT_EQ(first->pool, "");
  EXPECT_EQ(first->amount, 20'000u);
  EXPECT_EQ(first->input_total, 50'000u);
  EXPECT_EQ(first->transparent_inputs, 1u);
  // Height 1,000 gives target 1,001, and 40 blocks later is 1,041.
  EXPECT_EQ(first->expiry_height, 1'041u);
  EXPECT_FALSE(first->sweep);
  EXPECT_TRUE(second->sweep);

  // The stored plan keeps the destination and the change index, so that confirming can use the
  // address shown here.
  const auto& stored = std::get<wallet::TransparentPreviewPlan>((*o)->previews().at(first->id).plan);
  EXPECT_EQ(stored.plan, *plan);
  EXPECT_EQ(stored.to, *dest);
  EXPECT_TRUE(stored.has_change);
  EXPECT_EQ(stored.change_index, 3u);

  auto sweep = tx::plan_sweep_all(std::vector{candidate(tid('a'), 0, 50'000)});
  ASSERT_TRUE(sweep);
  // plan_sweep_all makes no change, so no change address is shown and has_change is false.
  auto no_change = (*o)->preview_transparent_plan(p.transparent, *dest, *sweep, true);
  ASSERT_TRUE(no_change);
  EXPECT_FALSE(no_change->change_to);
  EXPECT_FALSE(std::get<wallet::TransparentPreviewPlan>((*o)->previews().at(no_change->id).plan).has_change);
}

TEST(PreviewTransparentPlan, RefusedFromNu1UnderShieldedOnlyForBadPlansAndInWatchOnlyWallets) {
  const auto plan = *tx::plan_sweep_all(std::vector{candidate(tid('a'), 0, 50'000)});
  const std::string dest_text = transparent::p2pkh_address(Network::Testnet, hash_of(1));
  const auto dest = *address::decode_transparent(Network::Testnet, dest_text);
  const std::string refusal = "ShieldedOnly: " + dest_text + " is a transparent address.";

  // A wallet at 16,528 targets 16,529, the height from which the testnet refuses transparent
  // destinations.
  auto at_nu1 = fresh(Network::Testnet, 16'528);
  EXPECT_TRUE(outcome((*at_nu1)->preview_transparent_plan(dest_text, dest, plan, false)).starts_with(refusal));
  auto switched = fresh(Network::Testnet, 100);
  (*switched)->set_shielded_only(true);
  EXPECT_TRUE(outcome((*switched)->preview_transparent_plan(dest_text, dest, plan, false)).starts_with(refusal));

  auto o = fresh(Network::Testnet, 100);
  // The fee is lowered by 5,000 and the payment raised by 5,000, so the plan still balances and
  // only the fee rule is broken.
  tx::TransparentPlan bad = plan;
  bad.fee = 5'000;
  bad.payment += 5'000;
  EXPECT_EQ(outcome((*o)->preview_transparent_plan(dest_text, dest, bad, false)),
            "Internal: internal error: fee is not the ZIP-317 fee");
  // A refused plan leaves no preview behind.
  EXPECT_TRUE((*o)->previews().empty());

  // A watch-only wallet refuses both the transparent path and the shielded path with the same
  // message, and stores nothing.
  auto watch = watch_only_wallet(Network::Testnet);
  EXPECT_EQ(outcome((*watch)->preview_transparent_plan(dest_text, dest, plan, false)), kWatchOnly);
  EXPECT_EQ(outcome((*watch)->make_preview("x", "shielded", sapling_plan("x", 0), false)), kWatchOnly);
  EXPECT_TRUE((*watch)->previews().empty());
}

}  // namespace
