// The program's main routine and the road every command takes: network,
// wallet path, node settings, and the open wallet for the commands that use
// one.
#pragma once

#include <filesystem>
#include <optional>

#include "bin/vozador-ezoraz/cli.hpp"
#include "chainspec/network.hpp"
#include "records/rpc_config.hpp"
#include "util/error.hpp"
#include "wallet/wallet.hpp"

namespace cli {

// Parses the arguments, runs the command and returns the exit status: 0 on
// success (and for help and version), 1 after the "error: " line, 2 for a
// command-line error.
int main(int argc, const char* const* argv);

// Runs one parsed command.
util::Status run(Cli cli);

// The node settings of one run: those the node options ask for (none without
// a node option), and those a new wallet gets.
struct NodeSettings {
  std::optional<records::RpcConfig> explicit_settings;
  records::RpcConfig for_new_wallet;
};
util::Result<NodeSettings> select_node_settings(const Cli& cli, chainspec::Network network);

// Reads the passphrase, opens the wallet, checks its network, saves the
// explicit node settings and applies the run switches of the command line.
util::Result<wallet::Wallet> open_for_command(const Cli& cli, chainspec::Network network,
                                              const std::filesystem::path& path,
                                              const std::optional<records::RpcConfig>& explicit_settings);

}  // namespace cli
