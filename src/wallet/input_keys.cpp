#include "wallet/input_keys.hpp"

#include "wallet/wallet.hpp"

namespace wallet {

std::optional<std::span<const uint8_t, 32>> InputKeys::secret_key(std::string_view address) const {
  auto it = keys_->find(std::string(address));
  // Every registered key is a valid 32-byte secret; anything else is no key.
  if (it == keys_->end() || it->second.secret.size() != 32) return std::nullopt;
  return std::span<const uint8_t, 32>(it->second.secret.data(), 32);
}

InputKeys Wallet::input_keys() const { return InputKeys(transparent_keys_); }

}  // namespace wallet
