/*
 * Derives the wallet seed from the stored phrase and refuses on watch-only wallets. The phrase is
 * normalized first, and a normalization error is returned in place of a seed. watch_only_refusal
 * supplies the shared refusal wording.
 */
#include "keys/phrase.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

util::WalletError watch_only_refusal(std::string_view subject) {
  return util::WalletError::watch_only(std::string(subject) +
                                       ", and this wallet has only a viewing key. It can show deposits and "
                                       "balances but never spend; send from the wallet that holds the seed.");
}

util::Result<keys::Seed> Wallet::seed() const {
  if (data_.watch_only) return util::fail(watch_only_refusal("this needs the seed"));
  auto canonical = keys::normalize_phrase(util::view(data_.seed_phrase));
  if (!canonical) return util::fail(std::move(canonical).error());
  return keys::seed_from_phrase(util::view(*canonical));
}

}  // namespace wallet
