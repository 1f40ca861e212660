/*
 * Keeps transparent secret keys by their address, describes an address as a row with label and
 * derivation path, and derives the next address of a chain from the seed. Derivation passes its
 * secret to add_transparent_key, which records the address in list order and the key with its
 * chain and index.
 */
#include <string>

#include "transparent/keys.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

std::string Wallet::add_transparent_key(std::span<const uint8_t> secret, uint8_t chain,
                                        std::optional<uint32_t> index) {
  std::string addr = transparent::address_of_secret(data_.network, secret);
  // A known address returns at once, so the address list gains no duplicate.
  if (transparent_keys_.contains(addr)) return addr;
  transparent_addresses_.push_back(addr);
  transparent_keys_.emplace(
      addr, transparent::TransparentKeyEntry{transparent::SecretKey(secret.begin(), secret.end()), chain, index});
  return addr;
}

address::AddressRow Wallet::transparent_address_info(std::string_view addr) const {
  address::AddressRow row;
  row.address = std::string(addr);
  auto it = transparent_keys_.find(row.address);
  if (it == transparent_keys_.end()) return row;  // not an address of the wallet
  const auto& entry = it->second;

  // A label set for the address wins over the one stored with an import.
  if (auto l = data_.labels.find(row.address); l != data_.labels.end()) {
    row.label = l->second;
  } else {
    for (const auto& imp : data_.imported)
      if (imp.address == row.address) {
        row.label = imp.label;
        break;
      }
  }
  // Only keys with an index get a path: index 5 on the internal chain gives m/44'/coin'/0'/1/5.
  if (entry.index)
    row.path = "m/44'/" + std::to_string(chainspec::params(data_.network).coin_type) + "'/0'/" +
               (entry.chain == transparent::kInternalChain ? "1" : "0") + "/" +
               std::to_string(*entry.index);
  row.kind = entry.chain;
  row.index = entry.index;
  return row;
}

util::Result<std::pair<uint32_t, std::string>> Wallet::next_transparent_address(uint8_t chain) {
  auto seed = this->seed();
  if (!seed) return util::fail(std::move(seed).error());
  // Any chain other than the external one uses the internal counter.
  uint32_t& counter = chain == transparent::kExternalChain ? data_.next_external : data_.next_internal;
  const uint32_t index = counter;
  auto secret = transparent::derive_secret(data_.network, *seed, chain, index);
  if (!secret) return util::fail(std::move(secret).error());
  std::string addr = add_transparent_key(*secret, chain, index);
  // The counter moves only after derivation succeeds, so a failure leaves the next index
  // unchanged.
  ++counter;
  return std::pair{index, std::move(addr)};
}

}  // namespace wallet
