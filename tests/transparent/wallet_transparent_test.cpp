// The wallet's seed and transparent key map.
#include <gtest/gtest.h>

#include <string>

#include "keys/phrase.hpp"
#include "keys/wallet_keys.hpp"
#include "records/wallet_data.hpp"
#include "support/wallet_support.hpp"
#include "transparent/keys.hpp"
#include "util/hex.hpp"
#include "wallet/wallet.hpp"

using chainspec::Network;

namespace {

// The phrase every Fixture stores unless a test passes its own; expected seeds and addresses below
// are derived from it directly, not read back from a wallet.
const char* kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// A unified full viewing key of the network, for watch-only wallets.
std::string some_ufvk(Network net) {
  // Keys come straight from kPhrase's seed, so the watch-only fixture's viewing key belongs to the
  // default phrase's seed, whatever phrase that fixture stores.
  auto k = keys::WalletKeys::from_seed(keys::seed_from_phrase(kPhrase), net);
  EXPECT_TRUE(k);
  return *k->keys.encode_ufvk(net);
}

// A wallet of `phrase` (watch-only of the network's key when asked); a
// wallet that is refused keeps its reason in `built`.
struct Fixture : testsupport::TempWallet {
  // build(), inherited from TempWallet, takes the record; tests then reach the wallet through w
  // and read a refusal from built.
  explicit Fixture(Network net, std::string phrase = kPhrase, bool watch_only = false) {
    records::WalletData d;
    d.seed_phrase = util::secret_text(phrase);
    d.network = net;
    // The phrase is stored even when a viewing key is added, which lets a watch-only fixture carry
    // text that is no valid phrase at all.
    if (watch_only) d.watch_only = records::WatchOnlyData{util::secret_text(some_ufvk(net)), "ufvk", 0};
    build(std::move(d));
  }
};

TEST(WalletSeed, SeedOfTheStoredPhrase) {
  // Leading spaces, an upper-case word and a trailing newline still give kPhrase's seed, so the
  // stored phrase is normalized before the seed is derived.
  Fixture f(Network::Testnet, "  ABANDON abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about\n");
  auto seed = f.w->seed();
  ASSERT_TRUE(seed) << seed.error().message();
  EXPECT_EQ(util::to_hex(*seed), util::to_hex(keys::seed_from_phrase(kPhrase)));

  // A two-word phrase is refused while the wallet is built, with InvalidSeedPhrase, rather than
  // later when seed() is called.
  Fixture bad(Network::Testnet, "abandon abandon");
  ASSERT_FALSE(bad.built);
  EXPECT_EQ(bad.built.error().kind, util::ErrorKind::InvalidSeedPhrase);
}

TEST(WalletSeed, WatchOnlyIsRefusedBeforeThePhrase) {
  // seed() reports the watch-only message rather than an invalid phrase, so the watch-only check
  // runs before "not a phrase" is ever parsed.
  Fixture f(Network::Testnet, "not a phrase", /*watch_only=*/true);
  auto seed = f.w->seed();
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error().message(),
            "watch-only wallet: this needs the seed, and this wallet has only a viewing key. It can show "
            "deposits and balances but never spend; send from the wallet that holds the seed.");
  auto next = f.w->next_transparent_address(0);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, util::ErrorKind::WatchOnly);
  // The refused call must leave next_external at 0: no index is taken before the refusal.
  EXPECT_EQ(f.w->data().next_external, 0u);
}

