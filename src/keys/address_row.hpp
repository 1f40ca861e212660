// The description row of a Sapling address of the wallet.
#pragma once

#include "address/row.hpp"
#include "chainspec/network.hpp"
#include "keys/wallet_keys.hpp"

namespace keys {

// The row of the Sapling address at a diversifier index: the address text
// under the network's prefix, the path "m_Sapling/32'/{coin}'/0' d{index}",
// no label, the index when it fits in 32 bits, kind Sapling.
address::AddressRow sapling_address_row(chainspec::Network net, u128 index, const RawAddress& addr);

}  // namespace keys
