// Shielded transactions: built, proven and signed from a confirmed plan, and
// checked against it before they are returned.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "address/address.hpp"
#include "chainspec/network.hpp"
#include "keys/wallet_keys.hpp"
#include "records/shielded.hpp"
#include "rpc/sapling_params.hpp"
#include "tx/bundle_builder.hpp"
#include "tx/plan.hpp"
#include "tx/transparent_sign.hpp"
#include "tx/transaction.hpp"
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

// A transaction under construction: the version-5 model for the target
// height, the shielded bundles, and what the transparent inputs need for
// signing. `counts` is what it holds so far (shielded outputs before
// padding), the base of its ZIP-317 fee.
struct TxBuilder {
  chainspec::Network network = chainspec::Network::Testnet;
  uint32_t target_height = 0;
  Transaction tx;
  BundleBuilder bundles;
  std::vector<SpentOutput> spent;                  // per transparent input
  std::vector<util::SecretBytes> input_secrets;    // per transparent input
  PlanCounts counts;
};

// A builder for the target height's branch with both anchors and the
// default expiry of target + 40. Height 0 (Sprout) fails Internal
// "transaction version for block {}: {}".
util::Result<TxBuilder> new_builder(chainspec::Network network, uint32_t target_height, const Anchor& sapling_anchor,
                                    const Anchor& orchard_anchor);

// The outgoing viewing keys and change addresses of one build.
struct OutputKeys {
  Bytes32 sapling_external_ovk{};
  Bytes32 sapling_internal_ovk{};
  RawAddress43 sapling_change{};
  Bytes32 orchard_external_ovk{};
  Bytes32 orchard_internal_ovk{};
  RawAddress43 orchard_change{};
};

// The account keys' outgoing viewing keys and change addresses.
util::Result<OutputKeys> output_keys(const keys::SaplingExtSk& sapling_extsk, const util::SecretBytes& orchard_sk);

// The wallet's own output of `value` in the plan's change pool, with the
// empty memo: Internal "amount out of range" above MAX_MONEY, "Orchard
// output: {}" or "output: {}" when the builder refuses it.
util::Status add_own_output(TxBuilder& b, const OutputKeys& keys, const Plan& plan, uint64_t value);

// The Orchard receiver of a unified address of the network; InvalidAddress
// "{} has no Orchard receiver" for anything else.
util::Result<RawAddress43> orchard_receiver(chainspec::Network network, std::string_view address);



// The amount when it is at most MAX_MONEY, else Internal "amount out of range".
util::Result<uint64_t> checked_amount(uint64_t value);

// The 512-byte memo field of hex text (zero-padded); Internal "memo" for bad
// hex or more than 512 bytes.
util::Result<MemoBytes512> memo_from_hex(std::string_view hex);

// The nullifier of every action, 64 lower-case hex digits each, in order.
std::vector<std::string> orchard_nullifiers_hex(const OrchardBundle& bundle);

// Equal entries at every position (the caller compares the lengths first).
bool raw_outputs_equal(std::span<const std::pair<RawAddress43, uint64_t>> a,
                       std::span<const std::pair<RawAddress43, uint64_t>> b);
bool outputs_equal(std::span<const std::pair<std::vector<uint8_t>, uint64_t>> a,
                   std::span<const std::pair<std::vector<uint8_t>, uint64_t>> b);

// Reads the built bytes again and compares them with the plan: versions and
// branches, transparent inputs and outputs, nullifiers spent, outputs
// decrypted with the wallet's outgoing viewing keys, and the fee.
util::Status verify_built_shielded(chainspec::Network network, uint32_t target_height, bool sapling_allowed,
                                   std::span<const uint8_t> bytes, const Plan& plan,
                                   const keys::SaplingExtSk& sapling_extsk, const util::SecretBytes& orchard_sk);

}  // namespace tx
