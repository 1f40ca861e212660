/*
 * Tests the exchange address book and address verdicts on the ExchangeWallet fixture. Each test
 * sets the tip through `tw->data().transparent.height`, adds notes with
 * `add_sapling`/`add_orchard` (address, height, value, txid), calls one `exchange` function and
 * compares its result. The functions covered are: making deposit addresses, mapping an address or
 * `#index` text back to an index, totals received by confirmations, verdicts on withdrawal targets
 * by tip height, and the balance split by pool. A note at height 1000 has 1 confirmation and one
 * at 900 has 101, so the scanned height is 1000.
 */
#include <gtest/gtest.h>

#include "exchange/book.hpp"
#include "exchange/verdict.hpp"
#include "exchange_support.hpp"
#include "transparent/keys.hpp"

namespace {

using extest::ExchangeWallet;
using records::AddressKind;

// Indices must rise from one call to the next. An empty label is stored as no label. Lookup trims
// surrounding whitespace. The stored book keeps both entries in the order they were created.
TEST_F(ExchangeWallet, NewDepositAddressesAreStoredWithIncreasingIndices) {
  auto a = exchange::new_deposit_address(w(), AddressKind::Unified, "customer 1");
  ASSERT_TRUE(a) << a.error().message();
  auto b = exchange::new_deposit_address(w(), AddressKind::Sapling, "");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_LT(a->index, b->index);
  EXPECT_EQ(a->address, w().unified_address_at(a->index)->address);
  EXPECT_EQ(b->label, std::nullopt) << "an empty label is no label";
  EXPECT_EQ(b->created_height, 1000u);
  EXPECT_EQ(*exchange::deposit_index_of(w(), b->address), b->index);
  EXPECT_EQ(*exchange::deposit_index_of(w(), "  " + a->address + "\n"), a->index);
  auto stored = testsupport::read_wallet_data(tw->path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->exchange.addresses, (std::vector<records::BookEntry>{*a, *b}));
}

// A 257-byte label has to fail before any diversifier is used, so `next_diversifier` is unchanged
// afterwards. The limit is inclusive: 256 bytes still succeeds.
TEST_F(ExchangeWallet, LabelBoundIsCheckedBeforeAnIndexIsUsed) {
  const auto before = state().next_diversifier;
  auto r = exchange::new_deposit_address(w(), AddressKind::Unified, std::string(257, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid amount: label longer than 256 bytes");
  EXPECT_EQ(state().next_diversifier, before);
  EXPECT_TRUE(exchange::new_deposit_address(w(), AddressKind::Unified, std::string(256, 'x')));
}

// Height 52061 is the last at which a Sapling deposit address may be made. From 52062 on, the
// request fails with `OrchardOnly`, while a unified address still works.
TEST_F(ExchangeWallet, SaplingDepositAddressEndsAtNu2) {
  tw->data().transparent.height = 52061;
  EXPECT_TRUE(exchange::new_deposit_address(w(), AddressKind::Sapling, std::nullopt));
  tw->data().transparent.height = 52062;
  auto r = exchange::new_deposit_address(w(), AddressKind::Sapling, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, util::ErrorKind::OrchardOnly);
  EXPECT_NE(r.error().message().find("Tovalin Testnet is Orchard only: deposit addresses are unified"),
            std::string::npos);
  EXPECT_TRUE(exchange::new_deposit_address(w(), AddressKind::Unified, std::nullopt));
}

// The Sapling index at 5 comes from the fixture rather than being taken as 5, so the lookup is
// compared against `i5`.
TEST_F(ExchangeWallet, IndexOfForeignAndMixedAddresses) {
  auto other = keys::WalletKeys::from_seed(std::vector<uint8_t>(64, 7), extest::kTestnet);
  const auto foreign_sapling = other->keys.sapling_address_at(0)->second;
  const auto s5 = sapling_at(5);
  const uint64_t i5 = static_cast<uint64_t>(sapling_index_at(5));
  // Our Orchard receiver beside someone else's Sapling receiver: ours counts.
  auto mixed = address::encode_unified(extest::kTestnet, orchard_at(9), foreign_sapling);
  // Ours at Orchard index 9 together with a foreign Sapling receiver still resolves to 9.
  EXPECT_EQ(*exchange::deposit_index_of(w(), *mixed), 9u);
  // Both receivers are ours but sit at different indices (9 and Sapling 5), so no single index can
  // be given.
  auto split = address::encode_unified(extest::kTestnet, orchard_at(9), s5);
  EXPECT_EQ(exchange::deposit_index_of(w(), *split).error().message(),
            "invalid address: " + *split + ": its receivers are at different indices");
  auto theirs = address::encode_sapling(extest::kTestnet, foreign_sapling);
  EXPECT_EQ(exchange::deposit_index_of(w(), theirs).error().message(),
            "invalid address: " + theirs + " is not a deposit address of this wallet");
  EXPECT_EQ(*exchange::deposit_index_of(w(), address::encode_sapling(extest::kTestnet, s5)), i5);
  // A transparent address is refused before any ownership check, because it is not Sapling or
  // unified.
  auto taddr = transparent::p2pkh_address(extest::kTestnet, std::array<uint8_t, 20>{});
  EXPECT_EQ(exchange::deposit_index_of(w(), taddr).error().message(),
            "invalid address: " + taddr + " is not a Sapling or unified address of Testnet");
}

// With minconf 10, the 30 at 101 confirmations counts as received and the 7 at 1 confirmation
// counts as pending. Minconf 1 makes both received (37). Minconf 1000 makes both pending (37). The
// third note, at the next index, is not counted for this address.
TEST_F(ExchangeWallet, ReceivedByHashIndex) {
  auto e = exchange::new_deposit_address(w(), AddressKind::Unified, "bob");
  ASSERT_TRUE(e);
  add_orchard(orchard_at(e->index), 1000, 7, extest::txid_of(1));  // 1 confirmation
  add_orchard(orchard_at(e->index), 900, 30, extest::txid_of(2));  // 101 confirmations
  add_orchard(orchard_at(e->index + 1), 900, 99, extest::txid_of(3));

  struct Case {
    std::string text;
    uint32_t minconf;
    uint64_t received, pending;
  };
  // `#n` and ` #+n ` (spaces, plus sign) select the same index as the address text itself.
  const Case cases[] = {{"#" + std::to_string(e->index), 10, 30, 7},
                        {" #+" + std::to_string(e->index) + " ", 1, 37, 0},
                        {e->address, 1000, 0, 37}};
  for (const auto& c : cases) {
    auto s = exchange::received_by_address(w(), c.text, c.minconf);
    ASSERT_TRUE(s) << c.text << ": " << s.error().message();
    EXPECT_EQ(s->address, e->address);
    EXPECT_EQ(s->label, std::optional<std::string>("bob"));
    EXPECT_TRUE(s->in_address_book);
    EXPECT_EQ(s->deposits.size(), 2u);
    EXPECT_EQ(s->received, c.received) << c.text;
    EXPECT_EQ(s->pending, c.pending) << c.text;
  }
  // An index without book entry: the first row's address, or the text itself.
  auto rows = exchange::received_by_address(w(), "#" + std::to_string(e->index + 1), 1);
  EXPECT_EQ(rows->address, w().unified_address_at(e->index + 1)->address);
  EXPECT_FALSE(rows->in_address_book);
  auto none = exchange::received_by_address(w(), "#7", 1);
  EXPECT_EQ(none->address, "#7");
  EXPECT_EQ(none->received + none->pending, 0u);

  // Rejected forms: empty index, lone sign, negative, non-digit, 2^64 (one past the uint64 range),
  // and a space inside the text.
  for (std::string bad : {"#", "#+", "#-1", "#a", "#18446744073709551616", "# 5"}) {
    auto r = exchange::received_by_address(w(), bad, 1);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid address: " + bad);
  }
}

// Each case's address is wrapped in a space and a line feed, and it must come back trimmed.
TEST_F(ExchangeWallet, AddressVerdicts) {
  const auto& k = w().keys();
  const std::string sapling = address::encode_sapling(extest::kTestnet, sapling_at(0));
  const std::string ua_both = *address::encode_unified(extest::kTestnet, orchard_at(3), sapling_at(3));
  const std::string ua_orchard = *address::encode_unified(extest::kTestnet, orchard_at(3), std::nullopt);
  const std::string taddr = transparent::p2pkh_address(extest::kTestnet, std::array<uint8_t, 20>{});
  const std::string main_taddr = transparent::p2pkh_address(chainspec::Network::Mainnet, std::array<uint8_t, 20>{});
  (void)k;
  struct Case {
    uint32_t tip;
    std::string text;
    std::string kind;
    bool valid, payable;
    std::optional<std::string> pool;
    std::string reason_part;  // empty: no reason
  };
  // The case rows show the rules. Sapling is payable up to 52061 but not at 52062. An Orchard-only
  // unified address is not payable at 100 but could be at 20000. A unified address with both
  // receivers pays Sapling at 100 and Orchard at 20000. Transparent addresses are valid but never
  // payable, and their reason changes with height. A Mainnet address, a malformed `u1` text and a
  // 1 MiB string are all invalid.
  const Case cases[] = {
      {52061, sapling, "sapling", true, true, "sapling", ""},
      {52062, sapling, "sapling", true, false, std::nullopt, "Tovalin Testnet is Orchard only, so no transaction"},
      {100, ua_orchard, "unified", true, false, std::nullopt, "only an Orchard receiver, and Orchard payments start"},
      {100, ua_both, "unified", true, true, "sapling", ""},
      {20000, ua_both, "unified", true, true, "orchard", ""},
      {100, taddr, "transparent", true, false, std::nullopt, "exchange withdrawals pay Sapling or unified"},
      {20000, taddr, "transparent", true, false, std::nullopt, "transparent addresses only receive mined coins"},
      {100, main_taddr, "invalid", false, false, std::nullopt, "Mainnet"},
      {100, "u1qqqq", "invalid", false, false, std::nullopt, "invalid address"},
      {100, std::string(1 << 20, 'q'), "invalid", false, false, std::nullopt, "invalid address"},
  };
  for (const auto& c : cases) {
    tw->data().transparent.height = c.tip;
    const auto v = exchange::validate_address(w(), " " + c.text + "\n");
    // Messages show only the first 60 characters, so the 1 MiB case does not flood the output.
    const std::string shown = c.text.substr(0, 60);
    EXPECT_EQ(v.address, c.text) << shown;
    EXPECT_EQ(v.kind, c.kind) << shown;
    EXPECT_EQ(v.valid, c.valid) << shown;
    EXPECT_EQ(v.can_withdraw_to, c.payable) << shown;
    EXPECT_EQ(v.pays_pool, c.pool) << shown;
    if (c.reason_part.empty())
      EXPECT_EQ(v.reason, std::nullopt) << shown;
    else
      EXPECT_NE(v.reason.value_or("").find(c.reason_part), std::string::npos) << shown << ": " << v.reason.value_or("");
  }
  tw->data().transparent.height = 100;
  // `own_index` is filled only for addresses of this wallet. Here that is the pair at index 3.
  EXPECT_EQ(exchange::validate_address(w(), ua_both).own_index, std::optional<uint64_t>(3));
  EXPECT_EQ(exchange::validate_address(w(), taddr).own_index, std::nullopt);
}

// With minconf 10: the Sapling balance is 50, because the 5 has only 1 confirmation and is
// unconfirmed. The Orchard balance is 700 (11 confirmations) plus the 40000 of internal change;
// the spent 9000 is left out. The total is 50 + 40700 + 5 = 40755.
TEST_F(ExchangeWallet, BalanceByConfirmations) {
  tw->data().transparent.height = 20000;  // NU1 active: Orchard spendable
  add_sapling(sapling_at(1), 1000, 5, extest::txid_of(1));               // 1 conf
  add_sapling(sapling_at(1), 900, 50, extest::txid_of(2));               // 101 conf
  add_orchard(orchard_at(1), 990, 700, extest::txid_of(3));              // 11 conf
  add_orchard(orchard_at(1), 900, 9000, extest::txid_of(4)).spent_in = extest::txid_of(5);
  add_orchard(*w().keys().orchard_internal_address(), 800, 40000, extest::txid_of(6)).internal = true;

  const auto b10 = exchange::balance(w(), 10);
  EXPECT_EQ(b10.sapling, 50u);
  EXPECT_EQ(b10.orchard, 40700u) << "change counts, spent notes do not";
  EXPECT_EQ(b10.unconfirmed, 5u);
  EXPECT_EQ(b10.total, 40755u);
  EXPECT_EQ(b10.scanned_height, std::optional<uint32_t>(1000));
  EXPECT_TRUE(b10.spends_visible);
  EXPECT_TRUE(b10.spendable_now.has_value());
  // Minconf 0 or 1 treats every note as confirmed. Minconf 12 also moves the 700 at 11
  // confirmations into unconfirmed: 5 + 700 = 705.
  for (uint32_t minconf : {0u, 1u}) EXPECT_EQ(exchange::balance(w(), minconf).unconfirmed, 0u);
  EXPECT_EQ(exchange::balance(w(), 12).unconfirmed, 705u);
}

}  // namespace
