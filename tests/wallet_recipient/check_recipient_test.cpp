// Payee checks: which pool a payee text is paid in at the next block, and
// the refusals of the payment rules.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support.hpp"
#include "tx/memo_hex.hpp"
#include "util/hex.hpp"

using chainspec::Network;
using wallet::RecipientKind;
using namespace recipient_test;

namespace {

std::string kind_name(RecipientKind k) {
  switch (k) {
    case RecipientKind::Transparent: return "Transparent";
    case RecipientKind::Sapling: return "Sapling";
    case RecipientKind::Orchard: return "Orchard";
  }
  // Reached only for a value outside the three enumerators, so the function returns on every path.
  return "?";
}

// "Kind address" for a recipient, "ErrorName: message" for a refusal.
std::string outcome(const util::Result<wallet::Recipient>& r) {
  // A refusal reads "Name: message", which is why the expected() texts start with names such as
  // "ShieldedOnly: ".
  if (!r) return std::string(r.error().name()) + ": " + r.error().message();
  return kind_name(r->kind) + " " + r->address;
}

// The texts a network's refusals use.
struct NetTexts {
  // The texts are per network. nu2_suffix is empty for Mainnet, whose refusals name no block.
  std::string name, unified_start, transparent_start, payable, nu2_suffix;
};

NetTexts texts_of(Network net) {
  switch (net) {
    case Network::Testnet:
      return {"Testnet", "qutest1…", "qm…", "a unified (qutest1…) or Sapling (qtestsapling1…) address",
              " from block 52063 (NU2)"};
    case Network::Regtest:
      // This suffix assumes Regtest NU2 at 200, the height the tests set with RegtestHeights(100,
      // 200).
      return {"Regtest", "quregtest1…", "qm…", "a unified (quregtest1…) or Sapling (qregtestsapling1…) address",
              " from block 200 (NU2)"};
    case Network::Mainnet:
      return {"Mainnet", "qu1…", "Q1…", "a unified address (qu1…)", ""};
  }
  return {};
}

// Names the outcome each payee column expects. expected() turns it into the exact text that
// outcome() should produce.
enum Want {
  Sap,         // Sapling, paid to the Sapling receiver's own address
  Orch,        // Orchard, paid to the unified text
  Tr,          // Transparent, paid to the receiver's own address
  RefT,        // transparent refusal, Sapling still payable
  RefTU,       // transparent refusal, only unified payable
  RefO,        // no Orchard receiver, with the network's NU2 suffix
  RefON,       // no Orchard receiver, without a suffix
  NoRecv,      // nothing this wallet can pay
};

// Builds the full expected text for one payee. The two lambdas hold the shared transparent and
// Orchard refusal templates, filled with the network texts from texts_of.
std::string expected(Want want, Network net, const std::string& payee, const Payees& p) {
  const NetTexts t = texts_of(net);
  auto transparent_refusal = [&](const std::string& instead) {
    return "ShieldedOnly: " + payee +
           " is a transparent address. Tovalin payments are shielded: transparent addresses (" + t.transparent_start +
           ") only receive mined coins. Pay " + instead + " instead. To spend mined coins, shield them first.";
  };
  auto orchard_refusal = [&](const std::string& suffix) {
    return "OrchardOnly: " + payee + " has no Orchard receiver. Tovalin " + t.name + " is Orchard only" + suffix +
           ": no transaction can pay a Sapling address. Ask for a unified address (" + t.unified_start +
           ") instead.";
  };
  switch (want) {
    case Sap: return "Sapling " + p.sapling;
    case Orch: return "Orchard " + payee;
    // A unified text whose only receiver is P2SH is expected to be paid at p.p2sh. Any other
    // transparent case is expected at p.transparent.
    case Tr: return "Transparent " + (payee == p.unified_p2sh ? p.p2sh : p.transparent);
    // RefT offers the network's payable text (unified or Sapling on Testnet and Regtest). RefTU
    // names only the unified prefix, for when Sapling is refused too.
    case RefT: return transparent_refusal(t.payable);
    case RefTU: return transparent_refusal("a unified address (" + t.unified_start + ")");
    case RefO: return orchard_refusal(t.nu2_suffix);
    case RefON: return orchard_refusal("");
    case NoRecv: return "InvalidAddress: invalid address: " + payee + " has no receiver this wallet can pay";
  }
  return {};
}

}  // namespace

