/*
 * Derives the unified address at a given key index and returns it as an address row with its
 * derivation path, kind and index.
 */
#include "address/address.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

util::Result<address::AddressRow> Wallet::unified_address_at(keys::u128 index) const {
  auto r = VE_TRYV(keys::unified_receivers_at(keys_, network(), index, sapling_allowed_next()));
  address::AddressRow row;
  row.address = VE_TRYV(address::encode_unified(network(), r.orchard, r.sapling));
  row.path = std::move(r.path);
  row.kind = address::kRowUnified;
  // The index is stored only when it fits 32 bits; a larger one leaves the row's index at its
  // default.
  if (r.index <= keys::u128{UINT32_MAX}) row.index = static_cast<uint32_t>(r.index);
  return row;
}

}  // namespace wallet
