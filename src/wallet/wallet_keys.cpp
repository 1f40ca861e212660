// The wallet's shielded keys: derived from the seed, or rebuilt from a
// watch-only wallet's stored viewing key, and the viewing-key export.
#include <span>

#include "keys/wallet_keys.hpp"
#include "viewkey/viewkey.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

// VE_TRYV returns before any member is assigned, so a failed derivation leaves the current keys in
// place. On success, keys_ and both spending keys are replaced.
util::Status Wallet::load_seed_keys(std::span<const uint8_t> seed) {
  auto derived = VE_TRYV(keys::WalletKeys::from_seed(seed, data_.network));
  keys_ = std::move(derived.keys);
  sapling_extsk_ = std::move(derived.sapling_extsk);
  orchard_sk_ = std::move(derived.orchard_sk);
  return {};
}

// Rebuilds the keys from the stored viewing-key text and clears both spending keys, so the wallet
// holds none. A parse failure is reported as a corrupt file.
util::Status Wallet::load_watch_only_keys() {
  if (!data_.watch_only) return util::fail(util::WalletError::internal("not a watch-only wallet"));
  auto imported = viewkey::parse_import(data_.network, util::view(data_.watch_only->viewing_key));
  if (!imported) {
    return util::fail(util::WalletError::corrupt("watch-only key: " + imported.error().message()));
  }
  keys_ = std::move(imported->keys);
  sapling_extsk_.reset();
  orchard_sk_.reset();
  return {};
}

// The export gets the passphrase the wallet was opened with as well as the one given. A watch-only
// wallet also passes its stored key text and that key's encoding.
util::Result<viewkey::ViewingKeyExport> Wallet::export_viewing_keys(std::span<const uint8_t> passphrase) const {
  viewkey::ExportSource src;
  src.network = data_.network;
  src.kept_passphrase = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(passphrase_.data()),
                                                 passphrase_.size());
  src.keys = &keys_;
  src.sapling_extsk = sapling_extsk();
  if (data_.watch_only) {
    src.watch_only_key = util::view(data_.watch_only->viewing_key);
    src.watch_only_encoding = data_.watch_only->encoding;
  }
  return viewkey::export_keys(src, passphrase);
}

}  // namespace wallet
