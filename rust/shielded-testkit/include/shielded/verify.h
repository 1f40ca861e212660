/* C view of the shielded bridge's test kit: verifying a transaction's
 * Sapling and Orchard bundles through the libraries' verifiers. The bundles
 * come as the parts of shielded/build.h. */
#ifndef SHIELDED_VERIFY_H
#define SHIELDED_VERIFY_H

#include <stddef.h>
#include <stdint.h>

#include <shielded/build.h>
#include <shielded/common.h>
#include <shielded/params.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Checks a Sapling bundle (bundle->spends spends and bundle->outputs
 * outputs) against the transaction's signature hash: every
 * spend-authorising signature and the binding signature, and, when
 * sapling_prover holds the parameters, the Groth16 proofs
 * (*proofs_checked = 1; 0 when they could not be checked). */
int shd_verify_sapling(const ShdSaplingBundleParts* bundle, const ShdSaplingSpendParts* spends,
                       const ShdSaplingOutputParts* outputs, const uint8_t* sighash32,
                       const ShdSaplingProver* sapling_prover, uint8_t* proofs_checked);

/* Checks an Orchard bundle (bundle->actions actions, bundle->proof_len proof
 * bytes): every spend-authorising signature, the binding signature and the
 * Halo 2 proof. */
int shd_verify_orchard(const ShdOrchardBundleParts* bundle, const ShdOrchardActionParts* actions,
                       const uint8_t* proof, const uint8_t* sighash32);

/* Builds the Orchard verifying key now (kept for the process). */
int shd_verify_warm_orchard(void);

#ifdef __cplusplus
}
#endif

#endif
