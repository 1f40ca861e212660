// The two primitives of the wallet file: Argon2id (version 0x13) and
// XChaCha20-Poly1305 (the extended-nonce construction).
#pragma once

#include <cstdint>
#include <span>

#include "util/error.hpp"
#include "util/secret.hpp"

namespace storage {

inline constexpr size_t kAeadKeyBytes = 32;
inline constexpr size_t kAeadNonceBytes = 24;
inline constexpr size_t kAeadTagBytes = 16;
// Plaintexts of this length or longer cannot be encrypted.
inline constexpr uint64_t kAeadMaxPlaintext = (uint64_t{1} << 38) - 64;

struct Argon2Input {
  std::span<const uint8_t> password;
  std::span<const uint8_t> salt;
  std::span<const uint8_t> secret;  // usually empty
  std::span<const uint8_t> ad;      // usually empty
  uint32_t m_cost_kib = 0;
  uint32_t t_cost = 0;
  uint32_t lanes = 0;
};

// Runs Argon2id (version 0x13) into `out`. A refusal of the computation
// itself (a salt under 8 bytes, too little memory, a failed allocation, ...)
// is Internal with Argon2's own text in lower case, e.g. "salt is too short".
util::Status argon2id(const Argon2Input& in, std::span<uint8_t> out);

// Encrypts buf[0 .. buf.size()-16) in place and writes the tag into the last
// 16 bytes. Internal "encryption failed" for an over-long plaintext.
util::Status aead_seal_in_place(std::span<uint8_t> buf, std::span<const uint8_t> ad,
                                std::span<const uint8_t, kAeadNonceBytes> nonce,
                                std::span<const uint8_t, kAeadKeyBytes> key);

// Checks the tag (in constant time) and decrypts ciphertext||tag into a new
// buffer. Nothing is decrypted when the tag does not match; that, and a
// ciphertext shorter than the tag, is WrongPassphrase.
util::Result<util::SecretBytes> aead_open(std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
                                          std::span<const uint8_t, kAeadNonceBytes> nonce,
                                          std::span<const uint8_t, kAeadKeyBytes> key);

// Fills `out` from the operating system's random source. Internal when the
// source cannot be used.
util::Status random_bytes(std::span<uint8_t> out);

}  // namespace storage
