// Wallets for the address and upgrade-rule tests, built straight from their
// stored state in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/wallet_data.hpp"
#include "support/wallet_support.hpp"
#include "wallet/wallet.hpp"

namespace receive_test {

using testsupport::RegtestHeights;
using testsupport::TempWallet;

// A seeded wallet (own-node settings, one external address derived, as a
// new wallet has) unless `data` says otherwise.
inline records::WalletData seeded_data(chainspec::Network net) {
  auto d = testsupport::seeded_data(net);
  d.rpc = records::RpcConfig::own_node(net);
  d.next_external = 1;
  return d;
}

inline std::unique_ptr<TempWallet> seeded(chainspec::Network net) {
  return testsupport::open_temp_wallet(seeded_data(net));
}

// A watch-only wallet of a viewing-key text.
inline std::unique_ptr<TempWallet> watch_only(chainspec::Network net, std::string_view key, std::string encoding) {
  records::WalletData d;
  d.network = net;
  d.rpc = records::RpcConfig::own_node(net);
  d.watch_only = records::WatchOnlyData{util::secret_text(key), std::move(encoding), 0};
  return testsupport::open_temp_wallet(std::move(d));
}

// The stored state as the wallet file holds it; none when there is no file.
inline std::optional<records::WalletData> read_back(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return testsupport::read_wallet_data(path);
}

inline rpc::ChainInfo tip_info(uint32_t blocks) {
  rpc::ChainInfo c;
  c.blocks = blocks;
  return c;
}

}  // namespace receive_test
