/*
 * Builds test wallets straight from stored records and reads wallet files back. Seeded records and
 * node settings feed wallet_from_data, which takes the file lock and completes the scan state as
 * opening a file would. TempWallet and its two builders wrap this in a temporary folder, either
 * keeping the outcome or asserting it. reopen_wallet and the readers go through the sealed file
 * itself, using the test passphrase.
 */
#include "support/wallet_support.hpp"

#include <gtest/gtest.h>

#include "storage/wallet_file.hpp"
#include "storage/wallet_lock.hpp"
#include "util/secret.hpp"

namespace testsupport {

records::WalletData seeded_data(chainspec::Network net) {
  records::WalletData d;
  d.seed_phrase = util::secret_text(kTestPhrase);
  d.network = net;
  return d;
}

records::RpcConfig test_node_settings(const std::string& url) {
  records::RpcConfig c;
  c.url = url;
  // No cookie path, so the test node is reached through the URL alone.
  c.cookie_path.reset();
  c.timeout_secs = kTestNodeTimeoutSecs;
  c.mode = records::NodeMode::OwnNode;
  return c;
}

util::Result<wallet::Wallet> wallet_from_data(const std::filesystem::path& path, records::WalletData data) {
  // The lock is taken before the wallet exists and is handed to it; a failed lock returns its
  // error and builds nothing.
  auto lock = storage::lock_wallet(path);
  if (!lock) return util::fail(std::move(lock).error());
  auto w = wallet::Wallet::from_data(path, util::secret_text(kTestPassphrase), std::move(data), std::move(*lock));
  // As opening its file leaves it: a scan state without its start, lookup
  // block and highest tip gets them, as no user's wallet lacks them once
  // opened. A state that has them is left as it is.
  if (w) (void)w->upgrade_scan_start();
  return w;
}

void TempWallet::build(records::WalletData data) {
  auto r = wallet_from_data(path(), std::move(data));
  if (r) w.emplace(std::move(*r));
  else built = util::fail(std::move(r).error());
}

std::unique_ptr<TempWallet> build_temp_wallet(records::WalletData data) {
  // Held by pointer because TempWallet contains a TempDir, which has no copy and therefore no
  // implicit move, so it cannot be returned by value.
  auto o = std::make_unique<TempWallet>();
  o->build(std::move(data));
  return o;
}

void reopen_wallet(std::optional<wallet::Wallet>& w, const std::filesystem::path& path) {
  // The old wallet, and the lock it holds, is released before the same file is opened again.
  w.reset();
  auto opened = wallet::Wallet::open(path, kTestPassphrase);
  // ASSERT_TRUE returns from this void function at once on failure, leaving w empty.
  ASSERT_TRUE(opened) << opened.error().message();
  w.emplace(std::move(*opened));
}

std::unique_ptr<TempWallet> open_temp_wallet(records::WalletData data) {
  auto o = build_temp_wallet(std::move(data));
  // The test continues after this check, and the caller still gets the object holding the error.
  EXPECT_TRUE(o->built) << o->built.error().message();
  return o;
}

std::optional<StoredWallet> read_stored_wallet(const std::filesystem::path& path, std::string_view passphrase) {
  auto f = storage::open_wallet_file(path, storage::bytes_of(passphrase));
  EXPECT_TRUE(f) << f.error().message();
  if (!f) return std::nullopt;
  // The decrypted plaintext is parsed in place as JSON text, through a view over its bytes.
  auto d = records::WalletData::from_json_text(
      std::string_view(reinterpret_cast<const char*>(f->plaintext.data()), f->plaintext.size()));
  EXPECT_TRUE(d) << d.error();
  if (!d) return std::nullopt;
  return StoredWallet{f->version, f->network, std::move(*d)};
}

std::optional<records::WalletData> read_wallet_data(const std::filesystem::path& path, std::string_view passphrase) {
  auto s = read_stored_wallet(path, passphrase);
  if (!s) return std::nullopt;
  return std::move(s->data);
}

}  // namespace testsupport
