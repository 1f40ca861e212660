#include "tx/sha256d.hpp"

#include <openssl/evp.h>

namespace tx {

namespace {

// The algorithm is fetched once per process and a context kept per thread.
struct Sha256 {
  const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
};

struct Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

bool digest(EVP_MD_CTX* ctx, const EVP_MD* md, const uint8_t* data, size_t len, uint8_t* out) {
  unsigned int n = 0;
  return EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, data, len) == 1 &&
         EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == 32;
}

}  // namespace

util::Hash256 sha256d_fast(std::span<const uint8_t> data) {
  static const Sha256 alg;
  thread_local Ctx c;
  util::Hash256 once{};
  util::Hash256 twice{};
  if (alg.md && c.ctx && digest(c.ctx, alg.md, data.data(), data.size(), once.data()) &&
      digest(c.ctx, alg.md, once.data(), once.size(), twice.data()))
    return twice;
  return util::sha256d(data);  // fall back to the shared helper
}

}  // namespace tx
