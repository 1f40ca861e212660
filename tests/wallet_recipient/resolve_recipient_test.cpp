// Orchard recipients adapted to the next block, and the expiry guard of
// transactions with transparent parts.
#include <gtest/gtest.h>

#include <string>

#include "support.hpp"

using chainspec::Network;
using wallet::RecipientKind;
using namespace recipient_test;

namespace {

// Only the height and the time are filled in; blocks is the tip, so each payment targets block tip
// + 1.
rpc::ChainInfo tip_info(uint32_t blocks) {
  rpc::ChainInfo info;
  info.blocks = blocks;
  info.time = util::unix_now();
  return info;
}

// start is either "block N" or the phrase for a Regtest node that schedules no NU1, so one
// template covers every refusal row.
std::string not_yet(const std::string& payee, const std::string& start) {
  return "refused: " + payee + ": Orchard payments start at " + start +
         " (the network upgrade NU1). Until then pay a Sapling address, or a unified address that has a Sapling "
         "receiver.";
}

}  // namespace

// Orchard is paid only when the next block, tip + 1, is at or past NU1; before that a payee with a
// Sapling receiver falls back to it and one without is refused. For example, a Testnet tip of
// 16528 makes the next block 16529, which is NU1, so the Orchard receiver is kept.
TEST(ResolveRecipient, OrchardRecipientsFollowTheRealNu1Height) {
  enum Payee { OrchardSapling, OrchardOnly };
  struct Row {
    const char* label;
    Network net;
    uint32_t nu1, nu2;
    uint32_t tip;
    bool shielded_only, orchard_only;
    Payee payee;
    std::string refusal_start;  // empty: paid (Sapling before NU1, Orchard from it)
    bool orchard;
  };
  // On Regtest, nu1 = 0 means NU1 is not scheduled; an NU2 height without an NU1, as in the row
  // with NU2 at 50, is still refused that way. Under orchard_only, a payee with a Sapling receiver
  // is refused rather than falling back.
  const Row rows[] = {
      {"testnet tip 100 falls back to sapling", Network::Testnet, 0, 0, 100, false, false, OrchardSapling, "", false},
      {"testnet next block is NU1", Network::Testnet, 0, 0, 16528, false, false, OrchardSapling, "", true},
      {"testnet orchard only before NU1", Network::Testnet, 0, 0, 100, false, false, OrchardOnly, "block 16529",
       false},
      {"testnet orchard only at NU1", Network::Testnet, 0, 0, 16528, false, false, OrchardOnly, "", true},
      {"regtest NU1 not scheduled", Network::Regtest, 0, 0, 100, false, false, OrchardOnly,
       "NU1, which this Regtest node does not schedule", false},
      {"regtest before scheduled NU1", Network::Regtest, 300, 0, 100, false, false, OrchardOnly, "block 300", false},
      {"regtest shielded only keeps NU1", Network::Regtest, 300, 0, 100, true, false, OrchardSapling, "", false},
      {"regtest orchard only before NU1", Network::Regtest, 300, 0, 100, false, true, OrchardSapling, "block 300",
       false},
      {"regtest NU2 before NU1", Network::Regtest, 0, 50, 100, false, false, OrchardSapling,
       "NU1, which this Regtest node does not schedule", false},
      {"regtest after NU1", Network::Regtest, 300, 0, 299, false, false, OrchardOnly, "", true},
      {"mainnet fresh wallet", Network::Mainnet, 0, 0, 0, false, false, OrchardOnly, "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Held for this row only, so each row's Regtest heights set the upgrade schedule seen by the
    // wallet opened next.
    RegtestHeights heights(r.nu1, r.nu2);
    auto o = seeded(r.net, 0);
    // Replaces the tip taken from the stored transparent height, so the row's tip decides the next
    // block.
    o->w->set_chain_info(tip_info(r.tip));
    o->w->set_shielded_only(r.shielded_only);
    if (r.orchard_only) {
      ASSERT_TRUE(o->w->set_orchard_only(true));
    }
    const Payees p = payees_of(*o->w);
    const std::string payee = r.payee == OrchardSapling ? p.orchard_sapling : p.orchard;

    // Checking classifies by address only: both payees come back as Orchard whatever the height,
    // and the height applies only in resolve_recipient.
    auto checked = o->w->check_recipient(payee, "for you");
    ASSERT_TRUE(checked) << checked.error().message();
    ASSERT_EQ(checked->kind, RecipientKind::Orchard);
    // Set after checking so that the fallback rows can show the amount carried over to the Sapling
    // recipient.
    checked->amount = 12345;
    auto got = o->w->resolve_recipient(*checked);
    if (!r.refusal_start.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, util::ErrorKind::Refused);
      EXPECT_EQ(got.error().message(), not_yet(payee, r.refusal_start));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    if (r.orchard) {
      EXPECT_EQ(*got, *checked);
    } else {
      EXPECT_EQ(got->kind, RecipientKind::Sapling);
      EXPECT_EQ(got->address, p.sapling);
      EXPECT_EQ(got->memo, checked->memo);
      EXPECT_EQ(got->amount, 12345u);
    }
  }
}

TEST(ResolveRecipient, OtherKindsPassUnchangedAndABrokenOrchardAddressIsRefused) {
  auto o = seeded(Network::Testnet, 100);
  const Payees p = payees_of(*o->w);
  for (const std::string& payee : {p.sapling, p.transparent, p.unified_sapling}) {
    auto checked = o->w->check_recipient(payee, std::nullopt);
    ASSERT_TRUE(checked);
    auto got = o->w->resolve_recipient(*checked);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *checked);
  }
  // Marked Orchard but carrying a Sapling address text, so resolving has to parse the address
  // itself rather than trust the kind.
  wallet::Recipient broken{RecipientKind::Orchard, p.sapling, empty_memo_hex(), 1};
  auto got = o->w->resolve_recipient(broken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid address: " + p.sapling + " is not a unified address");
}

// The guard returns the expiry height for a given target block. Transparent parts are refused from
// NU1 on, and always under shielded_only.
TEST(TransparentExpiryGuard, RefusesTransparentPartsFromNu1AndUnderShieldedOnly) {
  const std::string testnet_refusal =
      "this payment is a transparent address. Tovalin payments are shielded: transparent addresses (qm…) only "
      "receive mined coins. Pay a unified (qutest1…) or Sapling (qtestsapling1…) address instead. To spend mined "
      "coins, shield them first.";
  struct Row {
    const char* label;
    uint32_t target;
    bool transparent;
    bool shielded_only;
    std::optional<uint32_t> expiry;  // none: refused
  };
  // The expiry is target + 40, cut to stay before the next upgrade. For example, 16500 + 40 passes
  // NU1 at 16529, so it is cut to 16528. A target of 52050 is cut to 52062, the last block before
  // NU2. Shielded-only rows without transparent parts keep the plain 100 + 40 = 140.
  const Row rows[] = {
      {"well before NU1", 100, true, false, 140},
      {"window cut below NU1", 16500, true, false, 16528},
      {"last block before NU1", 16528, true, false, 16528},
      {"at NU1", 16529, true, false, std::nullopt},
      {"shielded at NU1", 16529, false, false, 16569},
      {"shielded window ends before NU2", 52050, false, false, 52062},
      {"shielded only with transparent parts", 100, true, true, std::nullopt},
      {"shielded only without transparent parts", 100, false, true, 140},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto o = seeded(Network::Testnet, 100);
    o->w->set_shielded_only(r.shielded_only);
    auto got = o->w->transparent_expiry_guard(r.target, r.transparent);
    if (r.expiry) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *r.expiry);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, util::ErrorKind::ShieldedOnly);
      EXPECT_EQ(got.error().message(), testnet_refusal);
    }
  }
}

TEST(TransparentExpiryGuard, RegtestWithoutNu1HasNoLimitUnlessShieldedOnly) {
  RegtestHeights heights(0, 0);
  auto o = seeded(Network::Regtest, 100);
  // With no NU1 scheduled there is no cap, so a target of 101 gives 101 + 40 = 141.
  auto open = o->w->transparent_expiry_guard(101, true);
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, 141u);
  o->w->set_shielded_only(true);
  // shielded_only still refuses, and the message names the Regtest prefixes in place of the
  // Testnet ones.
  auto refused = o->w->transparent_expiry_guard(101, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "this payment is a transparent address. Tovalin payments are shielded: transparent addresses (qm…) only "
            "receive mined coins. Pay a unified (quregtest1…) or Sapling (qregtestsapling1…) address instead. To "
            "spend mined coins, shield them first.");
}
