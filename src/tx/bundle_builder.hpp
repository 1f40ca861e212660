// The shielded bridge's bundle builder seen from C++: Sapling and Orchard
// spends and outputs go in, the libraries build, pad, prove and sign them,
// and the bundles come back field by field into the transaction model, whose
// version-5 layout only src/tx writes and reads.
#pragma once

#include <shielded/build.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "tx/transaction.hpp"
#include "util/hash.hpp"

namespace tx {

using RawAddress43 = std::array<uint8_t, 43>;
using MemoBytes512 = std::array<uint8_t, 512>;
// An authentication path: 32 sibling nodes from the leaf level upward.
using AuthPath = std::array<Bytes32, 32>;

// A failure of the bridge: its own description of what went wrong.
using BridgeStatus = std::expected<void, std::string>;

class BundleBuilder {
 public:
  // Coinbase builders make coinbase bundles (no spends, no padding). A null
  // anchor stands for the root of the empty tree.
  static std::expected<BundleBuilder, std::string> make(bool coinbase, const Bytes32* sapling_anchor,
                                                        const Bytes32* orchard_anchor);

  // A Sapling note (rseed_kind 0x01: rseed holds rcm; 0x02: ZIP-212 seed)
  // spent with the 169-byte extended full viewing key of its scope.
  BridgeStatus add_sapling_spend(std::span<const uint8_t, 169> extfvk, const RawAddress43& recipient, uint64_t value,
                                 uint8_t rseed_kind, const Bytes32& rseed, const AuthPath& path, uint64_t position);
  // An Orchard note spent with the 96-byte full viewing key that owns it.
  BridgeStatus add_orchard_spend(std::span<const uint8_t, 96> fvk, const RawAddress43& recipient, uint64_t value,
                                 const Bytes32& rho, const Bytes32& rseed, const AuthPath& path, uint64_t position);
  // Outputs; a null outgoing viewing key makes an output nobody recovers.
  BridgeStatus add_sapling_output(const RawAddress43& to, uint64_t value, const MemoBytes512& memo,
                                  const Bytes32* ovk);
  BridgeStatus add_orchard_output(const RawAddress43& to, uint64_t value, const MemoBytes512& memo,
                                  const Bytes32* ovk);

  // Notes, encryption, padding and proofs (Sapling proofs skipped without a
  // prover, Orchard proofs without prove_orchard: fixtures only). The
  // account's Sapling extended spending key (empty when nothing Sapling is
  // spent) gives the spends' proof generation keys.
  BridgeStatus build(const ShdSaplingProver* prover, bool prove_orchard, std::span<const uint8_t> sapling_extsk);
  // Every signature over the transaction's signature hash, with the account
  // keys (each empty when its pool spends nothing).
  BridgeStatus sign(const util::Hash256& sighash, std::span<const uint8_t> sapling_extsk,
                    std::span<const uint8_t> orchard_sk);

  // Puts the built bundles into the model: `sapling` and `orchard` are
  // replaced (absent for a pool without a bundle). Signatures are zero
  // before sign(); fill again after it.
  BridgeStatus fill(Transaction& t) const;

  // Whether a pool's proofs were skipped.
  bool proofs_skipped(uint32_t pool) const;

 private:
  struct Free {
    void operator()(ShdBuilder* b) const { shd_builder_free(b); }
  };
  explicit BundleBuilder(ShdBuilder* b) : h_(b) {}
  std::unique_ptr<ShdBuilder, Free> h_;
};

// The root an Orchard authentication path gives for a note commitment (cmx),
// in the field's own byte order; none for bytes that are no field element.
std::optional<Bytes32> orchard_path_root(const Bytes32& cmx, const AuthPath& path, uint64_t position);

}  // namespace tx
