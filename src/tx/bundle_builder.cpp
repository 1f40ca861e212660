/*
 * Wraps one bridge builder handle in BundleBuilder. make creates the handle with optional Sapling
 * and Orchard anchors, and the add_ methods pass spends and outputs to it. build and sign hand the
 * handle the prover, the keys and the sighash, and fill reads the bundles back into a Transaction
 * field by field. Every bridge return code goes through status, which turns a failure into the
 * bridge's last error text. orchard_path_root computes a root from cmx, an authentication path and
 * a position through the same bridge.
 */
#include "tx/bundle_builder.hpp"

#include <algorithm>

#include "util/bridge.hpp"

namespace tx {

namespace {

// Any code other than SHD_OK fails, with the message the bridge recorded for its last error, read
// at once after the call.
BridgeStatus status(int rc) {
  if (rc == SHD_OK) return {};
  return std::unexpected(util::bridge_last_error());
}

// N is deduced from both the destination and the C array, so mismatched sizes fail to compile
// instead of copying short.
template <size_t N>
void copy(std::array<uint8_t, N>& to, const uint8_t (&from)[N]) {
  std::copy(std::begin(from), std::end(from), to.begin());
}

// An absent anchor or ovk goes to the bridge as a null pointer.
const uint8_t* ptr_or_null(const Bytes32* p) { return p ? p->data() : nullptr; }

}  // namespace

std::expected<BundleBuilder, std::string> BundleBuilder::make(bool coinbase, const Bytes32* sapling_anchor,
                                                              const Bytes32* orchard_anchor) {
  // On failure no BundleBuilder is made and the error is the bridge's last message.
  ShdBuilder* b = nullptr;
  if (shd_builder_new(coinbase ? 1 : 0, ptr_or_null(sapling_anchor), ptr_or_null(orchard_anchor), &b) != SHD_OK)
    return std::unexpected(util::bridge_last_error());
  return BundleBuilder(b);
}

BridgeStatus BundleBuilder::add_sapling_spend(std::span<const uint8_t, 169> extfvk, const RawAddress43& recipient,
                                              uint64_t value, uint8_t rseed_kind, const Bytes32& rseed,
                                              const AuthPath& path, uint64_t position) {
  // The authentication path is passed as a pointer to its first node; rseed_kind and the rseed are
  // forwarded unchanged.
  return status(shd_builder_add_sapling_spend(h_.get(), extfvk.data(), recipient.data(), value, rseed_kind,
                                              rseed.data(), path[0].data(), position));
}

BridgeStatus BundleBuilder::add_orchard_spend(std::span<const uint8_t, 96> fvk, const RawAddress43& recipient,
                                              uint64_t value, const Bytes32& rho, const Bytes32& rseed,
                                              const AuthPath& path, uint64_t position) {
  return status(shd_builder_add_orchard_spend(h_.get(), fvk.data(), recipient.data(), value, rho.data(), rseed.data(),
                                              path[0].data(), position));
}

BridgeStatus BundleBuilder::add_sapling_output(const RawAddress43& to, uint64_t value, const MemoBytes512& memo,
                                               const Bytes32* ovk) {
  return status(shd_builder_add_sapling_output(h_.get(), to.data(), value, memo.data(), ptr_or_null(ovk)));
}

BridgeStatus BundleBuilder::add_orchard_output(const RawAddress43& to, uint64_t value, const MemoBytes512& memo,
                                               const Bytes32* ovk) {
  return status(shd_builder_add_orchard_output(h_.get(), to.data(), value, memo.data(), ptr_or_null(ovk)));
}

BridgeStatus BundleBuilder::build(const ShdSaplingProver* prover, bool prove_orchard,
                                  std::span<const uint8_t> sapling_extsk) {
  // An empty Sapling spending key goes over as null with length 0, and prove_orchard becomes 1 or
  // 0.
  return status(shd_builder_build(h_.get(), prover, prove_orchard ? 1 : 0,
                                  sapling_extsk.empty() ? nullptr : sapling_extsk.data(), sapling_extsk.size()));
}

BridgeStatus BundleBuilder::sign(const util::Hash256& sighash, std::span<const uint8_t> sapling_extsk,
                                 std::span<const uint8_t> orchard_sk) {
  // Each of the two keys goes over as null with length 0 when it is empty.
  return status(shd_builder_sign(h_.get(), sighash.data(), sapling_extsk.empty() ? nullptr : sapling_extsk.data(),
                                 sapling_extsk.size(), orchard_sk.empty() ? nullptr : orchard_sk.data(),
                                 orchard_sk.size()));
}

BridgeStatus BundleBuilder::fill(Transaction& t) const {
  ShdBuilder* b = h_.get();
  ShdSaplingBundleParts sb{};
  if (auto s = status(shd_builder_sapling_bundle(b, &sb)); !s) return s;
  // With no spends and no outputs, the transaction carries no Sapling bundle at all.
  if (sb.spends == 0 && sb.outputs == 0) {
    t.sapling.reset();
  } else {
    // Built in a local and moved into t only after every spend and output has been read, so a
    // failure here leaves t.sapling as it was.
    SaplingBundle out;
    out.value_balance = sb.value_balance;
    copy(out.anchor, sb.anchor);
    copy(out.binding_sig, sb.binding_sig);
    out.spends.resize(sb.spends);
    // Spends, and then outputs, are read by index from 0 up to the counts the bundle reported.
    for (size_t i = 0; i < out.spends.size(); ++i) {
      ShdSaplingSpendParts p{};
      if (auto s = status(shd_builder_sapling_spend(b, i, &p)); !s) return s;
      SaplingSpend& d = out.spends[i];
      copy(d.cv, p.cv);
      copy(d.anchor, p.anchor);
      copy(d.nullifier, p.nullifier);
      copy(d.rk, p.rk);
      copy(d.zkproof, p.zkproof);
      copy(d.spend_auth_sig, p.spend_auth_sig);
    }
    out.outputs.resize(sb.outputs);
    // About 1 KiB: kept off the stack of small threads, and made once.
    auto p = std::make_unique<ShdSaplingOutputParts>();
    for (size_t i = 0; i < out.outputs.size(); ++i) {
      if (auto s = status(shd_builder_sapling_output(b, i, p.get())); !s) return s;
      SaplingOutput& d = out.outputs[i];
      copy(d.cv, p->cv);
      copy(d.cmu, p->cmu);
      copy(d.ephemeral_key, p->ephemeral_key);
      copy(d.enc_ciphertext, p->enc_ciphertext);
      copy(d.out_ciphertext, p->out_ciphertext);
      copy(d.zkproof, p->zkproof);
    }
    // From here on, t's Sapling part stays set even if reading the Orchard part below fails.
    t.sapling = std::move(out);
  }

  ShdOrchardBundleParts ob{};
  if (auto s = status(shd_builder_orchard_bundle(b, &ob)); !s) return s;
  // With no actions there is no Orchard bundle, and the proof is never asked for.
  if (ob.actions == 0) {
    t.orchard.reset();
    return {};
  }
  OrchardBundle out;
  out.flags = ob.flags;
  out.value_balance = ob.value_balance;
  copy(out.anchor, ob.anchor);
  copy(out.binding_sig, ob.binding_sig);
  out.actions.resize(ob.actions);
  // One heap buffer serves every action, with each call overwriting it, as with the Sapling
  // outputs.
  auto p = std::make_unique<ShdOrchardActionParts>();
  for (size_t i = 0; i < out.actions.size(); ++i) {
    if (auto s = status(shd_builder_orchard_action(b, i, p.get())); !s) return s;
    OrchardAction& d = out.actions[i];
    copy(d.cv_net, p->cv_net);
    copy(d.nullifier, p->nullifier);
    copy(d.rk, p->rk);
    copy(d.cmx, p->cmx);
    copy(d.ephemeral_key, p->ephemeral_key);
    copy(d.enc_ciphertext, p->enc_ciphertext);
    copy(d.out_ciphertext, p->out_ciphertext);
    copy(d.spend_auth_sig, p->spend_auth_sig);
  }
  // The proof's length comes from the bundle parts; the buffer is sized first and then filled in
  // one call.
  out.proof.resize(ob.proof_len);
  if (auto s = status(shd_builder_orchard_proof(b, out.proof.data(), out.proof.size())); !s) return s;
  t.orchard = std::move(out);
  return {};
}

bool BundleBuilder::proofs_skipped(uint32_t pool) const {
  uint8_t skipped = 0;
  // False both when the bridge call fails and when it reports no skipped proof.
  return shd_builder_proof_skipped(h_.get(), pool, &skipped) == SHD_OK && skipped != 0;
}

std::optional<Bytes32> orchard_path_root(const Bytes32& cmx, const AuthPath& path, uint64_t position) {
  Bytes32 root{};
  // Empty when the bridge refuses the inputs; otherwise the root that the path leads to from cmx
  // at the given position.
  if (shd_orchard_path_root(cmx.data(), path[0].data(), position, root.data()) != SHD_OK) return std::nullopt;
  return root;
}

}  // namespace tx
