// The wallet's unified addresses at a diversifier index.
#include <gtest/gtest.h>

#include <filesystem>

#include "address/address.hpp"
#include "keys/phrase.hpp"
#include "support/wallet_support.hpp"
#include "wallet/wallet.hpp"

using chainspec::Network;
using testsupport::RegtestHeights;

namespace {

// Each table row calls this, so every row works on its own wallet and the Orchard-only switch set
// in one row does not reach the next.
std::unique_ptr<testsupport::TempWallet> seeded(Network net) {
  return testsupport::open_temp_wallet(testsupport::seeded_data(net));
}

}  // namespace

TEST(UnifiedAddressAt, ReceiversFollowTheNetworkRules) {
  struct Row {
    Network net;
    uint32_t nu2;
    bool orchard_only;
    bool sapling;
  };
  // Each row gives the network, the NU2 height handed to RegtestHeights, whether to turn on the
  // Orchard-only switch, and whether a Sapling receiver is expected. An Orchard receiver is
  // expected in every row.
  const Row rows[] = {
      {Network::Testnet, 0, false, true},   // Testnet before NU2: both receivers
      {Network::Mainnet, 0, false, false},  // Orchard only from height 1
      {Network::Regtest, 0, false, true},   // NU2 not scheduled
      {Network::Regtest, 0, true, false},   // the Orchard-only switch
      {Network::Regtest, 1, false, false},  // NU2 already active at the next block
  };
  for (const auto& r : rows) {
    // g lives for one loop pass only. A second argument of 0 is what the rows describe as NU2 not
    // scheduled on Regtest.
    RegtestHeights g(0, r.nu2);
    auto o = seeded(r.net);
    if (r.orchard_only) {
      ASSERT_TRUE(o->w->set_orchard_only(true));
    }
    auto row = o->w->unified_address_at(0);
    ASSERT_TRUE(row) << row.error().message();
    auto dec = address::decode_unified(r.net, row->address);
    // The decode result is checked twice: the outer result and the value it holds must both be
    // truthy before the double dereference below.
    ASSERT_TRUE(dec && *dec) << row->address;
    EXPECT_TRUE((*dec)->orchard.has_value());
    EXPECT_EQ((*dec)->sapling.has_value(), r.sapling) << row->address;
    EXPECT_EQ(row->kind, address::kRowUnified);
    ASSERT_TRUE(row->index.has_value());
    // The coin type in the path is 8733 on Mainnet and 1 on both Testnet and Regtest. For example,
    // a Testnet row at index 0 expects "m_Orchard/32'/1'/0' + m_Sapling/32'/1'/0' d0".
    const std::string coin = r.net == Network::Mainnet ? "8733" : "1";
    const std::string d = "d" + std::to_string(*row->index);
    EXPECT_EQ(*row->path, r.sapling ? "m_Orchard/32'/" + coin + "'/0' + m_Sapling/32'/" + coin + "'/0' " + d
                                    : "m_Orchard/32'/" + coin + "'/0' " + d);
    EXPECT_FALSE(row->label.has_value());
  }
}

TEST(UnifiedAddressAt, IndexesAboveThirtyTwoBitsHaveNoIndexAndDistinctAddresses) {
  auto o = seeded(Network::Mainnet);
  auto low = o->w->unified_address_at(5);
  // 2^40 does not fit in 32 bits, so the row carries no index, but an address is still derived and
  // differs from the one at 5. 2^88 is refused outright.
  auto high = o->w->unified_address_at(keys::u128(1) << 40);
  ASSERT_TRUE(low && high);
  EXPECT_EQ(low->index, 5u);
  EXPECT_FALSE(high->index.has_value());
  EXPECT_NE(low->address, high->address);
  EXPECT_FALSE(o->w->unified_address_at(keys::u128(1) << 88));
}

TEST(UnifiedAddressAt, OrchardOnlySwitchIsForRegtest) {
  auto o = seeded(Network::Testnet);
  // On Testnet the switch is refused and the flag stays off.
  EXPECT_FALSE(o->w->set_orchard_only(true));
  EXPECT_FALSE(o->w->orchard_only());
}

TEST(UnifiedAddressAt, TestnetMovesToTheNextValidSaplingIndex) {
  auto o = seeded(Network::Testnet);
  const auto& k = o->w->keys();
  // The loop finds the first index whose Sapling address lies at a later index. For example, if
  // indexes 0 and 1 are valid and 2 moves to 3, the loop stops at asked = 2 and used = 3.
  keys::u128 asked = 0;
  while (k.sapling_address_at(asked)->first == asked) ++asked;
  const keys::u128 used = k.sapling_address_at(asked)->first;
  ASSERT_GT(used, asked);

  // Asking at asked must give a unified address built at used. Its path and Orchard receiver use
  // used, and its Sapling receiver is the one the Sapling key found for asked.
  auto row = o->w->unified_address_at(asked);
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_TRUE(row->index.has_value());
  EXPECT_EQ(*row->index, uint32_t(used));
  EXPECT_EQ(*row->path, "m_Orchard/32'/1'/0' + m_Sapling/32'/1'/0' d" + std::to_string(uint32_t(used)));
  auto dec = address::decode_unified(Network::Testnet, row->address);
  ASSERT_TRUE(dec && *dec);
  EXPECT_EQ((*dec)->sapling, k.sapling_address_at(asked)->second);
  EXPECT_EQ((*dec)->orchard, k.orchard_address_at(used));
}
