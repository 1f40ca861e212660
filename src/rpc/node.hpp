// The node check, the node status and the chain constants they compare with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chainspec/network.hpp"
#include "records/rpc_config.hpp"
#include "rpc/client.hpp"

namespace rpc {

// The hash of the Regtest genesis block as the node shows it (64 lower-case
// hex digits, reversed byte order). A Regtest node and a Testnet node both
// report the chain "test"; this hash tells them apart. A regtest chain built
// for tests must use it as its genesis hash.
inline constexpr std::string_view kRegtestGenesisHash =
    "bd409d2d7025b1c16aecfb7cc9376c5152b3a423475550e3cc94fa4e7d4fb59d";

// The branch ids of NU1 and NU2 as the node writes them in "upgrades".
inline constexpr std::string_view kNu1BranchHex = "024e4c54";
inline constexpr std::string_view kNu2BranchHex = "034e4c54";

// The status command's view of the node.
struct NodeStatus {
  bool reachable = false;
  std::optional<std::string> chain;
  bool network_matches = false;
  std::optional<uint32_t> blocks;
  std::optional<std::string> best_block_hash;
  std::optional<double> verification_progress;
  std::optional<uint32_t> peers;
  bool synced = false;
  std::optional<std::string> error;
  records::NodeMode mode = records::NodeMode::OwnNode;
  std::optional<NodeHealth> health;
  bool rate_limited = false;
};

// The activation height a getblockchaininfo result reports for a branch id
// (8 hex digits, any case); none when it reports none.
std::optional<uint32_t> activation_height(const Json& chain_info, std::string_view branch_hex);

// Checks the node and reports what it found; never fails.
NodeStatus node_status(const records::RpcConfig& settings, chainspec::Network network,
                       ClientTuning tuning = {});

}  // namespace rpc
