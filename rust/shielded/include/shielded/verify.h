/* C view of the shielded bridge: verifying a transaction's Sapling and
 * Orchard parts through the libraries' verifiers. */
#ifndef SHIELDED_VERIFY_H
#define SHIELDED_VERIFY_H

#include <stddef.h>
#include <stdint.h>

#include "common.h"
#include "params.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Checks the Sapling fields (the version-5 layout, nSpendsSapling to
 * bindingSigSapling) against the transaction's signature hash: every
 * spend-authorising signature and the binding signature, and, when
 * sapling_prover holds the parameters, the Groth16 proofs
 * (*proofs_checked = 1; 0 when they could not be checked). */
int shd_verify_sapling(const uint8_t* fields, size_t len, const uint8_t* sighash32,
                       const ShdSaplingProver* sapling_prover, uint8_t* proofs_checked);

/* Checks the Orchard fields (nActionsOrchard to bindingSigOrchard): every
 * spend-authorising signature, the binding signature and the Halo 2 proof. */
int shd_verify_orchard(const uint8_t* fields, size_t len, const uint8_t* sighash32);

/* Builds the Orchard verifying key now (kept for the process). */
int shd_verify_warm_orchard(void);

#ifdef __cplusplus
}
#endif

#endif
