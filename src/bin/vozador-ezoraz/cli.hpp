// The parsed command line: the ten global options and the chosen command
// with its arguments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "exchange/server/server.hpp"

namespace cli {

namespace cmd {

struct New {};
struct Restore {
  uint32_t birthday = 1;
};
struct Import {
  std::optional<std::string> label;
};
struct SignMessage {};
struct Addresses {};
struct Balance {};
struct History {
  size_t limit = 20;
};
struct Receive {
  bool new_ = false;  // --new
};
struct Send {
  std::string address;
  std::string amount;  // coins, parsed by the command
  std::optional<std::string> memo;
  bool from_shielded = false;
  bool yes = false;
};
struct Sweep {
  std::string address;
  std::optional<std::string> from;
  bool yes = false;
};
struct Status {};
struct Sync {};
struct ZAddress {
  bool new_ = false;
};
struct UnifiedAddress {
  bool new_ = false;
};
struct Shield {
  std::optional<std::string> from;
  std::string pool = "orchard";
  bool yes = false;
};
struct MoveToOrchard {
  bool yes = false;
};
struct Rescan {
  std::optional<uint32_t> birthday;
};
struct ViewingKey {
  bool incoming = false;
  bool sapling = false;
  bool json = false;
};
struct ImportViewingKey {
  uint32_t birthday = 0;
};
struct DepositAddress {
  std::optional<std::string> kind;
  std::optional<std::string> label;
  bool json = false;
};
struct DepositAddresses {
  bool json = false;
};
struct Deposits {
  std::optional<std::string> cursor;
  uint32_t minconf = 21;
  size_t limit = 100;
  bool json = false;
};
struct Received {
  std::string address;
  uint32_t minconf = 21;
  bool json = false;
};
// A socket address as typed: an IPv4 address with a port, or a bracketed
// IPv6 address with a port.
using SocketAddress = server::SocketAddress;
struct Serve {
  std::optional<SocketAddress> listen;
  std::optional<std::filesystem::path> token_file;
  uint64_t sync_interval = 15;
  uint32_t minconf = 21;
  bool allow_non_loopback = false;
};

}  // namespace cmd

// One alternative per command, in the order of the command table.
using Command =
    std::variant<cmd::New, cmd::Restore, cmd::Import, cmd::SignMessage, cmd::Addresses, cmd::Balance, cmd::History,
                 cmd::Receive, cmd::Send, cmd::Sweep, cmd::Status, cmd::Sync, cmd::ZAddress, cmd::UnifiedAddress,
                 cmd::Shield, cmd::MoveToOrchard, cmd::Rescan, cmd::ViewingKey, cmd::ImportViewingKey,
                 cmd::DepositAddress, cmd::DepositAddresses, cmd::Deposits, cmd::Received, cmd::Serve>;

struct Cli {
  std::string network = "testnet";
  std::optional<std::filesystem::path> wallet;
  std::optional<std::string> node;
  std::optional<std::string> node_url;
  std::optional<std::string> rpc_url;
  std::optional<std::filesystem::path> cookie;
  bool no_cookie = false;
  bool testnet_allow_unshielded_coinbase = false;
  bool regtest_shielded_only = false;
  bool regtest_orchard_only = false;
  Command command;
};

}  // namespace cli
