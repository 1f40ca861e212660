// Address and WIF texts far longer than any valid one are refused before
// decoding: each of these calls used to cost minutes of Base58 work on a
// 1 MiB text.
#include <gtest/gtest.h>

#include "address/address.hpp"
#include "keys/wallet_keys.hpp"
#include "transparent/keys.hpp"

namespace {

constexpr auto kNet = chainspec::Network::Testnet;

TEST(LengthBounds, HugeTextsAreRefusedWithTheUsualErrors) {
  const std::string huge(1 << 20, 'z');  // every character is Base58
  auto t = address::decode_transparent(kNet, huge);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, util::ErrorKind::InvalidAddress);
  EXPECT_FALSE(address::decode_sapling(kNet, huge));
  auto u = address::decode_unified(kNet, "qutest1" + huge);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->has_value());
  auto k = transparent::parse_wif(kNet, huge);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "invalid key: not a Base58Check WIF key");
}

TEST(LengthBounds, LongestValidTextsStillDecode) {
  const std::string p2pkh = transparent::p2pkh_address(chainspec::Network::Regtest, std::array<uint8_t, 20>{});
  EXPECT_TRUE(address::decode_transparent(chainspec::Network::Regtest, p2pkh));
  // The Regtest Sapling prefix is the longest.
  auto seed_keys = keys::WalletKeys::from_seed(std::vector<uint8_t>(64, 3), chainspec::Network::Regtest);
  ASSERT_TRUE(seed_keys);
  const auto raw = seed_keys->keys.sapling_address_at(0)->second;
  const std::string sapling = address::encode_sapling(chainspec::Network::Regtest, raw);
  EXPECT_EQ(sapling.size(), address::kMaxSaplingAddressText);
  EXPECT_TRUE(address::decode_sapling(chainspec::Network::Regtest, "  " + sapling + "  "));
  // Compressed WIF keys (52 characters) are read; one more character is refused unread.
  const std::string wif = "KwdMAjGmerYanjeui5SHS7JkmpZvVipYvB2LJGU1ZxJwYvP98617";
  ASSERT_EQ(wif.size(), 52u);
  EXPECT_TRUE(transparent::parse_wif(chainspec::Network::Mainnet, " " + wif + " "));
  EXPECT_EQ(transparent::parse_wif(chainspec::Network::Mainnet, wif + "1").error().message(),
            "invalid key: not a Base58Check WIF key");
}

}  // namespace