// Labels name the next block: tip 16528 checks block 16529. After NU1 the transparent payees get
// RefT and Sapling is still paid. After NU2 the plain transparent payee gets RefTU, while
// transparent-only unified texts get RefO. The Orchard-only row still pays the plain transparent
// address; the shielded-only row refuses it.
TEST(CheckRecipient, PayeeKindsUnderEachUpgradeStateAndSwitch) {
  struct Row {
    const char* label;
    Network net;
    uint32_t tip;
    bool shielded_only;
    bool orchard_only;
    // sapling, unified O+S, unified O, unified S, unified P2PKH, unified P2SH, unknown only, transparent
    std::array<Want, 8> want;
  };
  const Row rows[] = {
      {"regtest before NU1", Network::Regtest, 50, false, false, {Sap, Orch, Orch, Sap, Tr, Tr, NoRecv, Tr}},
      {"regtest between NU1 and NU2", Network::Regtest, 150, false, false,
       {Sap, Orch, Orch, Sap, RefT, RefT, NoRecv, RefT}},
      {"regtest after NU2", Network::Regtest, 250, false, false, {RefO, Orch, Orch, RefO, RefO, RefO, RefO, RefTU}},
      {"regtest shielded only", Network::Regtest, 50, true, false, {Sap, Orch, Orch, Sap, RefT, RefT, NoRecv, RefT}},
      {"regtest orchard only", Network::Regtest, 50, false, true, {RefON, Orch, Orch, RefON, RefON, RefON, RefON, Tr}},
      {"testnet next block 16528", Network::Testnet, 16527, false, false, {Sap, Orch, Orch, Sap, Tr, Tr, NoRecv, Tr}},
      {"testnet next block 16529", Network::Testnet, 16528, false, false,
       {Sap, Orch, Orch, Sap, RefT, RefT, NoRecv, RefT}},
      {"testnet next block 52062", Network::Testnet, 52061, false, false,
       {Sap, Orch, Orch, Sap, RefT, RefT, NoRecv, RefT}},
      {"testnet next block 52063", Network::Testnet, 52062, false, false,
       {RefO, Orch, Orch, RefO, RefO, RefO, RefO, RefTU}},
      {"mainnet fresh wallet", Network::Mainnet, 0, false, false, {RefO, Orch, Orch, RefO, RefO, RefO, RefO, RefTU}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // These heights make the Regtest rows and the Regtest NU2 suffix in texts_of agree.
    RegtestHeights heights(100, 200);
    auto o = seeded(r.net, r.tip);
    o->w->set_shielded_only(r.shielded_only);
    if (r.orchard_only) {
      ASSERT_TRUE(o->w->set_orchard_only(true));
    }
    const Payees p = payees_of(*o->w);
    // The order must match the column comment on Row::want.
    const std::array<std::string, 8> texts = {p.sapling,       p.orchard_sapling, p.orchard,         p.unified_sapling,
                                              p.unified_p2pkh, p.unified_p2sh,    p.unified_unknown, p.transparent};
    for (size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE("payee " + std::to_string(i));
      // No memo is given, so the memo checks below see only what check_recipient adds by default.
      auto got = o->w->check_recipient(texts[i], std::nullopt);
      EXPECT_EQ(outcome(got), expected(r.want[i], r.net, texts[i], p));
      // A refusal carries no recipient fields to check.
      if (!got) continue;
      // Shielded recipients carry the empty memo, transparent ones none.
      if (got->kind == RecipientKind::Transparent) {
        EXPECT_FALSE(got->memo.has_value());
      } else {
        EXPECT_EQ(got->memo, empty_memo_hex());
      }
      // check_recipient leaves the amount at 0.
      EXPECT_EQ(got->amount, 0u);
    }
  }
}

// The P2SH receiver of a unified text resolves to a standalone P2SH address. It decodes back as
// P2SH with test_hash(). Mainnet is not covered here.
TEST(CheckRecipient, P2shReceiverIsPaidAtItsOwnP2shAddress) {
  for (Network net : {Network::Testnet, Network::Regtest}) {
    auto o = seeded(net, 10);
    const Payees p = payees_of(*o->w);
    auto got = o->w->check_recipient(p.unified_p2sh, std::nullopt);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->kind, RecipientKind::Transparent);
    EXPECT_EQ(got->address, p.p2sh);
    auto decoded = address::decode_transparent(net, got->address);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind, address::TransparentAddr::Kind::P2sh);
    EXPECT_EQ(decoded->hash, test_hash());
  }
}

