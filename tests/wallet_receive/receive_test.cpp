// Receiving addresses: which transparent address `receive` offers, the
// Sapling and unified addresses, and the diversifier bookkeeping.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "address/address.hpp"
#include "fixture.hpp"
#include "keys/address_row.hpp"
#include "records/json.hpp"
#include "transparent/keys.hpp"
#include "viewkey/viewkey.hpp"

using chainspec::Network;
using keys::u128;
using receive_test::RegtestHeights;
using receive_test::tip_info;

namespace {

// Formats a 128-bit index as decimal text with the records formatter; the tests use it to build
// the "dN" suffix of expected derivation paths and to label traced rows.
std::string decimal(u128 v) { return records::u128_to_string(v); }

// Builds a 64-character txid: 62 zeros, then n padded to two digits. For example, 1 gives 62 zeros
// followed by "01", and 12 gives 62 zeros followed by "12". The length is 64 for n from 0 to 99.
std::string txid_of(int n) { return std::string(62, '0') + (n < 10 ? "0" : "") + std::to_string(n); }

// Pays `addr` through a stored unspent output.
void pay_by_utxo(wallet::Wallet& w, const std::string& addr) {
  // The output is added only to the in-memory state and nothing is saved. Any wallet file that
  // exists afterwards was written by the call under test.
  records::StoredUtxo u;
  u.address = addr;
  u.txid = txid_of(1);
  u.satoshis = 5000;
  u.height = 10;
  w.data().transparent.utxos.push_back(u);
}

// Pays `addr` in the stored history only: the coin was spent since and
// no unspent output remains.
void pay_by_history(wallet::Wallet& w, const std::string& addr) {
  records::TxInfo tx;
  tx.txid = txid_of(2);
  tx.height = 10;
  // Output 0 has no address, so the search for used addresses must skip it. The paid output is
  // index 1.
  tx.outputs.push_back({7000, std::nullopt});  // a script without an address
  tx.outputs.push_back({5000, addr});
  w.data().transparent.txs[tx.txid] = tx;
  records::TxInfo spend;
  spend.txid = txid_of(3);
  spend.height = 11;
  // This transaction spends output 1 of the paying transaction. Afterwards the address appears
  // only in the stored history and has no unspent output.
  spend.inputs.push_back({tx.txid, 1});
  w.data().transparent.txs[spend.txid] = spend;
}

// BIP44 external path with coin type 1, which is the value every ReceiveAddress test expects on
// Testnet.
std::string external_path(uint32_t index) { return "m/44'/1'/0'/0/" + std::to_string(index); }

}  // namespace

TEST(ReceiveAddress, OffersTheFirstUnpaidExternalAddress) {
  enum class Paid { No, ByUtxo, ByHistory };
  struct Row {
    const char* what;
    uint32_t next_external;
    Paid paid;  // how external index 0 was paid
    uint32_t shown;
    uint32_t next_external_after;
    bool saved;
  };
  // Traced rows: when index 0 is unpaid, it is shown and nothing is derived or saved. When index 0
  // is paid and next_external is 1, index 1 is derived, next_external becomes 2 and the file is
  // written. When next_external is 3, index 1 already exists, so it is shown without deriving or
  // saving.
  const Row rows[] = {
      {"fresh wallet", 1, Paid::No, 0, 1, false},
      {"index 0 has an unspent output", 1, Paid::ByUtxo, 1, 2, true},
      {"index 0 was paid and spent", 1, Paid::ByHistory, 1, 2, true},
      {"index 1 already derived", 3, Paid::ByUtxo, 1, 3, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto data = receive_test::seeded_data(Network::Testnet);
    data.next_external = r.next_external;
    // The temporary wallet has no file until something saves it. That lets read_back below tell
    // whether the call wrote one.
    auto o = testsupport::open_temp_wallet(std::move(data));
    auto& w = *o->w;
    const std::string first = w.transparent_addresses().at(0);
    if (r.paid == Paid::ByUtxo) pay_by_utxo(w, first);
    if (r.paid == Paid::ByHistory) pay_by_history(w, first);
    // Both kinds of payment, an unspent output or history alone, must mark index 0 as used.
    EXPECT_EQ(w.used_transparent_addresses().contains(first), r.paid != Paid::No);

    auto row = w.receive_address();
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->kind, address::kRowReceive);
    EXPECT_EQ(row->index, r.shown);
    EXPECT_EQ(row->path, external_path(r.shown));
    EXPECT_EQ(row->address, w.transparent_addresses().at(r.shown));
    EXPECT_EQ(w.data().next_external, r.next_external_after);

    auto stored = receive_test::read_back(o->path());
    // A file exists only in the rows where a new address was derived. This shows that choosing an
    // existing address does not save.
    ASSERT_EQ(stored.has_value(), r.saved);
    if (stored) {
      EXPECT_EQ(stored->next_external, r.next_external_after);
    }
    // Asking again offers the same address and derives nothing more.
    auto again = w.receive_address();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *row);
    EXPECT_EQ(w.data().next_external, r.next_external_after);
  }
}

