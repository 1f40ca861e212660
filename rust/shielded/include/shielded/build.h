/* C view of the shielded bridge: building Sapling outputs and Orchard
 * actions in two phases (build, then sign with the transaction's hash). */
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

/* Builder of one transaction's shielded parts (opaque). */
typedef struct ShdBuilder ShdBuilder;

/* Builds the Orchard proving key now; otherwise the first proof builds it
 * (seconds). The key is kept for the process. */
int shd_builder_warm_orchard(void);

/* Starts a builder; coinbase != 0 makes coinbase bundles (Orchard spends
 * disabled, no padding). Release it with shd_builder_free. */
int shd_builder_new(uint8_t coinbase, ShdBuilder** out);
void shd_builder_free(ShdBuilder* b);

/* Adds an output to a raw 43-byte address with a 512-byte memo field. ovk
 * (32 bytes) may be NULL: then nobody can recover the output. */
int shd_builder_add_sapling_output(ShdBuilder* b, const uint8_t* addr43, uint64_t value,
                                   const uint8_t* memo512, const uint8_t* ovk32);
int shd_builder_add_orchard_output(ShdBuilder* b, const uint8_t* addr43, uint64_t value,
                                   const uint8_t* memo512, const uint8_t* ovk32);

/* Phase 1: notes, note encryption, commitments and proofs. Sapling proofs
 * are made with sapling_prover, and are 192 zero bytes each when it is NULL;
 * Orchard proofs are zero bytes when prove_orchard is 0. A bundle with
 * skipped proofs (and, for Orchard, a zero binding signature) is only for
 * fixtures that are scanned, never verified. */
int shd_builder_build(ShdBuilder* b, const ShdSaplingProver* sapling_prover, uint8_t prove_orchard);

/* Phase 2: binding signatures (and the dummy spends' signatures) over the
 * transaction's 32-byte signature hash. */
int shd_builder_sign(ShdBuilder* b, const uint8_t* sighash32);

/* One pool's byte fields in the version-5 transaction layout: Sapling from
 * nSpendsSapling to bindingSigSapling, Orchard from nActionsOrchard to
 * bindingSigOrchard; an unused pool gives "00 00" or "00". Before phase 2
 * signatures (and an Orchard proof) are zero; they do not enter the id or
 * the signature hash. *out_len receives the length (also when out_cap is too
 * small, which fails), *value_balance the pool's value balance. */
int shd_builder_section(ShdBuilder* b, uint32_t pool, uint8_t* out, size_t out_cap, size_t* out_len,
                        int64_t* value_balance);

/* *skipped = 1 when the pool's proofs were skipped. */
int shd_builder_proof_skipped(ShdBuilder* b, uint32_t pool, uint8_t* skipped);

/* Note commitment trees kept by the loopback test node, in the legacy byte
 * form (optional left, optional right, CompactSize count of optional
 * parents; an optional node is 00, or 01 and 32 bytes). pool is
 * SHD_POOL_SAPLING or SHD_POOL_ORCHARD. */

/* Appends count 32-byte commitments; the new tree (at most 1200 bytes) goes
 * to out with its length in *out_len. */
int shd_chaintree_append(uint32_t pool, const uint8_t* tree, size_t tree_len, const uint8_t* cms,
                         size_t count, uint8_t* out, size_t out_cap, size_t* out_len);
/* The root in the pool's own byte order and the number of leaves (size may
 * be NULL). */
int shd_chaintree_root(uint32_t pool, const uint8_t* tree, size_t tree_len, uint8_t* root32,
                       uint64_t* size);
/* The root of an empty subtree of the given depth (0..32). */
int shd_chaintree_empty_root(uint32_t pool, uint8_t depth, uint8_t* root32);
/* *valid = 1 when the 32 bytes are a canonical commitment of the pool. */
int shd_chaintree_valid_node(uint32_t pool, const uint8_t* node32, uint8_t* valid);
/* A tree of depth levels (1 to 8, or 32) holding count 32-byte
 * commitments, built by the same tree code: its root, and when paths is not
 * NULL each leaf's authentication path (depth nodes of 32 bytes, the leaf's
 * sibling first), leaf after leaf (count * depth * 32 bytes). */
int shd_chaintree_sized(uint32_t pool, uint8_t depth, const uint8_t* cms, size_t count,
                        uint8_t* root32, uint8_t* paths);
/* The pool's Merkle hash of two nodes at a level (0: two leaves; 0..31). */
int shd_chaintree_combine(uint32_t pool, uint8_t level, const uint8_t* left32, const uint8_t* right32,
                          uint8_t* node32);

#ifdef __cplusplus
}
#endif

#endif
