/* C view of the shielded bridge: the Sapling proving parameters. */
#ifndef SHIELDED_PARAMS_H
#define SHIELDED_PARAMS_H

#include <stddef.h>
#include <stdint.h>

#include "common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The loaded Sapling spend and output parameters (opaque). */
typedef struct ShdSaplingProver ShdSaplingProver;

/* Reads the spend and output parameter files from bytes the caller has
 * already checked against their published digests. On SHD_OK *out owns a
 * new handle, to be released with shd_sapling_prover_free. */
int shd_sapling_prover_load(const uint8_t* spend, size_t spend_len,
                            const uint8_t* output, size_t output_len,
                            ShdSaplingProver** out);

/* Releases a handle; NULL is allowed. */
void shd_sapling_prover_free(ShdSaplingProver* prover);

#ifdef __cplusplus
}
#endif

#endif