TEST(ReceiveAddress, ChangeAndImportedAddressesAreNeverOffered) {
  auto data = receive_test::seeded_data(Network::Testnet);
  // With next_internal at 2, change addresses 0 and 1 exist. Along with the imported key, they are
  // unpaid addresses that must still not be offered.
  data.next_internal = 2;
  std::array<uint8_t, 32> secret{};
  secret[31] = 7;
  records::ImportedKey imp;
  // The hex text and the byte array both hold 31 zero bytes followed by 7. This keeps the stored
  // secret and the derived address consistent.
  imp.secret_hex = util::secret_text(std::string(62, '0') + "07");
  imp.address = transparent::address_of_secret(Network::Testnet, secret);
  imp.label = "imported";
  data.imported.push_back(std::move(imp));
  auto o = testsupport::open_temp_wallet(std::move(data));
  auto& w = *o->w;
  // The list holds four entries: one external, two change and one imported. The receive call must
  // choose only among external indexes.
  ASSERT_EQ(w.transparent_addresses().size(), 4u);  // external 0, change 0 and 1, imported
  pay_by_utxo(w, w.transparent_addresses()[0]);

  auto row = w.receive_address();
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->kind, address::kRowReceive);
  EXPECT_EQ(row->index, 1u);
  EXPECT_EQ(row->path, external_path(1));
  EXPECT_EQ(w.data().next_external, 2u);
  // The newly derived external address is appended after the imported one, at the end of the list.
  EXPECT_EQ(w.transparent_addresses().back(), row->address);
}

TEST(ReceiveAddress, LabelsAreShown) {
  auto o = receive_test::seeded(Network::Testnet);
  auto& w = *o->w;
  w.data().labels[w.transparent_addresses().at(0)] = "mining";
  auto row = w.receive_address();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->label, "mining");
}

// Unlike receive_address, this call derives the next index even when an unpaid one exists. It
// writes the file on every call, so next_external in the file is index + 1 each time.
TEST(NewReceiveAddress, AlwaysDerivesTheNextIndexAndSaves) {
  auto o = receive_test::seeded(Network::Testnet);
  auto& w = *o->w;
  for (uint32_t index : {1u, 2u}) {
    auto row = w.new_receive_address();
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->index, index);
    EXPECT_EQ(row->path, external_path(index));
    EXPECT_EQ(row->kind, address::kRowReceive);
    auto stored = receive_test::read_back(o->path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->next_external, index + 1);
  }
  // The unpaid address 0 is still the one `receive` offers.
  auto shown = w.receive_address();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->index, 0u);
}

