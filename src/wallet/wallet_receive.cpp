// Receiving addresses: the transparent receive address, the Sapling and
// unified addresses, and the diversifier bookkeeping behind them.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "address/refusals.hpp"
#include "keys/address_row.hpp"
#include "transparent/keys.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

namespace {

util::WalletError no_sapling_state() { return util::WalletError::internal("no sapling state"); }

// The texts of the key-set refusals, given before anything is allocated.
util::WalletError no_sapling_key() {
  return util::WalletError::watch_only("this watch-only wallet has no Sapling key");
}
util::WalletError no_orchard_key() {
  return util::WalletError::watch_only(
      "this watch-only wallet has no Orchard key, so no unified address; use a Sapling address");
}

}  // namespace

// An address counts as used if it appears in any recorded transaction output or holds a current
// unspent output.
std::unordered_set<std::string> Wallet::used_transparent_addresses() const {
  std::unordered_set<std::string> used;
  for (const auto& [txid, tx] : data_.transparent.txs)
    for (const auto& [value, addr] : tx.outputs)
      if (addr) used.insert(*addr);
  for (const auto& u : data_.transparent.utxos) used.insert(u.address);
  return used;
}

util::Result<address::AddressRow> Wallet::receive_address() {
  const auto used = used_transparent_addresses();
  // Addresses are scanned in transparent_addresses_ order. Internal-chain addresses and those
  // without a key entry are skipped, and the first unused external one is returned.
  for (const auto& addr : transparent_addresses_) {
    const auto it = transparent_keys_.find(addr);
    if (it == transparent_keys_.end() || it->second.chain != transparent::kExternalChain) continue;
    if (!used.contains(addr)) return transparent_address_info(addr);
  }
  // When every external address is used, a new one is derived and saved.
  return new_receive_address();
}

util::Result<address::AddressRow> Wallet::new_receive_address() {
  auto [index, addr] = VE_TRYV(next_transparent_address(transparent::kExternalChain));
  // On a failed save the new key stays registered in memory.
  VE_TRY(save());
  return transparent_address_info(addr);
}

util::Result<keys::u128> Wallet::next_diversifier() {
  if (!data_.sapling) return util::fail(no_sapling_state());
  auto& state = *data_.sapling;
  // Sapling diversifier validity matters only when Sapling is allowed at the next height and a
  // Sapling key exists. Otherwise any index is accepted.
  const bool sapling = sapling_allowed_next() && keys_.has_sapling();

  keys::u128 start = 0;
  if (state.current_diversifier) {
    start = *state.current_diversifier;
  } else if (sapling) {
    start = VE_TRYV(keys_.sapling_address_at(0)).first;
  }
  // The new index is one above both the current diversifier and the highest one allocated.
  // Example: current 5 and next 9 give candidate 9, stored as current 9 and next 10.
  const keys::u128 highest = state.next_diversifier == 0 ? 0 : state.next_diversifier - 1;
  const keys::u128 above = std::max(start, highest);
  // Stored counters come from the wallet file: never allocate (and store)
  // an index that no address can be built at.
  if (above >= keys::kDiversifierIndexLimit - 1) return util::fail(util::WalletError::internal("diversifier index"));
  keys::u128 candidate = above + 1;
  // Orchard accepts every diversifier; Sapling only some.
  if (sapling) candidate = VE_TRYV(keys_.sapling_address_at(candidate)).first;

  // Both counters move together and are saved. Sapling and unified addresses share this sequence.
  state.current_diversifier = candidate;
  state.next_diversifier = candidate + 1;
  VE_TRY(save());
  return candidate;
}

util::Result<address::AddressRow> Wallet::sapling_address() const {
  if (!sapling_allowed_next()) return util::fail(no_sapling_address_error());
  if (!data_.sapling) return util::fail(no_sapling_state());
  // Without a stored current diversifier, index 0 is used. The row is built from the index
  // sapling_address_at reports.
  const keys::u128 index = data_.sapling->current_diversifier.value_or(0);
  const auto [used, addr] = VE_TRYV(keys_.sapling_address_at(index));
  return keys::sapling_address_row(network(), used, addr);
}

util::Result<address::AddressRow> Wallet::new_sapling_address() {
  if (!sapling_allowed_next()) return util::fail(no_sapling_address_error());
  if (!keys_.has_sapling()) return util::fail(no_sapling_key());
  const keys::u128 index = VE_TRYV(next_diversifier());
  const auto [used, addr] = VE_TRYV(keys_.sapling_address_at(index));
  return keys::sapling_address_row(network(), used, addr);
}

util::Result<address::AddressRow> Wallet::unified_address() const {
  if (!data_.sapling) return util::fail(no_sapling_state());
  // No Sapling-allowed check here, unlike sapling_address. The unified address uses the same
  // current diversifier.
  return unified_address_at(data_.sapling->current_diversifier.value_or(0));
}

util::Result<address::AddressRow> Wallet::new_unified_address() {
  if (!data_.sapling) return util::fail(no_sapling_state());
  // An Orchard key is required; this is checked before any index is allocated.
  if (!keys_.has_orchard()) return util::fail(no_orchard_key());
  const keys::u128 index = VE_TRYV(next_diversifier());
  return unified_address_at(index);
}

util::WalletError Wallet::no_sapling_address_error() const {
  // The refusal text names the network and points payers to the network's unified address prefix.
  const std::string name(chainspec::network_name(network()));
  return util::WalletError::orchard_only("Tovalin " + name + " is Orchard only" + nu2_suffix() +
                                         " and has no Sapling addresses: give payers the unified address (" +
                                         std::string(address::unified_start(network())) + ") instead");
}

}  // namespace wallet