TEST(CheckRecipient, PayeeTextIsTrimmedOfUnicodeWhiteSpace) {
  auto o = seeded(Network::Testnet, 100);
  const Payees p = payees_of(*o->w);
  // The padding mixes ASCII white space with the ideographic space U+3000 and the paragraph
  // separator U+2029. All of it must be trimmed before decoding.
  const std::string pad_front = " \t\n\u3000", pad_back = "\r\n\u2029 ";
  struct Row {
    std::string payee;
    RecipientKind kind;
    std::string address;
  };
  const Row rows[] = {
      {p.sapling, RecipientKind::Sapling, p.sapling},
      {p.orchard_sapling, RecipientKind::Orchard, p.orchard_sapling},
      {p.transparent, RecipientKind::Transparent, p.transparent},
  };
  for (const auto& r : rows) {
    auto got = o->w->check_recipient(pad_front + r.payee + pad_back, std::nullopt);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->kind, r.kind);
    EXPECT_EQ(got->address, r.address);
  }
  // A refusal quotes the trimmed text.
  auto later = seeded(Network::Testnet, 20000);
  auto refused = later->w->check_recipient(pad_front + p.transparent + pad_back, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, util::ErrorKind::ShieldedOnly);
  EXPECT_TRUE(refused.error().text.starts_with(p.transparent + " is a transparent address.")) << refused.error().text;
}