TEST(NewReceiveAddress, FailedSaveIsReturnedAndTheKeyStaysRegistered) {
  auto o = receive_test::seeded(Network::Testnet);
  auto& w = *o->w;
  // A folder where the wallet file should be: the atomic rename fails.
  std::filesystem::create_directory(o->path());
  auto row = w.new_receive_address();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().kind, util::ErrorKind::Io);
  // The failure is still returned, but next_external has already advanced to 2 in memory.
  EXPECT_EQ(w.data().next_external, 2u);
  EXPECT_EQ(w.transparent_addresses().size(), 2u);
  // The key derived before the failed save stays in the address list with index 1.
  EXPECT_EQ(w.transparent_address_info(w.transparent_addresses()[1]).index, 1u);
}

TEST(ReceiveAddress, WatchOnlyWalletCannotDerive) {
  auto seededw = receive_test::seeded(Network::Testnet);
  auto ufvk = seededw->w->keys().encode_ufvk(Network::Testnet);
  ASSERT_TRUE(ufvk);
  auto o = receive_test::watch_only(Network::Testnet, *ufvk, "ufvk");
  ASSERT_TRUE(o->w);
  const std::string text =
      "watch-only wallet: this needs the seed, and this wallet has only a viewing key. It can show deposits and "
      "balances but never spend; send from the wallet that holds the seed.";
  // Both member functions share a signature, so one loop checks each of them against the same
  // watch-only refusal.
  for (auto call : {&wallet::Wallet::receive_address, &wallet::Wallet::new_receive_address}) {
    auto r = ((*o->w).*call)();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, util::ErrorKind::WatchOnly);
    EXPECT_EQ(r.error().message(), text);
    // The watch-only data starts with next_external at 0, and a refused call must leave it there.
    EXPECT_EQ(o->w->data().next_external, 0u);
  }
  // Neither refused call may create the wallet file.
  EXPECT_FALSE(std::filesystem::exists(o->path()));
}

TEST(SaplingAddress, TestnetShowsD0ThenAllocatesTheNextValidIndex) {
  auto o = receive_test::seeded(Network::Testnet);
  auto& w = *o->w;
  const auto& k = w.keys();
  // sapling_address_at returns the index it actually used together with the address. d0 is the
  // first usable index from 0, and d1 is the first usable index after d0.
  const u128 d0 = k.sapling_address_at(0)->first;
  const u128 d1 = k.sapling_address_at(d0 + 1)->first;

  auto shown = w.sapling_address();
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(*shown, keys::sapling_address_row(Network::Testnet, d0, k.sapling_address_at(0)->second));
  EXPECT_EQ(shown->path, "m_Sapling/32'/1'/0' d" + decimal(d0));
  // The row's index is the used diversifier cast to 32 bits, not the 0 that was asked for.
  EXPECT_EQ(shown->index, uint32_t(d0));
  EXPECT_EQ(shown->kind, address::kRowSapling);
  EXPECT_FALSE(shown->label);
  EXPECT_EQ(address::decode_sapling(Network::Testnet, shown->address), k.sapling_address_at(0)->second);
  // Showing stores nothing.
  EXPECT_FALSE(w.data().sapling->current_diversifier);
  EXPECT_EQ(w.data().sapling->next_diversifier, 0u);
  EXPECT_FALSE(std::filesystem::exists(o->path()));

  auto fresh = w.new_sapling_address();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->path, "m_Sapling/32'/1'/0' d" + decimal(d1));
  EXPECT_EQ(address::decode_sapling(Network::Testnet, fresh->address), k.sapling_address_at(d1)->second);
  auto stored = receive_test::read_back(o->path());
  ASSERT_TRUE(stored && stored->sapling);
  // Allocation stores d1 as current and d1 + 1 as next, so the following allocation searches from
  // just past it.
  EXPECT_EQ(stored->sapling->current_diversifier, d1);
  EXPECT_EQ(stored->sapling->next_diversifier, d1 + 1);

  // The plain commands now follow the new index.
  auto again = w.sapling_address();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *fresh);
  // The unified address is built from the current diversifier too, so once an allocation happens
  // both address kinds share index d1.
  auto ua = w.unified_address();
  ASSERT_TRUE(ua);
  EXPECT_EQ(ua->index, uint32_t(d1));
  auto dec = address::decode_unified(Network::Testnet, ua->address);
  ASSERT_TRUE(dec && *dec);
  EXPECT_EQ((*dec)->sapling, k.sapling_address_at(d1)->second);
}

