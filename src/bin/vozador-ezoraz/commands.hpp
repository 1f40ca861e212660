// The bodies of the commands, one function each. The dispatcher has already
// settled the network, the wallet path and the node settings, and opened the
// wallet for the commands that use one.
#pragma once

#include <filesystem>

#include "bin/vozador-ezoraz/cli.hpp"
#include "chainspec/network.hpp"
#include "records/rpc_config.hpp"
#include "util/error.hpp"
#include "wallet/wallet.hpp"

namespace cli {

// What the three wallet-creating commands get.
struct NewWallet {
  chainspec::Network network = chainspec::Network::Testnet;
  std::filesystem::path path;
  records::RpcConfig settings;
};

util::Status run_new(const NewWallet& nw);
util::Status run_restore(const cmd::Restore& c, const NewWallet& nw);
util::Status run_import_viewing_key(const cmd::ImportViewingKey& c, const NewWallet& nw);
util::Status run_sign_message(chainspec::Network network);

util::Status run_import(const cmd::Import& c, wallet::Wallet& w);
util::Status run_addresses(wallet::Wallet& w);
util::Status run_balance(wallet::Wallet& w);
util::Status run_history(const cmd::History& c, wallet::Wallet& w);
util::Status run_receive(const cmd::Receive& c, wallet::Wallet& w);
util::Status run_send(const cmd::Send& c, wallet::Wallet& w);
util::Status run_sweep(const cmd::Sweep& c, wallet::Wallet& w);
util::Status run_status(wallet::Wallet& w);
util::Status run_sync(wallet::Wallet& w);
util::Status run_z_address(const cmd::ZAddress& c, wallet::Wallet& w);
util::Status run_unified_address(const cmd::UnifiedAddress& c, wallet::Wallet& w);
util::Status run_shield(const cmd::Shield& c, wallet::Wallet& w);
util::Status run_move_to_orchard(const cmd::MoveToOrchard& c, wallet::Wallet& w);
util::Status run_rescan(const cmd::Rescan& c, wallet::Wallet& w);
util::Status run_viewing_key(const cmd::ViewingKey& c, wallet::Wallet& w);
util::Status run_deposit_address(const cmd::DepositAddress& c, wallet::Wallet& w);
util::Status run_deposit_addresses(const cmd::DepositAddresses& c, wallet::Wallet& w);
util::Status run_deposits(const cmd::Deposits& c, wallet::Wallet& w);
util::Status run_received(const cmd::Received& c, wallet::Wallet& w);
// Takes the wallet into the exchange server; returns only when it stops.
util::Status run_serve(const cmd::Serve& c, wallet::Wallet& w);

// The token file beside the wallet file: its name followed by ".rpc-token".
std::filesystem::path default_token_file(const std::filesystem::path& wallet_path);
// The serve command's start line.
std::string serve_start_line(chainspec::Network network, bool watch_only, const std::filesystem::path& wallet_path,
                             const server::SocketAddress& local, const std::filesystem::path& token_file,
                             uint32_t minconf);

}  // namespace cli
