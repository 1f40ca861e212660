/* C view of the shielded bridge: building Sapling and Orchard bundles in two
 * phases (build and prove, then sign with the transaction's hash), handed
 * back part by part. */
#ifndef SHIELDED_BUILD_H
#define SHIELDED_BUILD_H

#include <stddef.h>
#include <stdint.h>

#include "common.h"
#include "params.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SHD_POOL_SAPLING 0u
#define SHD_POOL_ORCHARD 1u

/* The parts of the built bundles, field by field; the transaction format
 * that carries them belongs to the caller. Before shd_builder_sign every
 * signature (and an Orchard proof) is zero; none of them enters the
 * transaction id or the signature hash. */
typedef struct {
  uint8_t cv[32];
  uint8_t anchor[32];
  uint8_t nullifier[32];
  uint8_t rk[32];
  uint8_t zkproof[192];
  uint8_t spend_auth_sig[64];
} ShdSaplingSpendParts;

typedef struct {
  uint8_t cv[32];
  uint8_t cmu[32];
  uint8_t ephemeral_key[32];
  uint8_t enc_ciphertext[580];
  uint8_t out_ciphertext[80];
  uint8_t zkproof[192];
} ShdSaplingOutputParts;

/* spends and outputs are 0 when there is no Sapling bundle; anchor is
 * meaningful only with spends. */
typedef struct {
  uint64_t spends;
  uint64_t outputs;
  int64_t value_balance;
  uint8_t anchor[32];
  uint8_t binding_sig[64];
} ShdSaplingBundleParts;

typedef struct {
  uint8_t cv_net[32];
  uint8_t nullifier[32];
  uint8_t rk[32];
  uint8_t cmx[32];
  uint8_t ephemeral_key[32];
  uint8_t enc_ciphertext[580];
  uint8_t out_ciphertext[80];
  uint8_t spend_auth_sig[64];
} ShdOrchardActionParts;

/* actions is 0 when there is no Orchard bundle. */
typedef struct {
  uint64_t actions;
  uint8_t flags;
  int64_t value_balance;
  uint8_t anchor[32];
  uint64_t proof_len;
  uint8_t binding_sig[64];
} ShdOrchardBundleParts;

/* Builder of one transaction's shielded parts (opaque). */
typedef struct ShdBuilder ShdBuilder;

/* Builds the Orchard proving key now; otherwise the first proof builds it
 * (seconds). The key is kept for the process. */
int shd_builder_warm_orchard(void);

/* Starts a builder; coinbase != 0 makes coinbase bundles (Orchard spends
 * disabled, no padding). The anchors (32 bytes each, the roots spends are
 * proven against) may be NULL: the root of the empty tree. Release the
 * builder with shd_builder_free. */
int shd_builder_new(uint8_t coinbase, const uint8_t* sapling_anchor32, const uint8_t* orchard_anchor32,
                    ShdBuilder** out);
void shd_builder_free(ShdBuilder* b);

/* Adds a Sapling spend: the note (raw 43-byte recipient, value, rseed of
 * kind 0x01 (rcm) or 0x02 (ZIP-212 seed)), its authentication path (32
 * sibling nodes of 32 bytes from the leaf level up) and position, and the
 * 169-byte extended full viewing key of the note's scope. Fails when the
 * path does not lead to the builder's Sapling anchor. */
int shd_builder_add_sapling_spend(ShdBuilder* b, const uint8_t* extfvk169, const uint8_t* recipient43,
                                  uint64_t value, uint8_t rseed_kind, const uint8_t* rseed32,
                                  const uint8_t* path1024, uint64_t position);
/* Adds an Orchard spend: the note (recipient, value, rho, rseed), its path
 * and position, and the 96-byte full viewing key owning the note. */
int shd_builder_add_orchard_spend(ShdBuilder* b, const uint8_t* fvk96, const uint8_t* recipient43, uint64_t value,
                                  const uint8_t* rho32, const uint8_t* rseed32, const uint8_t* path1024,
                                  uint64_t position);

/* Adds an output to a raw 43-byte address with a 512-byte memo field. ovk
 * (32 bytes) may be NULL: then nobody can recover the output. */
int shd_builder_add_sapling_output(ShdBuilder* b, const uint8_t* addr43, uint64_t value,
                                   const uint8_t* memo512, const uint8_t* ovk32);
int shd_builder_add_orchard_output(ShdBuilder* b, const uint8_t* addr43, uint64_t value,
                                   const uint8_t* memo512, const uint8_t* ovk32);

/* Phase 1: notes, note encryption, commitments and proofs, the libraries'
 * padding included. Sapling proofs are made with sapling_prover, and are 192
 * zero bytes each when it is NULL; Orchard proofs are zero bytes when
 * prove_orchard is 0. A bundle with skipped proofs (and, for Orchard, a zero
 * binding signature) is only for fixtures that are scanned, never verified.
 * sapling_extsk (the account's 169-byte extended spending key; NULL with
 * length 0 when no Sapling note is spent) gives the spends' proof
 * generation keys, of the external and the ZIP-32 internal scope. */
int shd_builder_build(ShdBuilder* b, const ShdSaplingProver* sapling_prover, uint8_t prove_orchard,
                      const uint8_t* sapling_extsk, size_t sapling_extsk_len);

/* Phase 2: every signature over the transaction's 32-byte signature hash:
 * Sapling spends with the account key of sapling_extsk (both scopes),
 * Orchard spends with the 32-byte Orchard spending key (either NULL with
 * length 0 when its pool spends no note), the dummy spends and the binding
 * signatures. */
int shd_builder_sign(ShdBuilder* b, const uint8_t* sighash32, const uint8_t* sapling_extsk,
                     size_t sapling_extsk_len, const uint8_t* orchard_sk, size_t orchard_sk_len);

/* The parts, after phase 1 (and again after phase 2 for the signatures).
 * Elements are numbered from 0 to the counts of the bundle parts. */
int shd_builder_sapling_bundle(ShdBuilder* b, ShdSaplingBundleParts* parts);
int shd_builder_sapling_spend(ShdBuilder* b, size_t i, ShdSaplingSpendParts* parts);
int shd_builder_sapling_output(ShdBuilder* b, size_t i, ShdSaplingOutputParts* parts);
int shd_builder_orchard_bundle(ShdBuilder* b, ShdOrchardBundleParts* parts);
int shd_builder_orchard_action(ShdBuilder* b, size_t i, ShdOrchardActionParts* parts);
/* Copies the Orchard proof; len must equal the bundle's proof_len. */
int shd_builder_orchard_proof(ShdBuilder* b, uint8_t* proof, size_t len);

/* The root (32 bytes, the field's own byte order) that an Orchard
 * authentication path (32 nodes of 32 bytes, leaf level first) and position
 * give for the note commitment cmx. */
int shd_orchard_path_root(const uint8_t* cmx32, const uint8_t* path1024, uint64_t position, uint8_t* root32);

/* *skipped = 1 when the pool's proofs were skipped. */
int shd_builder_proof_skipped(ShdBuilder* b, uint32_t pool, uint8_t* skipped);

#ifdef __cplusplus
}
#endif

#endif