// The memo limit is 512 bytes of UTF-8, not 512 characters. Example: 256 two-byte characters make
// 512 bytes and are accepted; adding "a" makes 513 and is refused. An empty memo on a transparent
// payee counts as none, while a non-empty one is refused, with different texts for plain and
// transparent-only unified payees.
TEST(CheckRecipient, MemoRules) {
  auto o = seeded(Network::Testnet, 100);
  const Payees p = payees_of(*o->w);
  const std::string two_byte = "\u00e9";  // 2 bytes in UTF-8
  std::string multibyte_512, multibyte_513;
  for (int i = 0; i < 256; ++i) multibyte_512 += two_byte;
  multibyte_513 = multibyte_512 + "a";
  // Pads the text with zero bytes to the full 512-byte field before hex, so the expected memo
  // always covers the whole field.
  auto hex_of = [](const std::string& text) {
    std::string field = text;
    field.resize(512, '\0');
    return util::to_hex(std::span(reinterpret_cast<const uint8_t*>(field.data()), field.size()));
  };
  struct Row {
    const char* label;
    std::string payee;
    std::optional<std::string> memo;
    std::string want;  // memo hex ("-" for none) or the error message
  };
  const Row rows[] = {
      {"empty memo on transparent", p.transparent, std::string(), "-"},
      {"no memo on transparent", p.transparent, std::nullopt, "-"},
      {"memo on transparent", p.transparent, std::string("x"),
       "invalid address: a memo needs a shielded (Sapling or unified) recipient"},
      {"memo on transparent-only unified", p.unified_p2pkh, std::string("x"),
       "invalid address: a memo needs a shielded recipient"},
      {"empty memo on transparent-only unified", p.unified_p2pkh, std::string(), "-"},
      {"empty memo on sapling", p.sapling, std::string(), empty_memo_hex()},
      {"text memo on orchard", p.orchard, std::string("thanks"), hex_of("thanks")},
      {"512 bytes", p.sapling, std::string(512, 'a'), hex_of(std::string(512, 'a'))},
      {"513 bytes", p.sapling, std::string(513, 'a'), "invalid amount: memo is longer than 512 bytes"},
      {"512 bytes of two-byte characters", p.unified_sapling, multibyte_512, hex_of(multibyte_512)},
      {"513 bytes with two-byte characters", p.orchard_sapling, multibyte_513,
       "invalid amount: memo is longer than 512 bytes"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Converts the row's optional string to the optional string_view that check_recipient takes. A
    // nullopt row passes no memo at all.
    std::optional<std::string_view> memo;
    if (r.memo) memo = *r.memo;
    auto got = o->w->check_recipient(r.payee, memo);
    if (!got) {
      EXPECT_EQ(got.error().message(), r.want);
      continue;
    }
    // A missing memo compares as "-", matching the rows that expect none.
    EXPECT_EQ(got->memo.value_or("-"), r.want);
  }
}

// Decoder refusals pass through unchanged. Mainnet addresses on a Testnet wallet give
// WrongNetwork; empty, blank and junk text give InvalidAddress.
TEST(CheckRecipient, DecoderRefusalsComeThrough) {
  auto o = seeded(Network::Testnet, 100);
  auto other = seeded(Network::Mainnet, 100);
  const Payees mainnet = payees_of(*other->w);
  struct Row {
    std::string payee;
    util::ErrorKind kind;
  };
  const Row rows[] = {
      {mainnet.orchard_sapling, util::ErrorKind::WrongNetwork},
      {mainnet.transparent, util::ErrorKind::WrongNetwork},
      {"", util::ErrorKind::InvalidAddress},
      {"   ", util::ErrorKind::InvalidAddress},
      {"not an address", util::ErrorKind::InvalidAddress},
  };
  for (const auto& r : rows) {
    auto got = o->w->check_recipient(r.payee, std::nullopt);
    ASSERT_FALSE(got) << r.payee;
    EXPECT_EQ(got.error().kind, r.kind) << r.payee << ": " << got.error().message();
  }
}

// Mainnet refuses Sapling even at tip 0. Its message carries no " from block" suffix.
TEST(CheckRecipient, MainnetRefusesSaplingAtEveryHeightWithoutSuffix) {
  for (uint32_t tip : {0u, 1u, 100000u}) {
    auto o = seeded(Network::Mainnet, tip);
    const Payees p = payees_of(*o->w);
    auto got = o->w->check_recipient(p.sapling, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, util::ErrorKind::OrchardOnly);
    EXPECT_EQ(got.error().message(),
              p.sapling +
                  " has no Orchard receiver. Tovalin Mainnet is Orchard only: no transaction can pay a Sapling "
                  "address. Ask for a unified address (qu1…) instead.");
  }
}

// The Testnet text names block 52063 and the Mainnet text names none. Regtest at tip 300 with NU2
// at 200 refuses as OrchardOnly. After the Orchard-only switch, its text has no suffix.
TEST(RefusalTexts, ShieldPoolErrorNamesNetworkAndNu2) {
  RegtestHeights heights(100, 200);
  auto testnet = seeded(Network::Testnet, 60000);
  auto mainnet = seeded(Network::Mainnet, 5);
  auto regtest = seeded(Network::Regtest, 300);
  EXPECT_EQ(testnet->w->shield_pool_error().message(),
            "Tovalin Testnet is Orchard only from block 52063 (NU2): mined coins are shielded into Orchard (shield "
            "without --pool)");
  EXPECT_EQ(mainnet->w->shield_pool_error().message(),
            "Tovalin Mainnet is Orchard only: mined coins are shielded into Orchard (shield without --pool)");
  EXPECT_EQ(regtest->w->shield_pool_error().kind, util::ErrorKind::OrchardOnly);
  ASSERT_TRUE(regtest->w->set_orchard_only(true));
  EXPECT_EQ(regtest->w->shield_pool_error().message(),
            "Tovalin Regtest is Orchard only: mined coins are shielded into Orchard (shield without --pool)");
}
