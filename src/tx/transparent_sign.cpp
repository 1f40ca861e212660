/*
 * Builds the script pieces that transparent inputs and outputs share. p2pkh_script_sig signs an
 * already computed signature hash with secp256k1 and lays out the signature and public key as two
 * data pushes. output_script turns a transparent address into its locking script.
 */
#include "tx/transparent_sign.hpp"

#include <secp256k1.h>

#include <array>

#include "tx/transaction.hpp"

namespace tx {

util::Result<std::vector<uint8_t>> p2pkh_script_sig(std::span<const uint8_t, 32> secret,
                                                    const transparent::PublicKey& pub, const util::Hash256& sighash) {
  using util::WalletError;
  const secp256k1_context* ctx = transparent::secp_context();
  secp256k1_ecdsa_signature sig;
  // The default nonce function is RFC 6979: the same digest and key always
  // give the same signature.
  if (!secp256k1_ecdsa_sign(ctx, &sig, sighash.data(), secret.data(), nullptr, nullptr))
    return util::fail(WalletError::internal("signing: the secret key was refused"));
  // Rewrites S into its lower form in place, so the signature carries the low-S form the header
  // promises.
  secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig);
  // A DER ECDSA signature takes at most 72 bytes. der_len goes in as the buffer's capacity and
  // comes back as the number of bytes written.
  std::array<uint8_t, 72> der{};
  size_t der_len = der.size();
  if (!secp256k1_ecdsa_signature_serialize_der(ctx, der.data(), &der_len, &sig))
    return util::fail(WalletError::internal("signing: the signature does not fit its encoding"));
  std::vector<uint8_t> script;
  script.reserve(der_len + 1 + 1 + 1 + pub.size());
  // Each push is a single length byte. Here that is the DER bytes plus the one sighash-type byte,
  // at most 73, which stays below the PUSHDATA opcodes.
  script.push_back(static_cast<uint8_t>(der_len + 1));
  script.insert(script.end(), der.begin(), der.begin() + static_cast<std::ptrdiff_t>(der_len));
  script.push_back(kSighashAll);
  script.push_back(static_cast<uint8_t>(pub.size()));
  script.insert(script.end(), pub.begin(), pub.end());
  return script;
}

std::vector<uint8_t> output_script(const address::TransparentAddr& to) {
  if (to.kind == address::TransparentAddr::Kind::P2sh) {
    // The P2SH script is OP_HASH160 (A9), a push of 20 bytes (14), the script hash, then OP_EQUAL
    // (87).
    std::vector<uint8_t> s{0xA9, 0x14};
    s.insert(s.end(), to.hash.begin(), to.hash.end());
    s.push_back(0x87);
    return s;
  }
  auto s = transparent::p2pkh_script(to.hash);
  return {s.begin(), s.end()};
}

}  // namespace tx
