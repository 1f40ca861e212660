/*
 * Derives and encodes the wallet's transparent keys with libsecp256k1 and libsodium. bip32_derive
 * turns the seed into a master key by HMAC-SHA512 and then walks a path through child.
 * derive_secret fixes that path to the BIP-44 form. The encoders turn a secret into its compressed
 * public key, its HASH160, a P2PKH script or a Base58Check address, and parse_wif goes the other
 * way, from WIF text to a checked secret. Every secp256k1 call here shares the one context that
 * secp_context creates on first use, and the HMAC outputs are wiped once used.
 */
#include "transparent/keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "address/base58.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace transparent {

namespace {

// Every BIP-32 refusal is an Internal error with this prefix, for example "bip32: seed length
// invalid".
util::WalletError bip32_error(std::string_view what) {
  return util::WalletError::internal("bip32: " + std::string(what));
}

// Big-endian, as BIP-32 serialises the child number: 0x80000001 (hardened 1) becomes 80 00 00 01.
void put_be32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

// One BIP-32 child step in place.
util::Status child(ExtendedKey& k, uint32_t number) {
  // For a hardened number the data is 0x00, the 32-byte parent secret and the number (1+32+4);
  // otherwise it is the parent's 33-byte compressed public key and the number (33+4). Both fill
  // all 37 bytes. The public key is taken here, before the tweak below replaces the parent secret
  // in place.
  std::array<uint8_t, 37> data{};
  util::WipeOnExit<std::array<uint8_t, 37>> wipe_data{data};
  if (number & kHardened) {
    data[0] = 0;
    std::memcpy(data.data() + 1, k.key.data(), 32);
  } else {
    PublicKey pub = public_key_of(k.key);
    std::memcpy(data.data(), pub.data(), 33);
  }
  put_be32(data.data() + 33, number);
  // The parent chain code keys the HMAC: the left 32 bytes of the result become the tweak and the
  // right 32 bytes the child chain code.
  auto i = util::hmac_sha512(k.chain_code, data);
  util::WipeOnExit<std::array<uint8_t, 64>> wipe_i{i};
  // Fails when the left half is not below the group order or the sum is 0.
  if (!secp256k1_ec_seckey_tweak_add(secp_context(), k.key.data(), i.data()))
    return util::fail(bip32_error("cryptographic error"));
  // The chain code is replaced only after the key tweak has succeeded.
  std::copy(i.begin() + 32, i.end(), k.chain_code.begin());
  return {};
}

// The payload is the two version bytes followed by the 20-byte hash, 22 bytes in all; assign drops
// whatever the buffer held before.
void put_versioned(util::SecretBytes& out, std::array<uint8_t, 2> version, std::span<const uint8_t, 20> hash) {
  out.assign(version.begin(), version.end());
  out.insert(out.end(), hash.begin(), hash.end());
}

}  // namespace

const secp256k1_context* secp_context() {
  // A function-local static, so it is created once, with thread-safe initialisation on the first
  // call, and reused by every later call.
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<uint8_t, 32> seed{};
    // Fresh libsodium randomness for the blinding; the seed is wiped right after use.
    randombytes_buf(seed.data(), seed.size());
    if (!secp256k1_context_randomize(c, seed.data())) {
      // Randomisation only hardens against side channels; the context works without it.
    }
    util::wipe(seed);
    return c;
  }();
  return ctx;
}

bool valid_secret(std::span<const uint8_t> secret) {
  // The length is checked first so the library never reads a shorter buffer; the library then
  // refuses zero and any value at or above the group order.
  return secret.size() == 32 && secp256k1_ec_seckey_verify(secp_context(), secret.data()) == 1;
}

util::Result<ExtendedKey> bip32_derive(std::span<const uint8_t> seed, std::span<const uint32_t> path) {
  if (seed.size() != 16 && seed.size() != 32 && seed.size() != 64)
    return util::fail(bip32_error("seed length invalid"));
  // BIP-32 master key: HMAC-SHA512 keyed with "Bitcoin seed" over the seed. The left half is the
  // master secret and the right half the chain code.
  auto i = util::hmac_sha512(util::as_bytes("Bitcoin seed"), seed);
  ExtendedKey k{SecretKey(i.begin(), i.begin() + 32), util::SecretBytes(i.begin() + 32, i.end())};
  util::wipe(i);
  // A master secret outside the valid range is refused rather than derived from.
  if (!valid_secret(k.key)) return util::fail(bip32_error("cryptographic error"));
  // Each path number is applied in turn to the same key; numbers with kHardened set take the
  // hardened branch of child.
  for (uint32_t number : path) VE_TRY(child(k, number));
  return k;
}