// Where no Sapling receiver is made, the allocation is exactly one above
// the highest index handed out.
TEST(NextDiversifier, WithoutSaplingAllocatesOneAboveTheHighest) {
  struct Row {
    Network net;
    uint32_t tip;
    std::optional<u128> current;
    u128 next;
    u128 expected;
  };
  const u128 big = (u128(1) << 32) - 1;
  // Traced rows: the result is next_diversifier, raised to at least current + 1, or to 1 when
  // there is no current. With current 7 and next 3, the result is 8. With current 7 and next 20,
  // it is 20. With current 2^32 - 1 and next 0, it is 2^32.
  const Row rows[] = {
      {Network::Mainnet, 0, std::nullopt, 0, 1},
      {Network::Mainnet, 0, std::nullopt, 1, 1},
      {Network::Mainnet, 0, std::nullopt, 6, 6},
      {Network::Mainnet, 100, u128(7), 3, 8},
      {Network::Mainnet, 100, u128(7), 20, 20},
      {Network::Mainnet, 100, big, 0, big + 1},
      {Network::Testnet, 52062, std::nullopt, 0, 1},  // past NU2: no validity step
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(chainspec::network_name(r.net)) + " next " + decimal(r.next));
    auto o = receive_test::seeded(r.net);
    auto& w = *o->w;
    w.set_chain_info(tip_info(r.tip));
    w.data().sapling->current_diversifier = r.current;
    w.data().sapling->next_diversifier = r.next;

    auto row = w.new_unified_address();
    ASSERT_TRUE(row) << row.error().message();
    // The Orchard path uses coin type 8733 on Mainnet and 1 on Testnet.
    const std::string coin = r.net == Network::Mainnet ? "8733" : "1";
    EXPECT_EQ(row->path, "m_Orchard/32'/" + coin + "'/0' d" + decimal(r.expected));
    // A row carries a numeric index only when the allocation fits in 32 bits. In the big row, 2^32
    // gives no index.
    EXPECT_EQ(row->index, r.expected <= UINT32_MAX ? std::optional<uint32_t>(uint32_t(r.expected)) : std::nullopt);
    auto dec = address::decode_unified(r.net, row->address);
    ASSERT_TRUE(dec && *dec);
    // With no Sapling receiver in the unified address, no search for a valid Sapling index
    // happens, which is why the result is exact.
    EXPECT_FALSE((*dec)->sapling);
    EXPECT_EQ((*dec)->orchard, w.keys().orchard_address_at(r.expected));

    auto stored = receive_test::read_back(o->path());
    ASSERT_TRUE(stored && stored->sapling);
    EXPECT_EQ(stored->sapling->current_diversifier, r.expected);
    EXPECT_EQ(stored->sapling->next_diversifier, r.expected + 1);
    auto shown = w.unified_address();
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, *row);
  }
}

TEST(NextDiversifier, NeverStoresAnIndexNoAddressCanUse) {
  const u128 limit = keys::kDiversifierIndexLimit;
  // Each pair would lead to an allocation at or beyond the limit. For example, a current of limit
  // - 1 with next 0 gives limit. The call must fail as Internal, leave both fields as they were
  // and write no file.
  for (const auto& [current, next] : std::vector<std::pair<std::optional<u128>, u128>>{
           {std::nullopt, limit}, {limit - 1, 0}, {std::nullopt, ~u128(0)}}) {
    SCOPED_TRACE(decimal(next));
    auto o = receive_test::seeded(Network::Mainnet);
    auto& w = *o->w;
    w.data().sapling->current_diversifier = current;
    w.data().sapling->next_diversifier = next;
    auto r = w.new_unified_address();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, util::ErrorKind::Internal);
    EXPECT_EQ(w.data().sapling->current_diversifier, current);
    EXPECT_EQ(w.data().sapling->next_diversifier, next);
    EXPECT_FALSE(std::filesystem::exists(o->path()));
  }
}

