/*
 * Holds the per-network constants and the consensus branch table, and answers which branch and
 * which upgrade heights apply at a block height. Testnet and Mainnet heights are fixed here.
 * Regtest heights live in two atomics that store_regtest_nu1/nu2 set and every Regtest query
 * reads; until they are stored both read 0, which the queries treat as not scheduled.
 * max_expiry_height builds on the same branch rules to bound a transaction's expiry.
 */
#include "chainspec/network.hpp"

#include <atomic>
#include <limits>

namespace chainspec {

namespace {

// The entries follow the order of the Network enumerators (Testnet 0, Regtest 1, Mainnet 2),
// because params indexes the array by the enum value.
constexpr std::array<NetworkParams, 3> kParams = {{
    {"Testnet", 1, {0x1B, 0x75}, {0x1B, 0x0A}, 0xEF, "qutest", "qtestsapling", "quviewtest",
     "quivktest", "qxviewtestsapling", "qivktestsapling", "test", "testnet.wallet", 18732, 18735},
    {"Regtest", 1, {0x1B, 0x75}, {0x1B, 0x0A}, 0xEF, "quregtest", "qregtestsapling",
     "quviewregtest", "quivkregtest", "qxviewregtestsapling", "qivkregtestsapling", "test",
     "regtest.wallet", 18732, 18735},
    {"Mainnet", 8733, {0x0C, 0xF4}, {0x0C, 0xF9}, 0x80, "qu", "qs", "quview", "quivk", "qxviews",
     "qivks", "main", "mainnet.wallet", 8732, 8735},
}};

struct BranchInfo {
  std::string_view name;
  uint32_t id;
};

// Indexed by BranchId's underlying value, so the entries must follow the enumerator order.
constexpr std::array<BranchInfo, 11> kBranches = {{
    {"Sprout", 0x00000000},
    {"Overwinter", 0x5ba81b19},
    {"Sapling", 0x76b809bb},
    {"Blossom", 0x2bb40e60},
    {"Heartwood", 0xf5b9230b},
    {"Canopy", 0xe9ff75a6},
    {"Nu5", 0xc2d6d0b4},
    {"Nu6", 0x014e4c54},
    {"Nu6_1", 0x4dec4df0},
    {"Nu6_2", 0x024e4c54},
    {"Nu6_3", 0x034e4c54},
}};

constexpr BlockHeight kTestnetNu1 = 16529;
constexpr BlockHeight kTestnetNu2 = 52063;

// Atomic, so a store and a concurrent load never tear; 0 means the upgrade is not scheduled.
std::atomic<BlockHeight> g_regtest_nu1{0};
std::atomic<BlockHeight> g_regtest_nu2{0};

}  // namespace

const NetworkParams& params(Network net) { return kParams[static_cast<size_t>(net)]; }

std::string_view network_name(Network net) { return params(net).name; }

std::optional<Network> network_from_name(std::string_view name) {
  for (auto net : {Network::Testnet, Network::Regtest, Network::Mainnet})
    if (params(net).name == name) return net;
  return std::nullopt;
}

uint32_t branch_id_value(BranchId b) { return kBranches[static_cast<size_t>(b)].id; }

std::string_view branch_name(BranchId b) { return kBranches[static_cast<size_t>(b)].name; }

std::optional<BranchId> branch_from_value(uint32_t id) {
  for (auto b : kAllBranches)
    if (branch_id_value(b) == id) return b;
  return std::nullopt;
}

void store_regtest_nu1(BlockHeight h) { g_regtest_nu1.store(h, std::memory_order_seq_cst); }
void store_regtest_nu2(BlockHeight h) { g_regtest_nu2.store(h, std::memory_order_seq_cst); }
BlockHeight load_regtest_nu1() { return g_regtest_nu1.load(std::memory_order_seq_cst); }
BlockHeight load_regtest_nu2() { return g_regtest_nu2.load(std::memory_order_seq_cst); }

BlockHeight nu1_height(Network net) {
  switch (net) {
    case Network::Testnet: return kTestnetNu1;
    case Network::Mainnet: return 1;
    case Network::Regtest: return load_regtest_nu1();
  }
  // Reached only for a value outside the three enumerators.
  return 0;
}

BlockHeight nu2_height(Network net) {
  switch (net) {
    case Network::Testnet: return kTestnetNu2;
    case Network::Mainnet: return 1;
    case Network::Regtest: return load_regtest_nu2();
  }
  return 0;
}

bool nu1_active_at(Network net, BlockHeight h) {
  const BlockHeight nu1 = nu1_height(net);
  // A height of 0 means not scheduled, so NU1 is never active then, not even at h = 0.
  return nu1 != 0 && h >= nu1;
}

bool before_nu2_at(Network net, BlockHeight h) {
  const BlockHeight nu2 = nu2_height(net);
  // An unscheduled NU2 (0) places every height before it.
  return nu2 == 0 || h < nu2;
}

std::optional<BlockHeight> scheduled_nu2_height(Network net) {
  const BlockHeight nu2 = nu2_height(net);
  if (nu2 == 0) return std::nullopt;
  return nu2;
}

namespace {

// The Regtest schedule: Nu6_3 from NU2, Nu6_2 from NU1, and otherwise Nu6 from height 1. For
// example, nu1 = 10 and nu2 = 0 give Nu6 at 9 and Nu6_2 from 10 on.
BranchId regtest_branch(BlockHeight h, BlockHeight nu1, BlockHeight nu2) {
  if (nu2 != 0 && h >= nu2) return BranchId::Nu6_3;
  if (nu1 != 0 && h >= nu1) return BranchId::Nu6_2;
  if (h >= 1) return BranchId::Nu6;
  return BranchId::Sprout;
}

}  // namespace

BranchId branch_for_height(Network net, BlockHeight h) {
  // Height 0 is Sprout on every network.
  if (h == 0) return BranchId::Sprout;
  switch (net) {
    case Network::Testnet:
      // For example, Testnet height 20000 is at least 16529 but below 52063, so it gets Nu6_2.
      if (h >= kTestnetNu2) return BranchId::Nu6_3;
      if (h >= kTestnetNu1) return BranchId::Nu6_2;
      return BranchId::Nu6;
    case Network::Mainnet: return BranchId::Nu6_3;
    case Network::Regtest: return regtest_branch(h, load_regtest_nu1(), load_regtest_nu2());
  }
  return BranchId::Sprout;
}

std::optional<BlockHeight> max_expiry_height(Network net, BlockHeight h, bool transparent) {
  // Load the Regtest heights once so that one answer sees one pair of values.
  const BlockHeight nu1 = nu1_height(net);
  const BlockHeight nu2 = nu2_height(net);
  // On Regtest the branch is computed from the captured pair, with the same rules as
  // branch_for_height including Sprout at 0, so a store between two calls cannot mix two
  // schedules.
  auto branch_at = [&](BlockHeight x) {
    if (net == Network::Regtest) return x == 0 ? BranchId::Sprout : regtest_branch(x, nu1, nu2);
    return branch_for_height(net, x);
  };
  const BranchId b = branch_at(h);
  constexpr BlockHeight kMax = std::numeric_limits<BlockHeight>::max();
  BlockHeight candidate = h;
  // The window grows one height at a time while the branch stays the one at h, so the expiry never
  // crosses an upgrade. For example, Testnet h = 52050 stops at 52062, one below NU2 at 52063.
  for (uint32_t step = 1; step <= kExpiryDelta; ++step) {
    if (h > kMax - step) break;  // the window ends at the largest height
    if (branch_at(h + step) != b) break;
    candidate = h + step;
  }
  if (!transparent) return candidate;
  // On Regtest, an unscheduled NU1 puts no transparent limit on the expiry.
  if (net == Network::Regtest && nu1 == 0) return candidate;
  // A transparent transaction gets none once NU1 is reached, and otherwise its window is capped at
  // nu1 - 1. For example, Mainnet (NU1 at 1) allows one only at h = 0, expiring at 0.
  if (h >= nu1) return std::nullopt;
  return std::min(candidate, nu1 - 1);
}

}  // namespace chainspec
