// The exchange server's shared state for the fuzz targets: a seeded Testnet
// wallet in a temporary folder, its node a closed loopback port, and the
// names of the method table, which the targets keep requests away from (the
// table's wallet work is not what they test).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "exchange/server/server.hpp"
#include "records/wallet_data.hpp"
#include "storage/wallet_lock.hpp"
#include "util/secret.hpp"
#include "wallet/wallet.hpp"

namespace fuzzsupport {

inline constexpr std::string_view kToken = "fuzz-token-0123456789abcdef";

inline constexpr std::array<std::string_view, 15> kMethodNames = {
    "getinfo",          "sync_status",      "balance",          "send",
    "shield",           "rescan",           "tx_status",        "confirmations",
    "list_deposits",    "pending_deposits", "validate_address", "new_deposit_address",
    "received_by_address", "list_deposit_addresses", "final_confirmations"};

inline bool is_table_method(std::string_view name) {
  return std::find(kMethodNames.begin(), kMethodNames.end(), name) != kMethodNames.end();
}

// True when any table name stands in `text` in any ASCII case, or a JSON
// escape could spell one.
inline bool may_name_table_method(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find('\\') != std::string::npos) return true;
  for (auto name : kMethodNames)
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

inline server::StateRef make_server_state(server::ConnectionLimits limits = {}) {
  char tmpl[] = "/tmp/vozador-fuzz-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) std::abort();
  const std::filesystem::path path = std::filesystem::path(dir) / "w.wallet";
  records::WalletData d;
  d.seed_phrase = util::secret_text(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art");
  d.network = chainspec::Network::Testnet;
  d.rpc.url = "http://127.0.0.1:1";
  d.rpc.mode = records::NodeMode::Custom;
  auto lock = storage::lock_wallet(path);
  if (!lock) std::abort();
  auto w = wallet::Wallet::from_data(path, util::secret_text("pw"), std::move(d), std::move(*lock));
  if (!w) std::abort();
  return std::make_shared<server::ServerState>(std::move(*w), util::secret_text(kToken), 10,
                                               std::make_shared<chainsync::StopSignal>(), limits);
}

}  // namespace fuzzsupport