TEST(SaplingAddress, IndexesFromTwoToTheThirtyTwoHaveOnlyThePath) {
  auto o = receive_test::seeded(Network::Testnet);
  auto& w = *o->w;
  // 2^32 + 5 does not fit the row's 32-bit index, so only the path can show it.
  const u128 asked = (u128(1) << 32) + 5;
  w.data().sapling->current_diversifier = asked;
  // The used index can be above the asked one, and the expected path is built from the used index.
  const auto [used, addr] = *w.keys().sapling_address_at(asked);
  auto row = w.sapling_address();
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_FALSE(row->index.has_value());
  EXPECT_EQ(row->path, "m_Sapling/32'/1'/0' d" + decimal(used));
  EXPECT_EQ(address::decode_sapling(Network::Testnet, row->address), addr);

  // Just below the boundary the index is still given.
  const auto low = keys::sapling_address_row(Network::Mainnet, UINT32_MAX, addr);
  EXPECT_EQ(low.index, UINT32_MAX);
  EXPECT_EQ(low.path, "m_Sapling/32'/8733'/0' d4294967295");
  // rfind starting at position 0 checks that the encoded Mainnet Sapling address begins with
  // "qs1".
  EXPECT_EQ(low.address.rfind("qs1", 0), 0u);
}

TEST(SaplingAddress, RefusedWhereTheNetworkIsOrchardOnly) {
  struct Row {
    Network net;
    uint32_t nu2;
    bool orchard_only;
    uint32_t tip;
    std::string text;
  };
  // The rows cover both wordings. Some give a plain Orchard-only text, while others name the block
  // where Orchard-only begins. For example, Testnet at tip 52062 names block 52063, and Regtest
  // with nu2 200 at tip 199 names block 200.
  const Row rows[] = {
      {Network::Regtest, 0, true, 0,
       "Tovalin Regtest is Orchard only and has no Sapling addresses: give payers the unified address "
       "(quregtest1\u2026) instead"},
      {Network::Regtest, 200, false, 199,
       "Tovalin Regtest is Orchard only from block 200 (NU2) and has no Sapling addresses: give payers the "
       "unified address (quregtest1\u2026) instead"},
      {Network::Regtest, 1, false, 0,
       "Tovalin Regtest is Orchard only and has no Sapling addresses: give payers the unified address "
       "(quregtest1\u2026) instead"},
      {Network::Testnet, 0, false, 52062,
       "Tovalin Testnet is Orchard only from block 52063 (NU2) and has no Sapling addresses: give payers the "
       "unified address (qutest1\u2026) instead"},
      {Network::Mainnet, 0, false, 0,
       "Tovalin Mainnet is Orchard only and has no Sapling addresses: give payers the unified address "
       "(qu1\u2026) instead"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    RegtestHeights g(0, r.nu2);
    auto o = receive_test::seeded(r.net);
    auto& w = *o->w;
    if (r.orchard_only) {
      // Only the first Regtest row sets Orchard-only explicitly. The other rows depend on their
      // heights.
      ASSERT_TRUE(w.set_orchard_only(true));
    }
    w.set_chain_info(tip_info(r.tip));
    // The refusals below must carry the same kind and text as this error.
    EXPECT_EQ(w.no_sapling_address_error().kind, util::ErrorKind::OrchardOnly);
    EXPECT_EQ(w.no_sapling_address_error().message(), r.text);
    for (auto call : {std::function([&] { return w.sapling_address(); }),
                      std::function([&] { return w.new_sapling_address(); })}) {
      auto res = call();
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, util::ErrorKind::OrchardOnly);
      EXPECT_EQ(res.error().message(), r.text);
    }
    // Nothing was allocated.
    EXPECT_FALSE(w.data().sapling->current_diversifier);
    EXPECT_FALSE(std::filesystem::exists(o->path()));
  }
}

