/* Note commitment trees kept by the loopback test node (test kit only), in
 * the legacy byte form (optional left, optional right, CompactSize count of
 * optional parents; an optional node is 00, or 01 and 32 bytes). pool is
 * SHD_POOL_SAPLING or SHD_POOL_ORCHARD. */
#ifndef SHIELDED_CHAINTREE_H
#define SHIELDED_CHAINTREE_H

#include <stddef.h>
#include <stdint.h>

#include <shielded/common.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHD_POOL_SAPLING 0u
#define SHD_POOL_ORCHARD 1u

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
