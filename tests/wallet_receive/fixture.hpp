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
#include "storage/wallet_file.hpp"
#include "storage/wallet_lock.hpp"
#include "support/vectors.hpp"
#include "wallet/wallet.hpp"

namespace receive_test {

inline constexpr const char* kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";

inline constexpr const char* kPassphrase = "pw";

struct Opened {
  testsupport::TempDir dir;
  std::optional<wallet::Wallet> w;
  std::filesystem::path path() const { return dir.path() / "w.wallet"; }
};

// A seeded wallet (own-node settings, one external address derived, as a
// new wallet has) unless `data` says otherwise.
inline records::WalletData seeded_data(chainspec::Network net) {
  records::WalletData d;
  d.seed_phrase = util::secret_text(kPhrase);
  d.network = net;
  d.rpc = records::RpcConfig::own_node(net);
  d.next_external = 1;
  return d;
}

inline std::unique_ptr<Opened> open_data(records::WalletData d) {
  auto o = std::make_unique<Opened>();
  auto lock = storage::lock_wallet(o->path());
  EXPECT_TRUE(lock);
  auto w = wallet::Wallet::from_data(o->path(), util::secret_text(kPassphrase), std::move(d), std::move(*lock));
  EXPECT_TRUE(w) << w.error().message();
  if (w) o->w.emplace(std::move(*w));
  return o;
}

inline std::unique_ptr<Opened> seeded(chainspec::Network net) { return open_data(seeded_data(net)); }

// A watch-only wallet of a viewing-key text.
inline std::unique_ptr<Opened> watch_only(chainspec::Network net, std::string_view key, std::string encoding) {
  records::WalletData d;
  d.network = net;
  d.rpc = records::RpcConfig::own_node(net);
  d.watch_only = records::WatchOnlyData{util::secret_text(key), std::move(encoding), 0};
  return open_data(std::move(d));
}

// The stored state as the wallet file holds it; none when there is no file.
inline std::optional<records::WalletData> read_back(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  auto f = storage::open_wallet_file(path, storage::bytes_of(kPassphrase));
  EXPECT_TRUE(f) << f.error().message();
  if (!f) return std::nullopt;
  auto d = records::WalletData::from_json_text(
      std::string_view(reinterpret_cast<const char*>(f->plaintext.data()), f->plaintext.size()));
  EXPECT_TRUE(d) << d.error();
  if (!d) return std::nullopt;
  return std::move(*d);
}

// Sets the process-wide Regtest upgrade heights and clears them again.
struct RegtestHeights {
  RegtestHeights(uint32_t nu1, uint32_t nu2) {
    chainspec::store_regtest_nu1(nu1);
    chainspec::store_regtest_nu2(nu2);
  }
  ~RegtestHeights() {
    chainspec::store_regtest_nu1(0);
    chainspec::store_regtest_nu2(0);
  }
  RegtestHeights(const RegtestHeights&) = delete;
  RegtestHeights& operator=(const RegtestHeights&) = delete;
};

inline rpc::ChainInfo tip_info(uint32_t blocks) {
  rpc::ChainInfo c;
  c.blocks = blocks;
  return c;
}

}  // namespace receive_test
