/*
 * Copies a parsed transaction's Sapling or Orchard bundle field by field into the shielded
 * library's flat C structs and passes them to its verifier, turning a non-OK return into the
 * bridge's last error text. Both functions return success without calling the library when the
 * bundle is absent. verify_sapling sets `*proofs_checked` to true before anything else, so a
 * transaction with no Sapling bundle reports true. When verification succeeds, it overwrites that
 * flag with the library's own answer. The bundle-wide Sapling anchor is written into the bundle
 * header and also into every spend.
 */
#include "testnode/bundle_check.hpp"

#include <shielded/verify.h>

#include <algorithm>
#include <vector>

#include "util/bridge.hpp"

namespace testnode {

namespace {

// The array-reference parameter makes `N` come from both the C field and the model field, so a
// length mismatch between them fails to compile instead of copying short or past the end.
template <size_t N>
void put(uint8_t (&to)[N], const std::array<uint8_t, N>& from) {
  std::copy(from.begin(), from.end(), std::begin(to));
}

}  // namespace

std::expected<void, std::string> verify_sapling(const tx::Transaction& t, const util::Hash256& sighash,
                                                const ShdSaplingProver* prover, bool* proofs_checked) {
  // Set up front so a missing bundle reads as fully checked; the library's own flag replaces it
  // only after a successful verify.
  if (proofs_checked) *proofs_checked = true;
  if (!t.sapling) return {};
  const tx::SaplingBundle& s = *t.sapling;
  ShdSaplingBundleParts info{};
  // Counts travel in the header struct; the library reads that many entries from the spend and
  // output arrays passed alongside.
  info.spends = s.spends.size();
  info.outputs = s.outputs.size();
  info.value_balance = s.value_balance;
  put(info.anchor, s.anchor);
  put(info.binding_sig, s.binding_sig);
  std::vector<ShdSaplingSpendParts> spends(s.spends.size());
  for (size_t i = 0; i < spends.size(); ++i) {
    const auto& d = s.spends[i];
    put(spends[i].cv, d.cv);
    // Each spend gets the bundle's shared anchor, because the model keeps one anchor per bundle
    // while the C spend struct has a field of its own.
    put(spends[i].anchor, s.anchor);
    put(spends[i].nullifier, d.nullifier);
    put(spends[i].rk, d.rk);
    put(spends[i].zkproof, d.zkproof);
    put(spends[i].spend_auth_sig, d.spend_auth_sig);
  }
  std::vector<ShdSaplingOutputParts> outputs(s.outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto& d = s.outputs[i];
    put(outputs[i].cv, d.cv);
    put(outputs[i].cmu, d.cmu);
    put(outputs[i].ephemeral_key, d.ephemeral_key);
    put(outputs[i].enc_ciphertext, d.enc_ciphertext);
    put(outputs[i].out_ciphertext, d.out_ciphertext);
    put(outputs[i].zkproof, d.zkproof);
  }
  uint8_t checked = 0;
  // On failure `*proofs_checked` keeps the true written above; it is only narrowed on success.
  if (shd_verify_sapling(&info, spends.data(), outputs.data(), sighash.data(), prover, &checked) != SHD_OK)
    return std::unexpected(util::bridge_last_error());
  // Zero from the library means the signatures were verified but the proofs were not, which the
  // header ties to `prover` holding parameters.
  if (proofs_checked) *proofs_checked = checked != 0;
  return {};
}

std::expected<void, std::string> verify_orchard(const tx::Transaction& t, const util::Hash256& sighash) {
  if (!t.orchard) return {};
  const tx::OrchardBundle& o = *t.orchard;
  ShdOrchardBundleParts info{};
  info.actions = o.actions.size();
  info.flags = o.flags;
  info.value_balance = o.value_balance;
  put(info.anchor, o.anchor);
  // The Orchard proof is one variable-length blob, so only its length goes in the header and the
  // bytes are passed by pointer below.
  info.proof_len = o.proof.size();
  put(info.binding_sig, o.binding_sig);
  std::vector<ShdOrchardActionParts> actions(o.actions.size());
  for (size_t i = 0; i < actions.size(); ++i) {
    const auto& d = o.actions[i];
    put(actions[i].cv_net, d.cv_net);
    put(actions[i].nullifier, d.nullifier);
    put(actions[i].rk, d.rk);
    put(actions[i].cmx, d.cmx);
    put(actions[i].ephemeral_key, d.ephemeral_key);
    put(actions[i].enc_ciphertext, d.enc_ciphertext);
    put(actions[i].out_ciphertext, d.out_ciphertext);
    put(actions[i].spend_auth_sig, d.spend_auth_sig);
  }
  // Unlike Sapling there is no prover argument and no checked flag: the Orchard proof is handed
  // over on every call.
  if (shd_verify_orchard(&info, actions.data(), o.proof.data(), sighash.data()) != SHD_OK)
    return std::unexpected(util::bridge_last_error());
  return {};
}

}  // namespace testnode
