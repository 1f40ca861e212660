// Hash functions over byte spans (OpenSSL and libsodium underneath).
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace util {

using Hash256 = std::array<uint8_t, 32>;

Hash256 sha256(std::span<const uint8_t> data);
// SHA-256 applied twice.
Hash256 sha256d(std::span<const uint8_t> data);
std::array<uint8_t, 64> sha512(std::span<const uint8_t> data);
std::array<uint8_t, 20> ripemd160(std::span<const uint8_t> data);
// RIPEMD-160 of SHA-256.
std::array<uint8_t, 20> hash160(std::span<const uint8_t> data);
std::array<uint8_t, 64> hmac_sha512(std::span<const uint8_t> key, std::span<const uint8_t> data);
// BLAKE2b with an output of 1..64 bytes and an optional 16-byte personalisation.
std::vector<uint8_t> blake2b(size_t out_len, std::span<const uint8_t> data,
                             std::span<const uint8_t> personal = {});
// BLAKE2b-256 with a 16-byte personalisation (the ZIP-244 building block).
Hash256 blake2b_256(std::span<const uint8_t> personal16, std::span<const uint8_t> data);

// Incremental BLAKE2b with a personalisation.
class Blake2b {
 public:
  Blake2b(size_t out_len, std::span<const uint8_t> personal16);
  Blake2b(size_t out_len, std::string_view personal16);
  void update(std::span<const uint8_t> data);
  std::vector<uint8_t> finish();
  Hash256 finish256();

 private:
  crypto_generichash_blake2b_state state_;
  size_t out_len_;
};

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace util
