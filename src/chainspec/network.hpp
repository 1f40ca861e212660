// Networks, their constants, consensus branches and expiry heights.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace chainspec {

using BlockHeight = uint32_t;

enum class Network : uint8_t { Testnet = 0, Regtest = 1, Mainnet = 2 };

// Per-network constants, indexed by the network.
struct NetworkParams {
  std::string_view name;
  uint32_t coin_type;
  std::array<uint8_t, 2> p2pkh_version;
  std::array<uint8_t, 2> p2sh_version;
  uint8_t wif_version;
  std::string_view unified_hrp;
  std::string_view sapling_hrp;
  std::string_view ufvk_hrp;
  std::string_view uivk_hrp;
  std::string_view sapling_extfvk_hrp;
  std::string_view sapling_ivk_hrp;
  std::string_view node_chain;  // the chain name the node must report
  std::string_view default_wallet_file;
  uint16_t own_node_port;
  uint16_t exchange_port;
};

const NetworkParams& params(Network net);
std::string_view network_name(Network net);
// Parses "Testnet", "Regtest" or "Mainnet" exactly.
std::optional<Network> network_from_name(std::string_view name);

enum class BranchId : uint8_t {
  Sprout,
  Overwinter,
  Sapling,
  Blossom,
  Heartwood,
  Canopy,
  Nu5,
  Nu6,
  Nu6_1,
  Nu6_2,
  Nu6_3,
};

inline constexpr std::array<BranchId, 11> kAllBranches = {
    BranchId::Sprout, BranchId::Overwinter, BranchId::Sapling, BranchId::Blossom,
    BranchId::Heartwood, BranchId::Canopy, BranchId::Nu5, BranchId::Nu6,
    BranchId::Nu6_1, BranchId::Nu6_2, BranchId::Nu6_3};

// The 32-bit consensus branch id (little-endian in the transaction format).
uint32_t branch_id_value(BranchId b);
std::string_view branch_name(BranchId b);
std::optional<BranchId> branch_from_value(uint32_t id);

// The branch in effect at a height.
BranchId branch_for_height(Network net, BlockHeight h);

// The NU1 and NU2 activation heights; on Regtest the values the node reported
// (0: not scheduled).
BlockHeight nu1_height(Network net);
BlockHeight nu2_height(Network net);

// NU1 is active at `h` (on Regtest: scheduled and reached).
bool nu1_active_at(Network net, BlockHeight h);
// `h` lies before NU2 (on Regtest also while NU2 is not scheduled).
bool before_nu2_at(Network net, BlockHeight h);
// The NU2 height when the network schedules one.
std::optional<BlockHeight> scheduled_nu2_height(Network net);

// The Regtest upgrade heights, written by the node check and read by the
// branch, expiry, address and payment rules.
void store_regtest_nu1(BlockHeight h);
void store_regtest_nu2(BlockHeight h);
BlockHeight load_regtest_nu1();
BlockHeight load_regtest_nu2();

// The deepest reorganisation the wallet follows: the last block its chain
// shares with the node's lies at most this many blocks below the highest
// tip it has stored, so that a chain the node may still move to replaces at
// most this many blocks. Every rule that answers for money rests on this one
// depth: finality, payment windows, giving a payment up, the room below a
// fresh scan's first block and the deposit listing's rewind.
inline constexpr BlockHeight kReorgDepth = 20;

// The most blocks a transaction's expiry height lies above the target height
// it is built for.
inline constexpr BlockHeight kExpiryDelta = 40;

// The latest expiry height of a transaction built for target height h. With
// `transparent` the result also stays below NU1, and there is none once NU1
// is active at h. Near the top of the 32-bit range the window is cut at the
// largest height.
std::optional<BlockHeight> max_expiry_height(Network net, BlockHeight h, bool transparent);

}  // namespace chainspec
