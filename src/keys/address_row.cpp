/*
 * Builds a Sapling address row: the encoded address text, a derivation path holding the decimal
 * diversifier index, and the Sapling kind.
 */
#include "keys/address_row.hpp"

#include <string>

#include "address/address.hpp"
#include "records/json.hpp"

namespace keys {

address::AddressRow sapling_address_row(chainspec::Network net, u128 index, const RawAddress& addr) {
  address::AddressRow row;
  row.address = address::encode_sapling(net, addr);
  row.path = "m_Sapling/32'/" + std::to_string(chainspec::params(net).coin_type) + "'/0' d" +
             records::u128_to_string(index);
  row.kind = address::kRowSapling;
  // Larger indexes leave row.index unset; the path still carries them.
  if (index <= u128{UINT32_MAX}) row.index = static_cast<uint32_t>(index);
  return row;
}

}  // namespace keys
