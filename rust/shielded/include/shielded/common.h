/* C view of the shielded bridge: status codes and the error text. */
#ifndef SHIELDED_COMMON_H
#define SHIELDED_COMMON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHD_OK 0
#define SHD_ERR 1
#define SHD_PANIC 2

/* Copies the last failure's message of this thread into buf (NUL-terminated,
 * cut to fit) and returns its full length. */
size_t shd_last_error(uint8_t* buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
