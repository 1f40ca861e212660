/*
 * Pins each network's consensus tables: which branch is active at a height, the highest expiry
 * height a transaction may carry, the numeric branch ids, and every per-network constant. Each row
 * builds a RegtestHeights from its nu1 and nu2 before calling the function. The regtest rows show
 * those two values moving the upgrade boundaries, while the testnet and mainnet rows keep fixed
 * boundaries whatever they hold. Results are compared against literal values, so any changed
 * constant fails here by name.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "address/base58.hpp"
#include "chainspec/network.hpp"
#include "support/regtest_heights.hpp"

using namespace chainspec;
using testsupport::RegtestHeights;

// Height 0 is Sprout on every network. After that, Nu6 runs until the first upgrade height, Nu6_2
// runs from there, and Nu6_3 starts at the second. Regtest with both heights 0 stays on Nu6 even
// at 4000000, and nu1=0, nu2=10 goes straight from Nu6 to Nu6_3 at 10.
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

// The limit is normally h + 40 (1000 gives 1040), capped at the block before the next upgrade:
// testnet 16500 gives 16528, one below 16529, and regtest 170 with nu1=200 gives 199. In these
// rows a transparent request gets none wherever Nu6_2 or Nu6_3 is already active. Height 0 gives
// 0, and a height near the top saturates at 0xFFFFFFFF instead of wrapping.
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

// branch_from_value must invert branch_id_value for every entry of kAllBranches, and an unknown
// value gives none.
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

// Every per-network constant against its literal value: a wrong byte here
// sends coins to addresses no wallet of the network can read.
TEST(NetworkConstants, EveryValueOfTheTable) {
  struct Row {
    Network net;
    std::string_view name;
    uint32_t coin_type;
    std::array<uint8_t, 2> p2pkh, p2sh;
    uint8_t wif;
    std::string_view unified, sapling, ufvk, uivk, extfvk, sapling_ivk;
    std::string_view node_chain, wallet_file;
    uint16_t own_port, exchange_port;
    std::string_view p2pkh_start, p2sh_start;
  };
  // The Testnet and Regtest rows share coin type, version bytes, node chain and ports, and differ
  // only in name, human-readable prefixes and wallet file.
  const Row rows[] = {
      {Network::Testnet, "Testnet", 1, {0x1B, 0x75}, {0x1B, 0x0A}, 0xEF, "qutest", "qtestsapling", "quviewtest",
       "quivktest", "qxviewtestsapling", "qivktestsapling", "test", "testnet.wallet", 18732, 18735, "qm", "q2"},
      {Network::Regtest, "Regtest", 1, {0x1B, 0x75}, {0x1B, 0x0A}, 0xEF, "quregtest", "qregtestsapling",
       "quviewregtest", "quivkregtest", "qxviewregtestsapling", "qivkregtestsapling", "test", "regtest.wallet", 18732,
       18735, "qm", "q2"},
      {Network::Mainnet, "Mainnet", 8733, {0x0C, 0xF4}, {0x0C, 0xF9}, 0x80, "qu", "qs", "quview", "quivk", "qxviews",
       "qivks", "main", "mainnet.wallet", 8732, 8735, "Q1", "Q3"},
  };
  // SCOPED_TRACE tags each failure with the network being checked. The name lookup must round-trip
  // the exact name.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const NetworkParams& p = params(r.net);
    EXPECT_EQ(p.name, r.name);
    EXPECT_EQ(network_name(r.net), r.name);
    EXPECT_EQ(network_from_name(r.name), r.net);
    EXPECT_EQ(p.coin_type, r.coin_type);
    EXPECT_EQ(p.p2pkh_version, r.p2pkh);
    EXPECT_EQ(p.p2sh_version, r.p2sh);
    EXPECT_EQ(p.wif_version, r.wif);
    EXPECT_EQ(p.unified_hrp, r.unified);
    EXPECT_EQ(p.sapling_hrp, r.sapling);
    EXPECT_EQ(p.ufvk_hrp, r.ufvk);
    EXPECT_EQ(p.uivk_hrp, r.uivk);
    EXPECT_EQ(p.sapling_extfvk_hrp, r.extfvk);
    EXPECT_EQ(p.sapling_ivk_hrp, r.sapling_ivk);
    EXPECT_EQ(p.node_chain, r.node_chain);
    EXPECT_EQ(p.default_wallet_file, r.wallet_file);
    EXPECT_EQ(p.own_node_port, r.own_port);
    EXPECT_EQ(p.exchange_port, r.exchange_port);
    // Every transparent address of a kind starts with its two characters and
    // is 35 characters long, whatever its hash.
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
      for (const auto& [version, start] : {std::pair{r.p2pkh, r.p2pkh_start}, std::pair{r.p2sh, r.p2sh_start}}) {
        // The payload is the two version bytes plus 20 hash bytes, all 0x00 or all 0xFF, which
        // gives the lowest and highest payload for that version.
        std::vector<uint8_t> payload(version.begin(), version.end());
        payload.resize(22, fill);
        const std::string text = address::base58check_encode(payload);
        EXPECT_EQ(text.size(), 35u) << text;
        EXPECT_TRUE(text.starts_with(start)) << text;
      }
    }
  }
  // These heights are the testnet boundaries used by the branch and expiry tables above. Mainnet
  // has both at 1, so Nu6_3 applies from block 1.
  EXPECT_EQ(nu1_height(Network::Testnet), 16529u);
  EXPECT_EQ(nu2_height(Network::Testnet), 52063u);
  EXPECT_EQ(nu1_height(Network::Mainnet), 1u);
  EXPECT_EQ(nu2_height(Network::Mainnet), 1u);
  // Name lookup is case-sensitive: lower-case "testnet" is refused.
  EXPECT_EQ(network_from_name("testnet"), std::nullopt);

  // Every branch id, including ones the branch tables above never reach, is checked against its
  // literal value.
  const std::pair<BranchId, uint32_t> branches[] = {
      {BranchId::Sprout, 0x00000000},    {BranchId::Overwinter, 0x5ba81b19}, {BranchId::Sapling, 0x76b809bb},
      {BranchId::Blossom, 0x2bb40e60},   {BranchId::Heartwood, 0xf5b9230b}, {BranchId::Canopy, 0xe9ff75a6},
      {BranchId::Nu5, 0xc2d6d0b4},       {BranchId::Nu6, 0x014e4c54},       {BranchId::Nu6_1, 0x4dec4df0},
      {BranchId::Nu6_2, 0x024e4c54},     {BranchId::Nu6_3, 0x034e4c54},
  };
  for (const auto& [b, id] : branches) EXPECT_EQ(branch_id_value(b), id) << branch_name(b);
}
