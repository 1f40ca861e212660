// The address starts that the payment refusals show, and the refusal of an
// Orchard payment made before Orchard payments begin.
#pragma once

#include <string>
#include <string_view>

#include "chainspec/network.hpp"
#include "util/error.hpp"

namespace address {

// "qutest1…", "quregtest1…" or "qu1…".
std::string_view unified_start(chainspec::Network net);
// "qm…" on the Testnet and Regtest, "Q1…" on Mainnet.
std::string_view transparent_start(chainspec::Network net);
// What a payer may pay instead of a transparent address while Sapling is
// still payable: a unified or Sapling address (only unified on Mainnet).
std::string_view payable_shielded_text(chainspec::Network net);

// Refused: the payee cannot be paid in Orchard before NU1; names the NU1
// block (or, on a Regtest node without NU1, says so).
util::WalletError orchard_not_yet_error(chainspec::Network net, std::string_view payee);

}  // namespace address
