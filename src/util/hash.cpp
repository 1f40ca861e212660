/*
 * Wraps OpenSSL and libsodium hashing: SHA-256 and its double form, SHA-512, RIPEMD-160 and
 * HASH160, HMAC-SHA512, and personalised BLAKE2b. sha256 reuses one algorithm fetched for the
 * whole process and a context per thread, and falls back to OpenSSL's one-call function on any
 * failure; ripemd160 likewise falls back to the direct function. Blake2b hashes incrementally:
 * construct it with the output length and an optional 16-byte personalisation, call update any
 * number of times, then finish once.
 */
#include "util/hash.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

namespace util {

namespace {

// OpenSSL's one-call functions look the algorithm up under a lock on every
// call; ids and block hashes are hot, so the algorithm is fetched once per
// process and a context kept per thread.
struct Sha256Alg {
  // Fetched once by the static initializer and never freed. A null md sends every sha256 call to
  // the fallback.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
};

struct Sha256Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Sha256Ctx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Hash256 sha256(std::span<const uint8_t> data) {
  static const Sha256Alg alg;
  // Each thread gets its own context, so concurrent callers never share an EVP_MD_CTX. The context
  // is freed when the thread exits.
  thread_local Sha256Ctx c;
  Hash256 out;
  unsigned int n = 0;
  // EVP_DigestInit_ex2 resets the reused context, so nothing from the previous digest carries
  // over.
  if (alg.md && c.ctx && EVP_DigestInit_ex2(c.ctx, alg.md, nullptr) == 1 &&
      EVP_DigestUpdate(c.ctx, data.data(), data.size()) == 1 &&
      EVP_DigestFinal_ex(c.ctx, out.data(), &n) == 1 && n == 32)
    return out;
  // Any failure above, or a length other than 32, ends here. The one-call SHA256 then recomputes
  // the whole digest into out.
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Hash256 sha256d(std::span<const uint8_t> data) {
  const Hash256 once = sha256(data);
  // The second pass hashes the 32-byte digest, not the original input.
  return sha256(once);
}

std::array<uint8_t, 64> sha512(std::span<const uint8_t> data) {
  std::array<uint8_t, 64> out;
  SHA512(data.data(), data.size(), out.data());
  return out;
}

std::array<uint8_t, 20> ripemd160(std::span<const uint8_t> data) {
  std::array<uint8_t, 20> out{};
  unsigned int len = 0;
  // A fresh context is made on each call, unlike sha256. It is freed before the fallback, so both
  // paths release it.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_ripemd160();
  bool ok = ctx && md && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    // OpenSSL 3 may leave RIPEMD-160 to the legacy provider; fall back to
    // the direct function, which stays available in libcrypto.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    RIPEMD160(data.data(), data.size(), out.data());
#pragma GCC diagnostic pop
  }
  return out;
}

std::array<uint8_t, 20> hash160(std::span<const uint8_t> data) { return ripemd160(sha256(data)); }

std::array<uint8_t, 64> hmac_sha512(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 64> out;
  unsigned int len = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

std::vector<uint8_t> blake2b(size_t out_len, std::span<const uint8_t> data,
                             std::span<const uint8_t> personal) {
  Blake2b h(out_len, personal);
  h.update(data);
  return h.finish();
}

Hash256 blake2b_256(std::span<const uint8_t> personal16, std::span<const uint8_t> data) {
  Blake2b h(32, personal16);
  h.update(data);
  return h.finish256();
}

Blake2b::Blake2b(size_t out_len, std::span<const uint8_t> personal16) : out_len_(out_len) {
  // Only output lengths from 1 to 64 are accepted. An empty personalisation means sixteen zero
  // bytes, and any other size than 16 throws.
  if (out_len == 0 || out_len > 64) throw std::invalid_argument("blake2b output length");
  unsigned char personal[16] = {0};
  if (!personal16.empty()) {
    if (personal16.size() != 16) throw std::invalid_argument("blake2b personalisation length");
    std::memcpy(personal, personal16.data(), 16);
  }
  // The state uses no key and no salt and lives in state_ until finish or finish256.
  crypto_generichash_blake2b_init_salt_personal(&state_, nullptr, 0, out_len, nullptr, personal);
}

Blake2b::Blake2b(size_t out_len, std::string_view personal16)
    : Blake2b(out_len, as_bytes(personal16)) {}

void Blake2b::update(std::span<const uint8_t> data) {
  crypto_generichash_blake2b_update(&state_, data.data(), data.size());
}

std::vector<uint8_t> Blake2b::finish() {
  std::vector<uint8_t> out(out_len_);
  crypto_generichash_blake2b_final(&state_, out.data(), out_len_);
  return out;
}

Hash256 Blake2b::finish256() {
  Hash256 out;
  // This asks for exactly 32 bytes, the length blake2b_256 constructs with.
  crypto_generichash_blake2b_final(&state_, out.data(), 32);
  return out;
}

}  // namespace util
