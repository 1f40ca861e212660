/*
 * Frames the prefix and the message with CompactSize lengths and double-hashes the frame, then
 * signs that digest recoverably with the shared secp256k1 context and pairs the signature with the
 * key's P2PKH address.
 */
#include "transparent/message.hpp"

#include <secp256k1_recovery.h>

#include <array>

#include "storage/base64.hpp"
#include "transparent/keys.hpp"

namespace transparent {

namespace {

// Bitcoin CompactSize: values up to 252 take one byte; larger ones take a marker (0xFD, 0xFE or
// 0xFF) and 2, 4 or 8 little-endian bytes. Example: 300 becomes FD 2C 01.
void put_compact_size(std::vector<uint8_t>& out, uint64_t n) {
  if (n <= 252) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  int width = 2;
  if (n <= 0xFFFF) {
    out.push_back(0xFD);
  } else if (n <= 0xFFFFFFFFull) {
    out.push_back(0xFE);
    width = 4;
  } else {
    out.push_back(0xFF);
    width = 8;
  }
  for (int k = 0; k < width; ++k) out.push_back(static_cast<uint8_t>(n >> (8 * k)));
}

}  // namespace

std::vector<uint8_t> message_buffer(std::span<const uint8_t> message) {
  std::vector<uint8_t> buf;
  // Room for the prefix's one length byte, the prefix, a CompactSize of at most 9 bytes and the
  // message.
  buf.reserve(1 + kMessagePrefix.size() + 9 + message.size());
  put_compact_size(buf, kMessagePrefix.size());
  buf.insert(buf.end(), kMessagePrefix.begin(), kMessagePrefix.end());
  put_compact_size(buf, message.size());
  buf.insert(buf.end(), message.begin(), message.end());
  return buf;
}

util::Hash256 message_digest(std::span<const uint8_t> message) {
  return util::sha256d(message_buffer(message));
}

SignedMessage sign_message(chainspec::Network net, std::span<const uint8_t> secret,
                           std::span<const uint8_t> message) {
  const util::Hash256 digest = message_digest(message);
  secp256k1_ecdsa_recoverable_signature sig;
  // Deterministic nonce (RFC 6979); the result is in the low-s form.
  (void)secp256k1_ecdsa_sign_recoverable(secp_context(), &sig, digest.data(), secret.data(), nullptr,
                                         nullptr);
  std::array<uint8_t, 65> out{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(secp_context(), out.data() + 1, &recid, &sig);
  // A recovery id of 0 to 3 gives a header of 31 to 34; r and s follow in bytes 1 to 64.
  out[0] = static_cast<uint8_t>(31 + recid);
  return SignedMessage{address_of_secret(net, secret), storage::base64_encode(out)};
}

}  // namespace transparent
