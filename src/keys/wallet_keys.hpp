// The wallet's shielded key set: for Sapling and for Orchard either a full
// viewing key, an incoming viewing key only, or nothing. It never holds a
// spending key. A seeded wallet derives it with ZIP-32 (Sapling m/32'/coin'/0',
// Orchard account 0); a watch-only wallet gets it from its viewing key.
//
// The set is an immutable value: every key is checked and every per-scope key
// derived when it is built, so the accessors below cannot fail. All byte forms
// are the standard encodings:
//   Sapling full viewing key   128 bytes ak || nk || ovk || dk
//   Sapling incoming key        64 bytes dk || ivk; the bare ivk is 32 bytes
//                               (little-endian scalar), what note decryption
//                               takes after preparation
//   Orchard full viewing key    96 bytes ak || nk || rivk
//   Orchard incoming key        64 bytes dk || ivk (what note decryption takes)
//   outgoing viewing keys, nk   32 bytes
//   addresses                   43 bytes diversifier(11) || pk_d(32)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "chainspec/network.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace keys {

using u128 = unsigned __int128;

// ZIP-32 key scopes: External for addresses handed out, Internal for change.
enum class Scope : uint8_t { External = 0, Internal = 1 };

// Diversifier indexes are 88-bit; callers pass 128-bit values.
inline constexpr u128 kDiversifierIndexLimit = u128(1) << 88;

using RawAddress = std::array<uint8_t, 43>;
using Key32 = std::array<uint8_t, 32>;
using Key64 = std::array<uint8_t, 64>;
using SaplingDfvk = std::array<uint8_t, 128>;
using OrchardFvk = std::array<uint8_t, 96>;

// The ZIP-32 Sapling extended spending key (169 bytes) a seeded wallet keeps.
using SaplingExtSk = util::SecretBytes;

struct SaplingFull {
  SaplingDfvk dfvk;
  bool operator==(const SaplingFull&) const = default;
};
struct SaplingIncoming {
  Key64 ivk;  // dk || ivk
  bool operator==(const SaplingIncoming&) const = default;
};
struct OrchardFull {
  OrchardFvk fvk;
  bool operator==(const OrchardFull&) const = default;
};
struct OrchardIncoming {
  Key64 ivk;  // dk || ivk
  bool operator==(const OrchardIncoming&) const = default;
};

// Variant order: none, Full, Incoming.
using SaplingPart = std::variant<std::monostate, SaplingFull, SaplingIncoming>;
using OrchardPart = std::variant<std::monostate, OrchardFull, OrchardIncoming>;

// A Sapling incoming viewing key (bare 32-byte ivk) with its scope.
struct SaplingIvk {
  Key32 ivk;
  Scope scope;
  bool operator==(const SaplingIvk&) const = default;
};
// An Orchard incoming viewing key (64 bytes dk || ivk) with its scope.
struct OrchardIvk {
  Key64 ivk;
  Scope scope;
  bool operator==(const OrchardIvk&) const = default;
};

class WalletKeys;

// What a seed gives: the key set and the Sapling extended spending key.
struct SeedKeys;

// True where the network pays Orchard only, so a key set holds no Sapling
// part: Mainnet, and Regtest while the Regtest NU2 height is 1.
bool orchard_only_network(chainspec::Network net);

// 128-bit index <-> the 11-byte little-endian ZIP-32 form (index < 2^88).
std::array<uint8_t, 11> diversifier_index_bytes(u128 index);
u128 diversifier_index_value(std::span<const uint8_t, 11> bytes);

class WalletKeys {
 public:
  // The empty key set (neither part).
  WalletKeys() = default;

  // Checks the keys of both parts and derives their per-scope keys.
  // InvalidKey "invalid Sapling item" / "invalid Orchard item" when a part's
  // bytes are not a valid key.
  static util::Result<WalletKeys> make(SaplingPart sapling, OrchardPart orchard);

  // ZIP-32 keys of a 64-byte seed: the Sapling extended spending key at
  // m/32'/coin'/0' (its full viewing key is the Sapling part except on
  // Orchard-only networks) and the Orchard key of account 0. Fails with
  // Internal "orchard zip32: {}" or "sapling zip32: {}".
  static util::Result<SeedKeys> from_seed(std::span<const uint8_t> seed, chainspec::Network net);

  const SaplingPart& sapling() const { return sapling_; }
  const OrchardPart& orchard() const { return orchard_; }
  bool has_sapling() const { return !std::holds_alternative<std::monostate>(sapling_); }
  bool has_orchard() const { return !std::holds_alternative<std::monostate>(orchard_); }

