// The one road to a Wallet: the stored state taken over with its lock, and
// every key derived from it.
#include <string>
#include <utility>

#include "transparent/keys.hpp"
#include "util/hex.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

util::Result<Wallet> Wallet::from_data(std::filesystem::path path, util::SecretText passphrase,
                                       records::WalletData data, storage::WalletLock lock) {
  if (!data.sapling) data.sapling = records::SaplingState{};  // birthday 1, nothing scanned
  Wallet w(std::move(data), std::move(path), std::move(passphrase), std::move(lock));

  if (w.data_.watch_only) {
    // No transparent key is derived, whatever the counters and the imported
    // list hold: a watch-only wallet never holds a spending key.
    VE_TRY(w.load_watch_only_keys());
    return w;
  }

  {
    keys::Seed seed = VE_TRYV(w.seed());  // wiped when released
    VE_TRY(w.load_seed_keys(seed));
    const std::pair<uint32_t, uint8_t> chains[] = {{w.data_.next_external, transparent::kExternalChain},
                                                   {w.data_.next_internal, transparent::kInternalChain}};
    for (auto [count, chain] : chains) {
      for (uint32_t index = 0; index < count; ++index) {
        transparent::SecretKey secret = VE_TRYV(transparent::derive_secret(w.data_.network, seed, chain, index));
        w.add_transparent_key(secret, chain, index);
      }
    }
  }

  for (const auto& imp : w.data_.imported) {
    // Decoded straight into a wiping buffer; either case of hex is accepted.
    const std::string_view hex = util::view(imp.secret_hex);
    if (hex.size() != 64 || !util::is_hex(hex)) return util::fail(util::WalletError::corrupt("imported key"));
    util::SecretBytes secret(32);
    for (size_t i = 0; i < 32; ++i)
      secret[i] = static_cast<uint8_t>(util::hex_digit_value(hex[2 * i]) << 4 | util::hex_digit_value(hex[2 * i + 1]));
    if (!transparent::valid_secret(secret)) return util::fail(util::WalletError::corrupt("imported key"));
    if (transparent::address_of_secret(w.data_.network, secret) != imp.address)
      return util::fail(util::WalletError::corrupt("imported key/address mismatch"));
    w.add_transparent_key(secret, transparent::kImportedChain, std::nullopt);
  }
  return w;
}

}  // namespace wallet
