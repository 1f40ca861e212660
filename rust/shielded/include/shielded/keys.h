/* C view of the shielded bridge: ZIP-32 key derivation, viewing keys,
 * diversified addresses and validation of raw key and address bytes.
 *
 * Style: every key crosses the boundary in its standard fixed-size byte
 * form; there are no handles. Sizes:
 *   Sapling extended spending key   169 bytes (ZIP-32 encoding)
 *   Sapling extended full viewing key 169 bytes: depth(1) parent tag(4)
 *                                   child index(4, LE) chain code(32)
 *                                   ak(32) nk(32) ovk(32) dk(32)
 *   Sapling diversifiable full viewing key 128 bytes: ak nk ovk dk
 *                                   (the last 128 bytes of the extended key)
 *   Sapling incoming viewing key    64 bytes dk || ivk (ivk little-endian)
 *   Orchard spending key            32 bytes
 *   Orchard extended spending key   73 bytes: depth(1) parent tag(4)
 *                                   child index(4, LE) chain code(32) sk(32)
 *   Orchard full viewing key        96 bytes: ak nk rivk
 *   Orchard incoming viewing key    64 bytes dk || ivk
 *   outgoing viewing keys, nk       32 bytes
 *   addresses (both pools)          43 bytes: diversifier(11) || pk_d(32)
 *   diversifier index               11 bytes, little-endian (88 bits)
 *
 * Secrets (seeds, spending keys) are passed by pointer and length; the bridge
 * never keeps a copy beyond the call and wipes its own temporaries. Output
 * buffers belong to the caller, who wipes secret outputs.
 *
 * Every function returns SHD_OK, SHD_ERR (reason in shd_last_error) or
 * SHD_PANIC. Nothing is written to the outputs on failure. */
#ifndef SHIELDED_KEYS_H
#define SHIELDED_KEYS_H

#include <stddef.h>
#include <stdint.h>

#include "common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SHD_SAPLING_EXTSK_LEN 169
#define SHD_SAPLING_EXTFVK_LEN 169
#define SHD_SAPLING_DFVK_LEN 128
#define SHD_SAPLING_IVK_LEN 64
#define SHD_ORCHARD_SK_LEN 32
#define SHD_ORCHARD_EXTSK_LEN 73
#define SHD_ORCHARD_FVK_LEN 96
#define SHD_ORCHARD_IVK_LEN 64
#define SHD_ADDRESS_LEN 43
#define SHD_DIVERSIFIER_INDEX_LEN 11

/* Key scopes of ZIP-32. */
#define SHD_SCOPE_EXTERNAL 0
#define SHD_SCOPE_INTERNAL 1

/* ---- Validation (SHD_OK: valid; SHD_ERR: not valid) ---------------------- */

/* A Sapling payment address: the diversifier yields a base point and pk_d is
 * a valid point. */
int shd_sapling_address_valid(const uint8_t addr[43]);
/* An Orchard address: the diversifier hashes to a point and pk_d is a valid
 * non-identity point. */
int shd_orchard_address_valid(const uint8_t addr[43]);
/* A Sapling diversifiable full viewing key (ak of prime order, nk in the
 * prime-order subgroup, external and internal ivk non-zero). */
int shd_sapling_dfvk_valid(const uint8_t dfvk[128]);
/* A Sapling incoming viewing key dk || ivk (ivk in 1 .. 2^251 - 1). */
int shd_sapling_ivk_valid(const uint8_t ivk[64]);
/* An Orchard full viewing key. */
int shd_orchard_fvk_valid(const uint8_t fvk[96]);
/* An Orchard incoming viewing key dk || ivk (ivk a canonical, non-zero
 * Pallas base element). */
int shd_orchard_ivk_valid(const uint8_t ivk[64]);

/* ---- Sapling -------------------------------------------------------------- */

/* The extended spending key at `path` below the master key of `seed`. Each
 * path element is a ZIP-32 child index with the hardened bit (2^31) set. The
 * wallet's key is the path 32', coin', 0'. */
