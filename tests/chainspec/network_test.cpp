#include <gtest/gtest.h>

#include "chainspec/network.hpp"
#include "support/regtest_heights.hpp"

using namespace chainspec;
using testsupport::RegtestHeights;

TEST(BranchForHeight, Boundaries) {
  struct Row {
    Network net;
    BlockHeight nu1, nu2, h;
    BranchId want;
  };
  const Row rows[] = {
      {Network::Testnet, 0, 0, 0, BranchId::Sprout},
      {Network::Testnet, 0, 0, 1, BranchId::Nu6},
      {Network::Testnet, 0, 0, 16528, BranchId::Nu6},
      {Network::Testnet, 0, 0, 16529, BranchId::Nu6_2},
      {Network::Testnet, 0, 0, 52062, BranchId::Nu6_2},
      {Network::Testnet, 0, 0, 52063, BranchId::Nu6_3},
      {Network::Mainnet, 0, 0, 0, BranchId::Sprout},
      {Network::Mainnet, 0, 0, 1, BranchId::Nu6_3},
      {Network::Regtest, 0, 0, 0, BranchId::Sprout},
      {Network::Regtest, 0, 0, 1, BranchId::Nu6},
      {Network::Regtest, 0, 0, 4000000, BranchId::Nu6},
      {Network::Regtest, 1, 1, 1, BranchId::Nu6_3},
      {Network::Regtest, 1, 1, 0, BranchId::Sprout},
      {Network::Regtest, 0, 10, 9, BranchId::Nu6},
      {Network::Regtest, 0, 10, 10, BranchId::Nu6_3},
      {Network::Regtest, 200, 300, 199, BranchId::Nu6},
      {Network::Regtest, 200, 300, 200, BranchId::Nu6_2},
      {Network::Regtest, 200, 300, 300, BranchId::Nu6_3},
  };
  for (const auto& r : rows) {
    RegtestHeights g(r.nu1, r.nu2);
    EXPECT_EQ(branch_for_height(r.net, r.h), r.want)
        << network_name(r.net) << " h=" << r.h << " nu1=" << r.nu1 << " nu2=" << r.nu2;
  }
}

TEST(MaxExpiryHeight, WorkedValues) {
  struct Row {
    Network net;
    BlockHeight nu1, nu2, h;
    bool transparent;
    std::optional<BlockHeight> want;
  };
  const Row rows[] = {
      {Network::Testnet, 0, 0, 16500, false, 16528},
      {Network::Testnet, 0, 0, 16500, true, 16528},
      {Network::Testnet, 0, 0, 16400, true, 16440},
      {Network::Testnet, 0, 0, 16529, false, 16569},
      {Network::Testnet, 0, 0, 16529, true, std::nullopt},
      {Network::Testnet, 0, 0, 52050, false, 52062},
      {Network::Testnet, 0, 0, 16520, false, 16528},
      {Network::Mainnet, 0, 0, 1000, false, 1040},
      {Network::Mainnet, 0, 0, 1000, true, std::nullopt},
      {Network::Mainnet, 0, 0, 1, true, std::nullopt},
      {Network::Regtest, 0, 0, 500, true, 540},
      {Network::Regtest, 200, 300, 170, true, 199},
      {Network::Regtest, 200, 300, 150, true, 190},
      {Network::Regtest, 200, 300, 280, false, 299},
      {Network::Testnet, 0, 0, 0, false, 0},
      {Network::Mainnet, 0, 0, 0, false, 0},
      {Network::Regtest, 0, 0, 0, false, 0},
      {Network::Testnet, 0, 0, 0xFFFFFFF0u, false, 0xFFFFFFFFu},
  };
  for (const auto& r : rows) {
    RegtestHeights g(r.nu1, r.nu2);
    EXPECT_EQ(max_expiry_height(r.net, r.h, r.transparent), r.want)
        << network_name(r.net) << " h=" << r.h << " transparent=" << r.transparent;
  }
}

TEST(BranchIds, ValuesAndLookup) {
  EXPECT_EQ(branch_id_value(BranchId::Nu6), 0x014e4c54u);
  EXPECT_EQ(branch_id_value(BranchId::Nu6_2), 0x024e4c54u);
  EXPECT_EQ(branch_id_value(BranchId::Nu6_3), 0x034e4c54u);
  EXPECT_EQ(branch_id_value(BranchId::Nu5), 0xc2d6d0b4u);
  for (auto b : kAllBranches) EXPECT_EQ(branch_from_value(branch_id_value(b)), b);
  EXPECT_EQ(branch_from_value(0x12345678u), std::nullopt);
  // The network's own branch ids are "TLN" and a version byte, little-endian.
  const uint32_t id = branch_id_value(BranchId::Nu6_2);
  EXPECT_EQ(static_cast<char>(id & 0xFF), 'T');
  EXPECT_EQ(static_cast<char>((id >> 8) & 0xFF), 'L');
  EXPECT_EQ(static_cast<char>((id >> 16) & 0xFF), 'N');
  EXPECT_EQ(id >> 24, 2u);
}
