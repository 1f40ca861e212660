/*
 * Builds the fixed texts that payment refusals show for each network: the opening characters of
 * unified and transparent addresses, what a payer may pay instead, and the refusal of an Orchard
 * payment made before NU1, whose text takes the NU1 height from chainspec.
 */
#include "address/refusals.hpp"

namespace address {

using chainspec::Network;

std::string_view unified_start(Network net) {
  switch (net) {
    case Network::Testnet: return "qutest1\u2026";
    case Network::Regtest: return "quregtest1\u2026";
    case Network::Mainnet: return "qu1\u2026";
  }
  // Reached only when net holds a value outside the three enumerators; it falls back to the
  // Mainnet text.
  return "qu1\u2026";
}

std::string_view transparent_start(Network net) {
  // Every network other than Mainnet gets "qm…".
  return net == Network::Mainnet ? "Q1\u2026" : "qm\u2026";
}

std::string_view payable_shielded_text(Network net) {
  switch (net) {
    case Network::Testnet: return "a unified (qutest1\u2026) or Sapling (qtestsapling1\u2026) address";
    case Network::Regtest: return "a unified (quregtest1\u2026) or Sapling (qregtestsapling1\u2026) address";
    case Network::Mainnet: return "a unified address (qu1\u2026)";
  }
  return "a unified address (qu1\u2026)";
}

util::WalletError orchard_not_yet_error(Network net, std::string_view payee) {
  const chainspec::BlockHeight nu1 = chainspec::nu1_height(net);
  // A height of 0 is read as "no NU1 scheduled"; any other height is named, e.g. 1000 gives
  // "Orchard payments start at block 1000".
  const std::string start = nu1 == 0 ? std::string("NU1, which this Regtest node does not schedule")
                                     : "block " + std::to_string(nu1);
  return util::WalletError::refused(std::string(payee) + ": Orchard payments start at " + start +
                                    " (the network upgrade NU1). Until then pay a Sapling address, or a unified "
                                    "address that has a Sapling receiver.");
}

}  // namespace address