TEST(WalletTransparent, NextAddressRegistersAndCounts) {
  Fixture f(Network::Testnet);
  auto seed = keys::seed_from_phrase(kPhrase);
  // With the internal counter at 4 and the external one at 0, the results below show that the two
  // chains count independently.
  f.w->data().next_internal = 4;
  for (uint32_t i = 0; i < 3; ++i) {
    // Chain 0 returns (index, address), and the address must equal the one derived from
    // derive_secret(net, seed, 0, i), so index i is the derivation index itself.
    auto r = f.w->next_transparent_address(0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, i);
    EXPECT_EQ(r->second, transparent::address_of_secret(Network::Testnet,
                                                        *transparent::derive_secret(Network::Testnet, seed, 0, i)));
  }
  auto change = f.w->next_transparent_address(1);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->first, 4u);
  // Three external calls moved next_external from 0 to 3; the one internal call moved
  // next_internal from 4 to 5.
  EXPECT_EQ(f.w->data().next_external, 3u);
  EXPECT_EQ(f.w->data().next_internal, 5u);
  ASSERT_EQ(f.w->transparent_addresses().size(), 4u);
  EXPECT_EQ(f.w->transparent_addresses()[3], change->second);
  EXPECT_EQ(f.w->transparent_keys().size(), 4u);
  const auto& entry = f.w->transparent_keys().at(change->second);
  EXPECT_EQ(entry.chain, 1);
  EXPECT_EQ(entry.index, 4u);
}

TEST(WalletTransparent, SameKeyTwiceKeepsTheFirstEntry) {
  Fixture f(Network::Regtest);
  auto k = testsupport::unhex("0c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72aa1d");
  auto a = f.w->add_transparent_key(k, 2, std::nullopt);
  // Registering the same key again, with chain 0 and index 9, returns the same address and changes
  // nothing: the entry keeps chain 2 and no index.
  auto b = f.w->add_transparent_key(k, 0, 9);
  EXPECT_EQ(a, b);
  EXPECT_EQ(f.w->transparent_addresses().size(), 1u);
  EXPECT_EQ(f.w->transparent_keys().size(), 1u);
  EXPECT_EQ(f.w->transparent_keys().at(a).chain, 2);
  EXPECT_FALSE(f.w->transparent_keys().at(a).index);
}

TEST(WalletTransparent, AddressRows) {
  auto k = testsupport::unhex("0c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72aa1d");
  auto k2 = testsupport::unhex("1c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72aa1d");
  auto k3 = testsupport::unhex("2c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72aa1d");
  {
    Fixture f(Network::Testnet);
    auto a = f.w->add_transparent_key(k, 0, 5);
    auto row = f.w->transparent_address_info(a);
    EXPECT_EQ(row.address, a);
    // The path is built from the network's coin type, the chain and the index; kind mirrors the
    // chain given to add_transparent_key.
    EXPECT_EQ(row.path, "m/44'/1'/0'/0/5");
    EXPECT_EQ(row.kind, 0);
    EXPECT_EQ(row.index, 5u);
    EXPECT_FALSE(row.label);
  }
  {
    Fixture f(Network::Mainnet);
    auto a = f.w->add_transparent_key(k, 1, 0);
    auto row = f.w->transparent_address_info(a);
    EXPECT_EQ(row.path, "m/44'/8733'/0'/1/0");
    EXPECT_EQ(row.kind, 1);
    EXPECT_EQ(row.index, 0u);
  }
  {
    Fixture f(Network::Testnet);
    // Three distinct keys with chain 2 and no index: their rows have neither a path nor an index.
    auto a = f.w->add_transparent_key(k, 2, std::nullopt);
    auto b = f.w->add_transparent_key(k2, 2, std::nullopt);
    auto c = f.w->add_transparent_key(k3, 2, std::nullopt);
    f.w->data().imported.push_back(records::ImportedKey{util::secret_text(std::string(64, '0')), a, "cold"});
    f.w->data().imported.push_back(records::ImportedKey{util::secret_text(std::string(64, '0')), b, "old"});
    // A's label comes from its imported record; b's entry in data().labels takes the place of
    // "old"; c has neither and so no label.
    f.w->data().labels[b] = "relabelled";
    auto ra = f.w->transparent_address_info(a);
    EXPECT_FALSE(ra.path);
    EXPECT_EQ(ra.kind, 2);
    EXPECT_FALSE(ra.index);
    EXPECT_EQ(ra.label, "cold");
    EXPECT_EQ(f.w->transparent_address_info(b).label, "relabelled");
    EXPECT_FALSE(f.w->transparent_address_info(c).label);
  }
}

}  // namespace
