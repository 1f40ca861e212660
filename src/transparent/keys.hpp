// Transparent keys: BIP-32 derivation along m/44'/coin'/0'/chain/index,
// public keys, key hashes, P2PKH scripts and addresses, and WIF texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <secp256k1.h>

#include "chainspec/network.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace transparent {

// A valid secp256k1 secret key: 32 bytes, non-zero and below the group
// order. Wiped when released.
using SecretKey = util::SecretBytes;
// A public key in its 33-byte compressed form.
using PublicKey = std::array<uint8_t, 33>;
using KeyHash = std::array<uint8_t, 20>;

inline constexpr uint32_t kHardened = 0x80000000u;

// Chains of the wallet's transparent keys.
inline constexpr uint8_t kExternalChain = 0;
inline constexpr uint8_t kInternalChain = 1;
inline constexpr uint8_t kImportedChain = 2;

// The value of the wallet's key map (address text to key).
struct TransparentKeyEntry {
  SecretKey secret;
  uint8_t chain = kExternalChain;
  std::optional<uint32_t> index;  // absent for imported keys
};

// The process-wide secp256k1 context (created and randomised once; safe to
// share between threads for signing and key operations).
const secp256k1_context* secp_context();

// True for 32 bytes that form a valid secret key.
bool valid_secret(std::span<const uint8_t> secret);

// A BIP-32 extended secret key.
struct ExtendedKey {
  SecretKey key;
  util::SecretBytes chain_code;  // 32 bytes
};

// BIP-32 from a seed of 16, 32 or 64 bytes along `path` (hardened steps
// carry kHardened). Fails with Internal "bip32: {}" ("seed length invalid",
// "cryptographic error").
util::Result<ExtendedKey> bip32_derive(std::span<const uint8_t> seed, std::span<const uint32_t> path);

// The secret key at m/44'/coin'/0'/chain/index for the network's coin type.
// An index of 2^31 or more fails with Internal "address index out of range".
util::Result<SecretKey> derive_secret(chainspec::Network net, std::span<const uint8_t> seed,
                                      uint8_t chain, uint32_t index);

// The caller passes a valid secret key.
PublicKey public_key_of(std::span<const uint8_t> secret);
// HASH160 of the compressed public key.
KeyHash hash160_of_pubkey(const PublicKey& pubkey);
// Base58Check of the network's P2PKH version and the key hash.
std::string p2pkh_address(chainspec::Network net, std::span<const uint8_t, 20> key_hash);
// Base58Check of the network's P2SH version and the script hash.
std::string p2sh_address(chainspec::Network net, std::span<const uint8_t, 20> script_hash);
std::string address_of_secret(chainspec::Network net, std::span<const uint8_t> secret);
// 0x76 0xA9 0x14, the key hash, 0x88 0xAC.
std::array<uint8_t, 25> p2pkh_script(std::span<const uint8_t, 20> key_hash);

// A compressed-key WIF text of the network. Refusals in this order:
// InvalidKey "not a Base58Check WIF key"; for a 34-byte payload ending in
// 0x01, WrongNetwork for another version byte and InvalidKey "secret out of
// range"; InvalidKey for an uncompressed (33-byte) key; InvalidKey
// "unexpected WIF length/format" for anything else.
util::Result<SecretKey> parse_wif(chainspec::Network net, std::string_view text);

}  // namespace transparent
