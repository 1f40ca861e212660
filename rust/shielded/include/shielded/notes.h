/* Received notes: batched trial decryption with incoming viewing keys,
 * recovery of sent outputs with outgoing viewing keys, nullifiers, and note
 * commitments of notes rebuilt from their parts.
 *
 * Outputs are passed as parallel arrays of raw fields: n x 32 bytes of
 * commitments, ephemeral keys, nullifiers or value commitments, n x 580
 * bytes of note ciphertexts, n x 80 bytes of outgoing ciphertexts. An output
 * whose fields do not decode is not decrypted (no error). */
#ifndef SHIELDED_NOTES_H
#define SHIELDED_NOTES_H

#include <shielded/common.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sapling note plaintexts accepted: lead byte 0x02 only, or 0x01 and 0x02. */
#define SHD_ZIP212_ENFORCED 0
#define SHD_ZIP212_GRACE 1

/* Which part of a note given by its parts is invalid. */
#define SHD_NOTE_OK 0
#define SHD_NOTE_BAD_RECIPIENT 1
#define SHD_NOTE_BAD_RHO 2
#define SHD_NOTE_BAD_RSEED 3
#define SHD_NOTE_BAD_PARTS 4

/* A decrypted Sapling note; key_index -1: not decrypted (fields zero). */
typedef struct {
  int32_t key_index;
  uint8_t rseed_kind; /* 0x01: rseed holds rcm; 0x02: the ZIP-212 seed */
  uint8_t recipient[43];
  uint64_t value;
  uint8_t rseed[32];
  uint8_t memo[512];
} ShdSaplingNote;

/* A decrypted Orchard note; key_index as above. */
typedef struct {
  int32_t key_index;
  uint8_t recipient[43];
  uint8_t reserved;
  uint64_t value;
  uint8_t rho[32];
  uint8_t rseed[32];
  uint8_t memo[512];
} ShdOrchardNote;

typedef struct ShdSaplingIvks ShdSaplingIvks;
typedef struct ShdOrchardIvks ShdOrchardIvks;

/* Prepares n Sapling incoming viewing keys (n x 32 bytes). */
int shd_sapling_ivks_new(const uint8_t* ivks, size_t n, ShdSaplingIvks** keys);
void shd_sapling_ivks_free(ShdSaplingIvks* keys);
/* Prepares n Orchard incoming viewing keys (n x 64 bytes, dk || ivk). */
int shd_orchard_ivks_new(const uint8_t* ivks, size_t n, ShdOrchardIvks** keys);
void shd_orchard_ivks_free(ShdOrchardIvks* keys);

/* Trial-decrypts n Sapling outputs with all keys in one batch; the first key
 * in list order that decrypts an output wins. The commitment and the
 * ephemeral key are checked against the plaintext. */
int shd_sapling_trial_decrypt(const ShdSaplingIvks* keys, uint8_t zip212_mode, size_t n, const uint8_t* cmus,
                              const uint8_t* epks, const uint8_t* encs, ShdSaplingNote* notes);
/* Trial-decrypts n Orchard actions (each action's nullifier gives rho). */
int shd_orchard_trial_decrypt(const ShdOrchardIvks* keys, size_t n, const uint8_t* nullifiers, const uint8_t* cmxs,
                              const uint8_t* epks, const uint8_t* encs, ShdOrchardNote* notes);

/* Recovers n Sapling outputs with one outgoing viewing key (key_index 0). */
int shd_sapling_recover(const uint8_t ovk[32], uint8_t zip212_mode, size_t n, const uint8_t* cvs,
                        const uint8_t* cmus, const uint8_t* epks, const uint8_t* encs, const uint8_t* outs,
                        ShdSaplingNote* notes);
/* Recovers n Orchard actions with k outgoing viewing keys (k x 32 bytes);
 * the first key in list order that succeeds wins. */
int shd_orchard_recover(const uint8_t* ovks, size_t k, size_t n, const uint8_t* nullifiers, const uint8_t* cvs,
                        const uint8_t* cmxs, const uint8_t* epks, const uint8_t* encs, const uint8_t* outs,
                        ShdOrchardNote* notes);

/* Checks a Sapling note from its parts and writes its cmu; *bad names the
 * invalid part (SHD_NOTE_OK when valid). */
int shd_sapling_note_cmu(const uint8_t recipient[43], uint64_t value, uint8_t rseed_kind, const uint8_t rseed[32],
                         uint8_t* bad, uint8_t cmu[32]);
/* Checks an Orchard note from its parts and writes its cmx. */
int shd_orchard_note_cmx(const uint8_t recipient[43], uint64_t value, const uint8_t rho[32],
                         const uint8_t rseed[32], uint8_t* bad, uint8_t cmx[32]);

/* The nullifier of a Sapling note at a tree position, with nk (32 bytes). */
int shd_sapling_nullifier(const uint8_t nk[32], const uint8_t recipient[43], uint64_t value, uint8_t rseed_kind,
                          const uint8_t rseed[32], uint64_t position, uint8_t nf[32]);
/* The nullifier of an Orchard note with the full viewing key (96 bytes). */
int shd_orchard_nullifier(const uint8_t fvk[96], const uint8_t recipient[43], uint64_t value,
                          const uint8_t rho[32], const uint8_t rseed[32], uint8_t nf[32]);

/* Which of n Sapling incoming viewing keys (n x 32 bytes) gives this payment
 * address at its diversifier: *key_index is the first such key, or -1. */
int shd_sapling_address_owner(const uint8_t* ivks, size_t n, const uint8_t recipient[43], int32_t* key_index);

#ifdef __cplusplus
}
#endif

#endif