TEST(ShieldedAddresses, WithoutScanStateEveryCallIsRefused) {
  auto o = receive_test::seeded(Network::Testnet);
  auto& w = *o->w;
  // With the shielded scan state removed, each address call and next_diversifier must fail the
  // same way without creating state or a file.
  w.data().sapling.reset();
  const std::vector<std::function<util::Result<address::AddressRow>()>> calls = {
      [&] { return w.sapling_address(); },
      [&] { return w.new_sapling_address(); },
      [&] { return w.unified_address(); },
      [&] { return w.new_unified_address(); },
  };
  for (const auto& call : calls) {
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "internal error: no sapling state");
  }
  auto d = w.next_diversifier();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "internal error: no sapling state");
  EXPECT_FALSE(w.data().sapling);
  EXPECT_FALSE(std::filesystem::exists(o->path()));
}

TEST(ShieldedAddresses, WatchOnlyWalletsWithoutTheNeededKey) {
  auto seededw = receive_test::seeded(Network::Testnet);
  const auto& sk = seededw->w->keys();

  // A unified full viewing key without a Sapling item: unified addresses
  // only.
  auto orchard_keys = keys::WalletKeys::make(std::monostate{}, keys::OrchardFull{*sk.orchard_fvk()});
  // The unified viewing key is built only from the Orchard full viewing key, so it carries no
  // Sapling item.
  ASSERT_TRUE(orchard_keys);
  auto ufvk = orchard_keys->encode_ufvk(Network::Testnet);
  ASSERT_TRUE(ufvk);
  auto o = receive_test::watch_only(Network::Testnet, *ufvk, "ufvk");
  ASSERT_TRUE(o->w);
  for (auto call : {std::function([&] { return o->w->sapling_address(); }),
                    std::function([&] { return o->w->new_sapling_address(); })}) {
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, util::ErrorKind::WatchOnly);
    EXPECT_EQ(r.error().message(), "watch-only wallet: this watch-only wallet has no Sapling key");
  }
  EXPECT_FALSE(o->w->data().sapling->current_diversifier);
  auto ua = o->w->new_unified_address();
  ASSERT_TRUE(ua) << ua.error().message();
  // With no current and next 0, allocation gives 1, as in the NextDiversifier table. With no
  // Sapling key, nothing moves the index further.
  EXPECT_EQ(ua->index, 1u);  // no Sapling key, so no Sapling validity step

  // A Sapling extended full viewing key: Sapling addresses only.
  auto extfvk = keys::sapling_extfvk_of(*seededw->w->sapling_extsk());
  ASSERT_TRUE(extfvk);
  auto s = receive_test::watch_only(Network::Testnet, viewkey::encode_sapling_extfvk(Network::Testnet, *extfvk),
                                    "sapling-extfvk");
  ASSERT_TRUE(s->w);
  for (auto call : {std::function([&] { return s->w->unified_address(); }),
                    std::function([&] { return s->w->new_unified_address(); })}) {
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, util::ErrorKind::WatchOnly);
    EXPECT_EQ(r.error().message(),
              "watch-only wallet: this watch-only wallet has no Orchard key, so no unified address; use a Sapling "
              "address");
  }
  EXPECT_FALSE(s->w->data().sapling->current_diversifier);
  // The two refusals allocated nothing, so no file exists.
  EXPECT_FALSE(std::filesystem::exists(s->path()));
  auto z = s->w->sapling_address();
  ASSERT_TRUE(z) << z.error().message();
  // Shown without allocation, the address is the seeded wallet's first usable Sapling address, the
  // same one the seeded wallet shows at d0.
  EXPECT_EQ(address::decode_sapling(Network::Testnet, z->address), sk.sapling_address_at(0)->second);
}