int shd_sapling_extsk_from_seed(const uint8_t* seed, size_t seed_len,
                                const uint32_t* path, size_t path_len,
                                uint8_t out_extsk[169]);
/* The internal extended spending key of ZIP-32 ("change" keys). */
int shd_sapling_extsk_derive_internal(const uint8_t* extsk, size_t extsk_len,
                                      uint8_t out_extsk[169]);
/* The extended full viewing key of an extended spending key. */
int shd_sapling_extsk_to_extfvk(const uint8_t* extsk, size_t extsk_len,
                                uint8_t out_extfvk[169]);
/* Reads an extended full viewing key from the first 169 of `len` bytes
 * (bytes after the 169th are not examined) and writes its 169-byte form.
 * Fails on too few bytes, a master key with a child index, a non-hardened
 * child index, or an invalid ak/nk. */
int shd_sapling_extfvk_read(const uint8_t* bytes, size_t len, uint8_t out_extfvk[169]);

/* Per-scope keys of a diversifiable full viewing key: the incoming viewing
 * key dk || ivk of that scope, its outgoing viewing key and its nullifier
 * deriving key nk. */
int shd_sapling_dfvk_scope_keys(const uint8_t dfvk[128], uint32_t scope,
                                uint8_t out_ivk[64], uint8_t out_ovk[32],
                                uint8_t out_nk[32]);
/* The first index j >= `index` whose diversifier (FF1 under dk) is valid,
 * and the address of the incoming viewing key dk || ivk at j. SHD_ERR "no
 * diversifier found" when the 88-bit index space runs out. */
int shd_sapling_ivk_find_address(const uint8_t ivk[64], const uint8_t index[11],
                                 uint8_t out_index[11], uint8_t out_addr[43]);
/* The diversifier index j of an 11-byte diversifier under the diversifier
 * key dk (ZIP-32 diversifier decryption, FF1 inverse). Every diversifier has
 * one; the caller checks that the address at j is the one it holds. */
int shd_sapling_dk_index_of(const uint8_t dk[32], const uint8_t diversifier[11], uint8_t out_index[11]);

/* ---- Orchard -------------------------------------------------------------- */

/* The spending key of ZIP-32 account `account` for `coin_type`
 * (path 32', coin_type', account'). The seed must hold 32 to 252 bytes. */
int shd_orchard_sk_from_seed(const uint8_t* seed, size_t seed_len, uint32_t coin_type,
                             uint32_t account, uint8_t out_sk[32]);
/* The extended spending key at a path of hardened indices below the master
 * key of `seed` (general ZIP-32 derivation, checked against the published
 * derivation vectors). */
int shd_orchard_extsk_from_path(const uint8_t* seed, size_t seed_len, const uint32_t* path,
                                size_t path_len, uint8_t out_extsk[73]);
/* The full viewing key of a 32-byte spending key. */
int shd_orchard_fvk_from_sk(const uint8_t* sk, size_t sk_len, uint8_t out_fvk[96]);
/* Per-scope keys of a full viewing key: incoming dk || ivk and outgoing. */
int shd_orchard_fvk_scope_keys(const uint8_t fvk[96], uint32_t scope, uint8_t out_ivk[64],
                               uint8_t out_ovk[32]);
/* The address of the incoming viewing key at an 88-bit index (every Orchard
 * diversifier is valid). */
int shd_orchard_ivk_address(const uint8_t ivk[64], const uint8_t index[11],
                            uint8_t out_addr[43]);
/* Whether `addr` belongs to the incoming viewing key: *out_found is 1 with
 * the index in out_index when dk maps the diversifier back to an index at
 * which the key gives the same address, else 0 (also for bytes that are no
 * Orchard address). */
int shd_orchard_ivk_index_of(const uint8_t ivk[64], const uint8_t addr[43],
                             uint8_t* out_found, uint8_t out_index[11]);

#ifdef __cplusplus
}
#endif

#endif