util::Result<SecretKey> derive_secret(chainspec::Network net, std::span<const uint8_t> seed,
                                      uint8_t chain, uint32_t index) {
  if (seed.size() != 16 && seed.size() != 32 && seed.size() != 64)
    return util::fail(bip32_error("seed length invalid"));
  // Checked before deriving, because an index of 2^31 or more would carry kHardened and turn the
  // last step into a hardened one. The 8-bit chain number never can.
  if (index >= kHardened) return util::fail(util::WalletError::internal("address index out of range"));
  const uint32_t coin = chainspec::params(net).coin_type;
  // Example: chain 0 and index 5 with the network's coin type c give m/44'/c'/0'/0/5.
  const std::array<uint32_t, 5> path = {44 | kHardened, coin | kHardened, 0 | kHardened, chain, index};
  auto k = bip32_derive(seed, path);
  if (!k) return util::fail(std::move(k).error());
  return std::move(k->key);
}

PublicKey public_key_of(std::span<const uint8_t> secret) {
  secp256k1_pubkey pub;
  PublicKey out{};
  if (secret.size() != 32 || !secp256k1_ec_pubkey_create(secp_context(), &pub, secret.data()))
    return out;  // outside the contract: the caller passes a valid key
  // len starts at the buffer's capacity, 33, which the compressed form fills exactly.
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(secp_context(), out.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
  return out;
}

KeyHash hash160_of_pubkey(const PublicKey& pubkey) { return util::hash160(pubkey); }

std::string p2pkh_address(chainspec::Network net, std::span<const uint8_t, 20> key_hash) {
  util::SecretBytes payload;
  put_versioned(payload, chainspec::params(net).p2pkh_version, key_hash);
  return address::base58check_encode(payload);
}

std::string p2sh_address(chainspec::Network net, std::span<const uint8_t, 20> script_hash) {
  util::SecretBytes payload;
  put_versioned(payload, chainspec::params(net).p2sh_version, script_hash);
  return address::base58check_encode(payload);
}

std::string address_of_secret(chainspec::Network net, std::span<const uint8_t> secret) {
  KeyHash h = hash160_of_pubkey(public_key_of(secret));
  return p2pkh_address(net, h);
}

std::array<uint8_t, 25> p2pkh_script(std::span<const uint8_t, 20> key_hash) {
  std::array<uint8_t, 25> s{};
  // Standard P2PKH script: OP_DUP, OP_HASH160, a push of 20 bytes, the hash at bytes 3 to 22, then
  // OP_EQUALVERIFY and OP_CHECKSIG, 25 bytes in all.
  s[0] = 0x76;
  s[1] = 0xA9;
  s[2] = 0x14;
  std::copy(key_hash.begin(), key_hash.end(), s.begin() + 3);
  s[23] = 0x88;
  s[24] = 0xAC;
  return s;
}

util::Result<SecretKey> parse_wif(chainspec::Network net, std::string_view text) {
  using util::WalletError;
  // A compressed WIF key is Base58Check of 34 bytes: at most 52 characters.
  // Longer texts are refused before the (quadratic) Base58 decoding.
  constexpr size_t kMaxWifText = 52;
  // Surrounding whitespace is trimmed first, so the length limit applies to the key text itself.
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.size() > kMaxWifText) return util::fail(WalletError::invalid_key("not a Base58Check WIF key"));
  auto payload = address::base58check_decode(trimmed);
  if (!payload) return util::fail(WalletError::invalid_key("not a Base58Check WIF key"));
  // `payload` is a SecretBytes: wiped on every return below.
  if (payload->size() == 34 && payload->back() == 0x01) {
    // A compressed WIF payload is the version byte, the 32-byte secret and the 0x01 flag, 34 bytes
    // in all.
    const uint8_t version = payload->front();
    if (version != chainspec::params(net).wif_version) {
      // Only the two version bytes this code knows are named; any other byte reads as an unknown
      // network.
      std::string other = version == 0xEF ? "Testnet" : version == 0x80 ? "Mainnet" : "an unknown network";
      return util::fail(WalletError::wrong_network(std::move(other), net));
    }
    // Bytes 1 to 32, skipping the leading version byte and the trailing flag.
    SecretKey key(payload->begin() + 1, payload->begin() + 33);
    if (!valid_secret(key)) return util::fail(WalletError::invalid_key("secret out of range"));
    return key;
  }
  // A 33-byte payload is a version and a secret with no compression flag. A 34-byte payload whose
  // last byte is not 0x01 falls through to the generic refusal below.
  if (payload->size() == 33)
    return util::fail(WalletError::invalid_key(
        "uncompressed WIF keys are not supported (tovalin-keygen emits compressed keys)"));
  return util::fail(WalletError::invalid_key("unexpected WIF length/format"));
}

}  // namespace transparent