  // ---- Raw keys for note scanning and recovery -------------------------
  // Sapling incoming viewing keys: Full gives external then internal;
  // Incoming gives its key with the external scope; none gives nothing.
  std::vector<SaplingIvk> sapling_ivks() const;
  // Orchard incoming viewing keys, the same way.
  std::vector<OrchardIvk> orchard_ivks() const;
  // Outgoing viewing keys of a Full part, external then internal; empty
  // otherwise.
  std::vector<Key32> sapling_ovks() const;
  std::vector<Key32> orchard_ovks() const;
  // The Sapling nullifier deriving key of a scope (Full part only).
  std::optional<Key32> sapling_nk(Scope scope) const;
  // The full viewing keys of Full parts.
  std::optional<SaplingDfvk> sapling_dfvk() const;
  std::optional<OrchardFvk> orchard_fvk() const;
  // The 64-byte dk || ivk of the external scope (any non-empty part).
  std::optional<Key64> sapling_external_ivk() const;
  std::optional<Key64> orchard_external_ivk() const;

  // ---- Addresses ----------------------------------------------------------
  // The Sapling address at the first index >= `index` with a valid
  // diversifier: (index used, address). Internal "diversifier index" for an
  // index of 2^88 or more; WatchOnly "this watch-only wallet has no Sapling
  // key" without a Sapling part; Internal "no diversifier found" when the
  // index space runs out.
  util::Result<std::pair<u128, RawAddress>> sapling_address_at(u128 index) const;
  // The external-scope Orchard address at exactly `index`; none for an index
  // of 2^88 or more or without an Orchard part.
  std::optional<RawAddress> orchard_address_at(u128 index) const;
  // The diversifier index and scope of one of the wallet's Orchard addresses
  // (tried in the order of orchard_ivks()); none for any other address.
  std::optional<std::pair<u128, Scope>> orchard_scope_of(const RawAddress& addr) const;
  // The change addresses of a Full part: the internal-scope Sapling address at
  // its default diversifier (the first valid one from index 0), and the
  // internal-scope Orchard address at index 0. None without a Full part.
  std::optional<RawAddress> sapling_internal_address() const;
  std::optional<RawAddress> orchard_internal_address() const;

  // ---- Texts -------------------------------------------------------------
  // Unified full viewing key; none when a part is Incoming or both are none.
  std::optional<std::string> encode_ufvk(chainspec::Network net) const;
  // Unified incoming viewing key of the external scope; Internal
  // "unified IVK: {}" when there is no shielded item.
  util::Result<std::string> encode_uivk(chainspec::Network net) const;
  // A unified incoming viewing key holding the Sapling item alone.
  std::optional<std::string> encode_sapling_uivk(chainspec::Network net) const;
  // The same texts under a given prefix.
  std::optional<std::string> encode_ufvk(std::string_view hrp) const;
  util::Result<std::string> encode_uivk(std::string_view hrp) const;
  // The bare 32-byte external Sapling ivk in Bech32.
  std::optional<std::string> encode_sapling_ivk(chainspec::Network net) const;

  bool operator==(const WalletKeys& o) const { return sapling_ == o.sapling_ && orchard_ == o.orchard_; }

 private:
  struct ScopeKeys {
    Key64 ivk{};  // dk || ivk
    Key32 ovk{};
    Key32 nk{};   // Sapling only
  };

  SaplingPart sapling_;
  OrchardPart orchard_;
  // Derived when built: [0] external, [1] internal (Full parts only).
  std::array<ScopeKeys, 2> sapling_scopes_{};
  std::array<ScopeKeys, 2> orchard_scopes_{};
};

struct SeedKeys {
  WalletKeys keys;
  SaplingExtSk sapling_extsk;  // 169 bytes, m/32'/coin'/0'
  util::SecretBytes orchard_sk;  // 32 bytes, the Orchard spending key of account 0
};

// The receivers of the wallet's unified address at a diversifier index.
struct UnifiedReceiversAt {
  u128 index = 0;                     // the index used (moved up for Sapling)
  std::optional<RawAddress> sapling;  // included while Sapling is payable
  RawAddress orchard{};
  std::string path;                   // the derivation label shown with it
};

// True while Sapling may still be paid at `next_height`: the network's NU2
// height is not scheduled or lies above it.
bool sapling_payable_at(chainspec::Network net, chainspec::BlockHeight next_height);

// The receivers of the unified address at `index`. With `include_sapling`
// and a Sapling part, the Sapling address comes first and may move the index
// to the next valid Sapling diversifier; the Orchard receiver is taken at the
// index used. WatchOnly "this watch-only wallet has no Orchard key, so no
// unified address; use a Sapling address" without an Orchard part; the
// Sapling address's errors are returned.
util::Result<UnifiedReceiversAt> unified_receivers_at(const WalletKeys& keys, chainspec::Network net,
                                                      u128 index, bool include_sapling);

// The 169-byte Sapling extended full viewing key of an extended spending key.
util::Result<std::array<uint8_t, 169>> sapling_extfvk_of(std::span<const uint8_t> extsk);

}  // namespace keys
