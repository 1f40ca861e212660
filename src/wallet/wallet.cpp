/*
 * Defines the private constructor, which moves in the file's lock, path, passphrase and stored
 * state and starts a scan progress.
 */
#include "wallet/wallet.hpp"

#include <utility>

namespace wallet {

// Keys and the transparent key map stay empty here; from_data derives them after construction.
Wallet::Wallet(records::WalletData data, std::filesystem::path path, util::SecretText passphrase,
               storage::WalletLock lock)
    : lock_(std::move(lock)),
      path_(std::move(path)),
      passphrase_(std::move(passphrase)),
      data_(std::move(data)),
      scan_progress_(chainsync::make_scan_progress()) {}

}  // namespace wallet
