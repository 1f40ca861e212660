/*
 * Wraps the Argon2 reference library and libsodium for key derivation, authenticated encryption
 * and random bytes. argon2id checks that each input length fits 32 bits, then fills an Argon2
 * context from the input spans. The seal and open pair use libsodium's detached XChaCha20-Poly1305
 * calls, with the 16-byte tag stored after the ciphertext. Each libsodium call is preceded by
 * sodium_ready, which runs sodium_init once per process and keeps the result. Failures become
 * WalletError values: Internal for refusals, WrongPassphrase for a failed tag or a too-short
 * input.
 */
#include "storage/crypto.hpp"

#include <argon2.h>
#include <sodium.h>

#include <cctype>
#include <limits>
#include <string>

namespace storage {
namespace {

// A function-local static is initialised once, even across threads. sodium_init returns 0 or 1 on
// success and -1 on failure, so ">= 0" also accepts an already initialised library.
bool sodium_ready() {
  static const bool ok = ::sodium_init() >= 0;
  return ok;
}

// Lowers only the first character of the library's message, giving texts such as "salt is too
// short"; a null message becomes a fixed text.
std::string lower_first(const char* s) {
  std::string t = s ? s : "argon2 failure";
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

}  // namespace

util::Status argon2id(const Argon2Input& in, std::span<uint8_t> out) {
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  // Argon2's own refusals of oversized inputs, checked here so that the
  // lengths below fit the context's 32-bit fields.
  if (in.password.size() > kMax32) return util::fail(util::WalletError::internal("password is too long"));
  if (in.salt.size() > kMax32) return util::fail(util::WalletError::internal("salt is too long"));
  if (in.secret.size() > kMax32) return util::fail(util::WalletError::internal("secret is too long"));
  if (in.ad.size() > kMax32) return util::fail(util::WalletError::internal("associated data is too long"));

  // Zero-initialised, so every field not set below starts as null or zero.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  // The context's pointer fields are non-const; the cast only satisfies the type.
  ctx.pwd = const_cast<uint8_t*>(in.password.data());
  ctx.pwdlen = static_cast<uint32_t>(in.password.size());
  ctx.salt = const_cast<uint8_t*>(in.salt.data());
  ctx.saltlen = static_cast<uint32_t>(in.salt.size());
  // An empty secret or associated data is passed as null with length zero.
  ctx.secret = in.secret.empty() ? nullptr : const_cast<uint8_t*>(in.secret.data());
  ctx.secretlen = static_cast<uint32_t>(in.secret.size());
  ctx.ad = in.ad.empty() ? nullptr : const_cast<uint8_t*>(in.ad.data());
  ctx.adlen = static_cast<uint32_t>(in.ad.size());
  ctx.t_cost = in.t_cost;
  ctx.m_cost = in.m_cost_kib;
  ctx.lanes = in.lanes;
  // The result does not depend on the thread count; one thread keeps the
  // derivation on the caller's thread.
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = nullptr;
  ctx.free_cbk = nullptr;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // An empty password is valid; Argon2 wants a non-null pointer only when
  // the length is not zero.
  static uint8_t empty = 0;
  // The shared static byte is only ever paired with a length of zero.
  if (ctx.pwd == nullptr) ctx.pwd = &empty;
  if (ctx.salt == nullptr) ctx.salt = &empty;

  int rc = ::argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    // A failed derivation leaves nothing partial in the caller's buffer.
    util::wipe(out.data(), out.size());
    return util::fail(util::WalletError::internal(lower_first(::argon2_error_message(rc))));
  }
  return {};
}

util::Status aead_seal_in_place(std::span<uint8_t> buf, std::span<const uint8_t> ad,
                                std::span<const uint8_t, kAeadNonceBytes> nonce,
                                std::span<const uint8_t, kAeadKeyBytes> key) {
  if (!sodium_ready() || buf.size() < kAeadTagBytes) return util::fail(util::WalletError::internal("encryption failed"));
  // The plaintext is the buffer less its last 16 bytes; e.g. a 48-byte buffer seals 32 bytes.
  const uint64_t mlen = buf.size() - kAeadTagBytes;
  if (mlen >= kAeadMaxPlaintext) return util::fail(util::WalletError::internal("encryption failed"));
  unsigned long long maclen = 0;
  // Detached form: the ciphertext overwrites the plaintext, the tag goes
  // into the last 16 bytes.
  int rc = ::crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      buf.data(), buf.data() + mlen, &maclen, buf.data(), mlen, ad.data(), ad.size(), nullptr, nonce.data(),
      key.data());
  if (rc != 0) return util::fail(util::WalletError::internal("encryption failed"));
  return {};
}

util::Result<util::SecretBytes> aead_open(std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
                                          std::span<const uint8_t, kAeadNonceBytes> nonce,
                                          std::span<const uint8_t, kAeadKeyBytes> key) {
  if (!sodium_ready()) return util::fail(util::WalletError::internal("libsodium could not be initialised"));
  // Input too short to hold a tag gets the same error as a failed tag check, so damage and a wrong
  // key cannot be told apart.
  if (sealed.size() < kAeadTagBytes) return util::fail(util::WalletError::wrong_passphrase());
  const size_t mlen = sealed.size() - kAeadTagBytes;
  util::SecretBytes out(mlen);
  // libsodium checks the tag in constant time before it decrypts anything.
  int rc = ::crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
      out.data(), nullptr, sealed.data(), mlen, sealed.data() + mlen, ad.data(), ad.size(), nonce.data(),
      key.data());
  // On a mismatch the new buffer is dropped with the error.
  if (rc != 0) return util::fail(util::WalletError::wrong_passphrase());
  return out;
}

util::Status random_bytes(std::span<uint8_t> out) {
  if (!sodium_ready()) return util::fail(util::WalletError::internal("the random source is unavailable"));
  ::randombytes_buf(out.data(), out.size());
  return {};
}

}  // namespace storage
