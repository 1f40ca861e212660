#include <utility>

#include "storage/wallet_file.hpp"
#include "util/secret.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

util::Status Wallet::save() const {
  // The plaintext holds the seed phrase: a wiping buffer, zeroed over its
  // whole capacity when released on every path below.
  util::SecretText plain;
  plain.reserve(128);
  if (auto w = data_.write_json(plain); !w) return util::fail(util::WalletError::internal(std::move(w).error()));
  return storage::write_wallet_file(path_, data_.network, storage::bytes_of(passphrase_), storage::bytes_of(plain));
}

}  // namespace wallet
