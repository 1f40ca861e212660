// Shielded transactions: built, proven and signed from a confirmed plan, and
// checked against it before they are returned.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "chainspec/network.hpp"
#include "keys/wallet_keys.hpp"
#include "records/shielded.hpp"
#include "rpc/sapling_params.hpp"
#include "tx/plan.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"
#include "wallet/input_keys.hpp"

namespace tx {

using Anchor = std::array<uint8_t, 32>;

// A built transaction.
struct BuiltTx {
  std::string txid;  // display order
  std::vector<uint8_t> raw;
  uint32_t expiry_height = 0;
};

// Everything the build reads; nothing is changed.
struct ShieldedBuild {
  chainspec::Network network = chainspec::Network::Testnet;
  uint32_t target_height = 0;
  uint32_t expiry_height = 0;
  // Sapling notes may be spent or created at the target height.
  bool sapling_allowed = false;
  const Plan* plan = nullptr;
  std::span<const records::NoteRec> sapling_notes;  // spendable copies
  Anchor sapling_anchor{};
  std::span<const records::OrchardNoteRec> orchard_notes;
  Anchor orchard_anchor{};
  const keys::SaplingExtSk* sapling_extsk = nullptr;  // the account key (169 bytes)
  const util::SecretBytes* orchard_sk = nullptr;      // the account's Orchard spending key (32 bytes)
  const wallet::InputKeys* transparent_keys = nullptr;
  const sapling::SaplingProver* prover = nullptr;
};

util::Result<BuiltTx> build_shielded(const ShieldedBuild& in);

// Reads the built bytes again and compares them with the plan: versions and
// branches, transparent inputs and outputs, nullifiers spent, outputs
// decrypted with the wallet's outgoing viewing keys, and the fee.
util::Status verify_built_shielded(chainspec::Network network, uint32_t target_height, bool sapling_allowed,
                                   std::span<const uint8_t> bytes, const Plan& plan,
                                   const keys::SaplingExtSk& sapling_extsk, const util::SecretBytes& orchard_sk);

}  // namespace tx
