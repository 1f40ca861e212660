/* Note commitment trees and incremental witnesses (depth 32) of the Sapling
 * and Orchard pools, behind opaque handles, with their legacy byte forms.
 *
 * Every function but the *_free ones returns SHD_OK, SHD_ERR or SHD_PANIC
 * (shd_last_error has the reason). Handles are owned by the caller and
 * released with the matching *_free function (a null handle is ignored). */
#ifndef SHIELDED_TREE_H
#define SHIELDED_TREE_H

#include <shielded/common.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHD_POOL_SAPLING 0u
#define SHD_POOL_ORCHARD 1u

/* *full after shd_tree_append. */
#define SHD_APPEND_OK 0
#define SHD_APPEND_TREE_FULL 1
#define SHD_APPEND_WITNESS_FULL 2

typedef struct ShdTree ShdTree;
typedef struct ShdWitness ShdWitness;

/* An empty tree of the pool. */
int shd_tree_new(uint8_t pool, ShdTree** tree);
/* Reads the legacy byte form: optional left, optional right, CompactSize
 * parent count (< 32), optional parents. Refuses non-minimal CompactSize,
 * flags other than 0/1, non-canonical nodes and shapes no tree has. Bytes
 * after the last parent are not examined. */
int shd_tree_read(uint8_t pool, const uint8_t* bytes, size_t len, ShdTree** tree);
/* Writes the legacy byte form into buf; *len receives the full length even
 * when cap is too small (the call then fails). 1090 bytes always suffice. */
int shd_tree_write(const ShdTree* tree, uint8_t* buf, size_t cap, size_t* len);
int shd_tree_clone(const ShdTree* tree, ShdTree** copy);
void shd_tree_free(ShdTree* tree);
uint8_t shd_tree_pool(const ShdTree* tree);
int shd_tree_size(const ShdTree* tree, uint64_t* size);
/* The root, 32 bytes in the field's own byte order. */
int shd_tree_root(const ShdTree* tree, uint8_t root[32]);
/* The root of an empty subtree of height level (0..32) of the pool. */
int shd_tree_empty_root(uint8_t pool, uint8_t level, uint8_t root[32]);
/* Appends the commitment cm (Sapling cmu or Orchard cmx) to the tree, then to
 * each of the n witnesses (all of the tree's pool), in one call. *full tells
 * a full tree (nothing appended) or a full witness. A commitment that is not
 * a canonical field element fails before anything is appended. */
int shd_tree_append(ShdTree* tree, ShdWitness* const* witnesses, size_t n, const uint8_t cm[32], uint8_t* full);

/* A witness of the tree's last leaf; fails on an empty tree. */
int shd_witness_from_tree(const ShdTree* tree, ShdWitness** witness);
/* Reads the legacy byte form: the tree, a CompactSize count (<= 255) of
 * 32-byte filled nodes, then 0x00 or 0x01 and the cursor tree. */
int shd_witness_read(uint8_t pool, const uint8_t* bytes, size_t len, ShdWitness** witness);
/* Writes the legacy byte form (buffer rules of shd_tree_write). */
int shd_witness_write(const ShdWitness* witness, uint8_t* buf, size_t cap, size_t* len);
int shd_witness_clone(const ShdWitness* witness, ShdWitness** copy);
void shd_witness_free(ShdWitness* witness);
/* The root the witness leads to. */
int shd_witness_root(const ShdWitness* witness, uint8_t root[32]);
/* The authentication path: 32 sibling nodes from the leaf level up
 * (32 x 32 bytes) and the witnessed leaf's position. */
int shd_witness_path(const ShdWitness* witness, uint8_t nodes[1024], uint64_t* position);

/* A pool's tree together with the witnesses of the wallet's notes: appending
 * a commitment costs the same however many witnesses are tracked, and every
 * tree and witness written is byte for byte what the tree and witness handles
 * above give for the same appends. Witnesses are named by ids the tracker
 * hands out (never reused). */
typedef struct ShdTracker ShdTracker;

/* A tracker holding a copy of tree and no witnesses. */
int shd_tracker_new(const ShdTree* tree, ShdTracker** tracker);
void shd_tracker_free(ShdTracker* tracker);
uint8_t shd_tracker_pool(const ShdTracker* tracker);
/* Tracks a witness read from its legacy byte form (the rules of
 * shd_witness_read), or a copy of a witness handle of the tracker's pool. */
int shd_tracker_track_bytes(ShdTracker* tracker, const uint8_t* bytes, size_t len, uint64_t* id);
int shd_tracker_track(ShdTracker* tracker, const ShdWitness* witness, uint64_t* id);
/* Starts a witness of the tree's last leaf; fails on an empty tree. */
int shd_tracker_witness_last_leaf(ShdTracker* tracker, uint64_t* id);
/* Drops a witness; an unknown id fails. */
int shd_tracker_forget(ShdTracker* tracker, uint64_t id);
/* Appends cm to the tree and to every tracked witness, in id order; *full as
 * after shd_tree_append. A commitment that is not a canonical field element
 * fails before anything changes. */
int shd_tracker_append(ShdTracker* tracker, const uint8_t cm[32], uint8_t* full);
/* The tree: legacy bytes (buffer rules of shd_tree_write), size, root. */
int shd_tracker_write_tree(const ShdTracker* tracker, uint8_t* buf, size_t cap, size_t* len);
int shd_tracker_size(const ShdTracker* tracker, uint64_t* size);
int shd_tracker_root(const ShdTracker* tracker, uint8_t root[32]);
/* A tracked witness: legacy bytes (buffer rules of shd_tree_write) and the
 * root its path leads to; an unknown id fails. */
int shd_tracker_write_witness(const ShdTracker* tracker, uint64_t id, uint8_t* buf, size_t cap, size_t* len);
int shd_tracker_witness_root(const ShdTracker* tracker, uint64_t id, uint8_t root[32]);
/* How many tracked witnesses share the tree's appends and how many (read in a
 * state that does not fit the tree) are appended to one by one. */
int shd_tracker_counts(const ShdTracker* tracker, uint64_t* shared, uint64_t* legacy);

#ifdef __cplusplus
}
#endif

#endif
