// The libraries' verifiers (the bridge's test kit) run over the bundles of a
// transaction model: the chain's checks of every shielded part it accepts.
#pragma once

#include <shielded/params.h>

#include <expected>
#include <string>

#include "tx/transaction.hpp"
#include "util/hash.hpp"

namespace testnode {

// Signatures of the Sapling bundle, and its proofs when `prover` holds the
// parameters (`*proofs_checked` tells whether they were). No bundle passes.
std::expected<void, std::string> verify_sapling(const tx::Transaction& t, const util::Hash256& sighash,
                                                const ShdSaplingProver* prover, bool* proofs_checked = nullptr);
// Signatures and the Halo 2 proof of the Orchard bundle. No bundle passes.
std::expected<void, std::string> verify_orchard(const tx::Transaction& t, const util::Hash256& sighash);

}  // namespace testnode
