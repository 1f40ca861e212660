/*
 * Builds and queries the wallet's shielded viewing key set through the shd_ bridge library. make
 * validates each part and stores per-scope incoming, outgoing and nullifier keys in two-slot
 * arrays, external at 0 and internal at 1, so the later accessors only read those arrays.
 * from_seed derives the ZIP-32 Sapling and Orchard keys from a seed and passes them through make.
 * Address methods turn a 128-bit diversifier index into its 11-byte little-endian form before
 * calling the bridge. The text encoders put Orchard items before Sapling items, and
 * unified_receivers_at pairs the Sapling and Orchard receivers at one diversifier index.
 */
#include "keys/wallet_keys.hpp"

#include <shielded/keys.h>

#include <algorithm>

#include "address/bech32.hpp"
#include "address/unified.hpp"
#include "util/bridge.hpp"

namespace keys {

namespace {

// The top bit marks a hardened ZIP-32 child index; every element of the Sapling path below sets
// it.
constexpr uint32_t kHardened = 0x80000000u;
constexpr size_t kExternal = 0;
constexpr size_t kInternal = 1;

uint32_t scope_code(size_t i) { return i == kExternal ? SHD_SCOPE_EXTERNAL : SHD_SCOPE_INTERNAL; }

Scope scope_at(size_t i) { return i == kExternal ? Scope::External : Scope::Internal; }

// Copies 32 bytes starting at offset; with offset 32 it takes the bare ivk out of a 64-byte dk ||
// ivk.
template <size_t N>
Key32 first32(const std::array<uint8_t, N>& a, size_t offset) {
  Key32 out{};
  std::copy_n(a.begin() + offset, 32, out.begin());
  return out;
}

}  // namespace

bool orchard_only_network(chainspec::Network net) {
  return net == chainspec::Network::Mainnet ||
         (net == chainspec::Network::Regtest && chainspec::load_regtest_nu2() == 1);
}

std::array<uint8_t, 11> diversifier_index_bytes(u128 index) {
  std::array<uint8_t, 11> out{};
  // Little-endian: byte i takes bits 8i to 8i+7, so index 258 gives 02 01 followed by nine zero
  // bytes; bits from 88 up are dropped.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(index >> (8 * i));
  return out;
}

u128 diversifier_index_value(std::span<const uint8_t, 11> bytes) {
  u128 v = 0;
  for (size_t i = 0; i < 11; ++i) v |= u128(bytes[i]) << (8 * i);
  return v;
}

util::Result<WalletKeys> WalletKeys::make(SaplingPart sapling, OrchardPart orchard) {
  WalletKeys k;
  // Each Full part is validated and then both scope slots are filled; any bridge failure returns
  // before the parts are stored, so no half-built set is returned.
  if (auto* full = std::get_if<SaplingFull>(&sapling)) {
    if (shd_sapling_dfvk_valid(full->dfvk.data()) != SHD_OK) {
      return util::fail(util::WalletError::invalid_key("invalid Sapling item"));
    }
    for (size_t i : {kExternal, kInternal}) {
      auto& s = k.sapling_scopes_[i];
      if (shd_sapling_dfvk_scope_keys(full->dfvk.data(), scope_code(i), s.ivk.data(), s.ovk.data(),
                                      s.nk.data()) != SHD_OK) {
        return util::fail(util::WalletError::invalid_key("invalid Sapling item"));
      }
    }
  } else if (auto* inc = std::get_if<SaplingIncoming>(&sapling)) {
    if (shd_sapling_ivk_valid(inc->ivk.data()) != SHD_OK) {
      return util::fail(util::WalletError::invalid_key("invalid Sapling item"));
    }
    // An Incoming part fills only the external ivk slot; the internal slot and the ovk and nk
    // fields stay zero.
    k.sapling_scopes_[kExternal].ivk = inc->ivk;
  }
  if (auto* full = std::get_if<OrchardFull>(&orchard)) {
    if (shd_orchard_fvk_valid(full->fvk.data()) != SHD_OK) {
      return util::fail(util::WalletError::invalid_key("invalid Orchard item"));
    }
    for (size_t i : {kExternal, kInternal}) {
      auto& s = k.orchard_scopes_[i];
      if (shd_orchard_fvk_scope_keys(full->fvk.data(), scope_code(i), s.ivk.data(), s.ovk.data()) !=
          SHD_OK) {
        return util::fail(util::WalletError::invalid_key("invalid Orchard item"));
      }
    }
  } else if (auto* inc = std::get_if<OrchardIncoming>(&orchard)) {
    if (shd_orchard_ivk_valid(inc->ivk.data()) != SHD_OK) {
      return util::fail(util::WalletError::invalid_key("invalid Orchard item"));
    }
    k.orchard_scopes_[kExternal].ivk = inc->ivk;
  }
  k.sapling_ = std::move(sapling);
  k.orchard_ = std::move(orchard);
  return k;
}

util::Result<std::array<uint8_t, 169>> sapling_extfvk_of(std::span<const uint8_t> extsk) {
  std::array<uint8_t, 169> out{};
  VE_TRY(util::bridge_status(shd_sapling_extsk_to_extfvk(extsk.data(), extsk.size(), out.data()),
                             "sapling extended full viewing key"));
  return out;
}

util::Result<SeedKeys> WalletKeys::from_seed(std::span<const uint8_t> seed, chainspec::Network net) {
  const uint32_t coin = chainspec::params(net).coin_type;

  SaplingExtSk extsk(SHD_SAPLING_EXTSK_LEN);
  const uint32_t path[3] = {32 | kHardened, coin | kHardened, 0 | kHardened};
  // The Sapling extended spending key is derived even on Orchard-only networks, because SeedKeys
  // returns it in every case.
  VE_TRY(util::bridge_status(
      shd_sapling_extsk_from_seed(seed.data(), seed.size(), path, 3, extsk.data()), "sapling zip32"));
  SaplingPart sapling;
  if (!orchard_only_network(net)) {
    auto xfvk = sapling_extfvk_of(extsk);
    if (!xfvk) return util::fail(util::WalletError::internal("sapling zip32: " + xfvk.error().text));
    SaplingFull full{};
    // The 169-byte extended full viewing key starts with a 41-byte header (depth, parent tag,
    // child index, chain code); the remaining 128 bytes are the dfvk.
    std::copy_n(xfvk->begin() + 41, 128, full.dfvk.begin());
    sapling = full;
  }

  std::array<uint8_t, 32> sk{};
  // sk is wiped on every return path, including the failures below.
  util::WipeOnExit<std::array<uint8_t, 32>> wipe_sk{sk};
  if (shd_orchard_sk_from_seed(seed.data(), seed.size(), coin, 0, sk.data()) != SHD_OK) {
    return util::fail(util::WalletError::internal("orchard zip32: " + util::bridge_last_error()));
  }
  OrchardFull orchard{};
  if (shd_orchard_fvk_from_sk(sk.data(), sk.size(), orchard.fvk.data()) != SHD_OK) {
    return util::fail(util::WalletError::internal("orchard zip32: " + util::bridge_last_error()));
  }

  // make checks the derived keys again and fills the scope slots; its failure is returned as
  // Internal under the "zip32: " prefix.
  auto keys = make(std::move(sapling), orchard);
  if (!keys) return util::fail(util::WalletError::internal("zip32: " + keys.error().text));
  // orchard_sk is a copy made before wipe_sk clears the local array.
  return SeedKeys{std::move(*keys), std::move(extsk), util::SecretBytes(sk.begin(), sk.end())};
}

std::vector<SaplingIvk> WalletKeys::sapling_ivks() const {
  std::vector<SaplingIvk> out;
  // A Full part yields both scopes, an Incoming part only the external slot, and none yields an
  // empty list.
  size_t n = std::holds_alternative<SaplingFull>(sapling_) ? 2 : has_sapling() ? 1 : 0;
  // Sapling scanning takes the bare 32-byte ivk, so the dk half is dropped here; Orchard keeps all
  // 64 bytes.
  for (size_t i = 0; i < n; ++i) out.push_back({first32(sapling_scopes_[i].ivk, 32), scope_at(i)});
  return out;
}

std::vector<OrchardIvk> WalletKeys::orchard_ivks() const {
  std::vector<OrchardIvk> out;
  size_t n = std::holds_alternative<OrchardFull>(orchard_) ? 2 : has_orchard() ? 1 : 0;
  for (size_t i = 0; i < n; ++i) out.push_back({orchard_scopes_[i].ivk, scope_at(i)});
  return out;
}

std::vector<Key32> WalletKeys::sapling_ovks() const {
  if (!std::holds_alternative<SaplingFull>(sapling_)) return {};
  return {sapling_scopes_[kExternal].ovk, sapling_scopes_[kInternal].ovk};
}

std::vector<Key32> WalletKeys::orchard_ovks() const {
  if (!std::holds_alternative<OrchardFull>(orchard_)) return {};
  return {orchard_scopes_[kExternal].ovk, orchard_scopes_[kInternal].ovk};
}

std::optional<Key32> WalletKeys::sapling_nk(Scope scope) const {
  if (!std::holds_alternative<SaplingFull>(sapling_)) return std::nullopt;
  return sapling_scopes_[scope == Scope::External ? kExternal : kInternal].nk;
}

std::optional<SaplingDfvk> WalletKeys::sapling_dfvk() const {
  if (auto* f = std::get_if<SaplingFull>(&sapling_)) return f->dfvk;
  return std::nullopt;
}

std::optional<OrchardFvk> WalletKeys::orchard_fvk() const {
  if (auto* f = std::get_if<OrchardFull>(&orchard_)) return f->fvk;
  return std::nullopt;
}

std::optional<Key64> WalletKeys::sapling_external_ivk() const {
  if (!has_sapling()) return std::nullopt;
  return sapling_scopes_[kExternal].ivk;
}

std::optional<Key64> WalletKeys::orchard_external_ivk() const {
  if (!has_orchard()) return std::nullopt;
  return orchard_scopes_[kExternal].ivk;
}

util::Result<std::pair<u128, RawAddress>> WalletKeys::sapling_address_at(u128 index) const {
  // The range check comes first, so an index of 2^88 or more fails as Internal even for a
  // watch-only wallet without Sapling.
  if (index >= kDiversifierIndexLimit) return util::fail(util::WalletError::internal("diversifier index"));
  if (!has_sapling()) {
    return util::fail(util::WalletError::watch_only("this watch-only wallet has no Sapling key"));
  }
  auto start = diversifier_index_bytes(index);
  std::array<uint8_t, 11> used{};
  RawAddress addr{};
  // The bridge searches upward from start for a valid diversifier and writes the index it settled
  // on into used, which becomes the returned index.
  if (shd_sapling_ivk_find_address(sapling_scopes_[kExternal].ivk.data(), start.data(), used.data(),
                                   addr.data()) != SHD_OK) {
    return util::fail(util::WalletError::internal("no diversifier found"));
  }
  return std::pair{diversifier_index_value(used), addr};
}

std::optional<RawAddress> WalletKeys::orchard_address_at(u128 index) const {
  if (index >= kDiversifierIndexLimit || !has_orchard()) return std::nullopt;
  auto j = diversifier_index_bytes(index);
  RawAddress addr{};
  // Unlike the Sapling case there is no search: the address is taken at exactly this index, and a
  // bridge failure yields none.
  if (shd_orchard_ivk_address(orchard_scopes_[kExternal].ivk.data(), j.data(), addr.data()) != SHD_OK) {
    return std::nullopt;
  }
  return addr;
}

std::optional<std::pair<u128, Scope>> WalletKeys::orchard_scope_of(const RawAddress& addr) const {
  // For a Full part the external key is tried before the internal one; the first key that
  // recognises the address decides the result.
  for (const auto& k : orchard_ivks()) {
    uint8_t found = 0;
    std::array<uint8_t, 11> j{};
    if (shd_orchard_ivk_index_of(k.ivk.data(), addr.data(), &found, j.data()) == SHD_OK && found == 1) {
      return std::pair{diversifier_index_value(j), k.scope};
    }
  }
  return std::nullopt;
}

std::optional<RawAddress> WalletKeys::sapling_internal_address() const {
  if (!std::holds_alternative<SaplingFull>(sapling_)) return std::nullopt;
  // A start index of zero makes the search return the internal scope's default diversifier.
  const std::array<uint8_t, 11> start{};
  std::array<uint8_t, 11> used{};
  RawAddress addr{};
  if (shd_sapling_ivk_find_address(sapling_scopes_[kInternal].ivk.data(), start.data(), used.data(), addr.data()) !=
      SHD_OK) {
    return std::nullopt;
  }
  return addr;
}

std::optional<RawAddress> WalletKeys::orchard_internal_address() const {
  if (!std::holds_alternative<OrchardFull>(orchard_)) return std::nullopt;
  const std::array<uint8_t, 11> j{};
  RawAddress addr{};
  if (shd_orchard_ivk_address(orchard_scopes_[kInternal].ivk.data(), j.data(), addr.data()) != SHD_OK) {
    return std::nullopt;
  }
  return addr;
}

// ---- Texts ------------------------------------------------------------------

namespace {

using address::unified::Item;

Item item(uint32_t typecode, std::span<const uint8_t> bytes) {
  return Item{typecode, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

}  // namespace

std::optional<std::string> WalletKeys::encode_ufvk(chainspec::Network net) const {
  return encode_ufvk(chainspec::params(net).ufvk_hrp);
}

util::Result<std::string> WalletKeys::encode_uivk(chainspec::Network net) const {
  return encode_uivk(chainspec::params(net).uivk_hrp);
}

std::optional<std::string> WalletKeys::encode_ufvk(std::string_view hrp) const {
  // A unified full viewing key needs full keys, so any Incoming part rules it out; items go
  // Orchard first, then Sapling.
  if (std::holds_alternative<SaplingIncoming>(sapling_) || std::holds_alternative<OrchardIncoming>(orchard_)) {
    return std::nullopt;
  }
  std::vector<Item> items;
  if (auto* o = std::get_if<OrchardFull>(&orchard_)) items.push_back(item(address::unified::kOrchard, o->fvk));
  if (auto* s = std::get_if<SaplingFull>(&sapling_)) items.push_back(item(address::unified::kSapling, s->dfvk));
  auto text = address::unified::encode(hrp, address::unified::Kind::FullViewingKey, std::move(items));
  if (!text) return std::nullopt;
  return std::move(*text);
}

util::Result<std::string> WalletKeys::encode_uivk(std::string_view hrp) const {
  std::vector<Item> items;
  // Each non-empty part contributes its external 64-byte dk || ivk, whether the part is Full or
  // Incoming.
  if (has_orchard()) items.push_back(item(address::unified::kOrchard, orchard_scopes_[kExternal].ivk));
  if (has_sapling()) items.push_back(item(address::unified::kSapling, sapling_scopes_[kExternal].ivk));
  auto text = address::unified::encode(hrp, address::unified::Kind::IncomingViewingKey, std::move(items));
  if (!text) return util::fail(util::WalletError::internal("unified IVK: " + text.error()));
  return std::move(*text);
}

std::optional<std::string> WalletKeys::encode_sapling_uivk(chainspec::Network net) const {
  if (!has_sapling()) return std::nullopt;
  std::vector<Item> items{item(address::unified::kSapling, sapling_scopes_[kExternal].ivk)};
  auto text = address::unified::encode(chainspec::params(net).uivk_hrp,
                                       address::unified::Kind::IncomingViewingKey, std::move(items));
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> WalletKeys::encode_sapling_ivk(chainspec::Network net) const {
  if (!has_sapling()) return std::nullopt;
  // Only the bare ivk half, bytes 32 to 63, is encoded, without the dk.
  const auto ivk = first32(sapling_scopes_[kExternal].ivk, 32);
  return address::bech32::encode_bytes(chainspec::params(net).sapling_ivk_hrp, ivk,
                                       address::bech32::Variant::Bech32);
}

// ---- Unified address receivers -------------------------------------------

namespace {

// Digits come out least significant first and are inserted at the front: 305 gives 5, then 05,
// then 305.
std::string u128_decimal(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

}  // namespace

bool sapling_payable_at(chainspec::Network net, chainspec::BlockHeight next_height) {
  return chainspec::before_nu2_at(net, next_height);
}

util::Result<UnifiedReceiversAt> unified_receivers_at(const WalletKeys& keys, chainspec::Network net,
                                                      u128 index, bool include_sapling) {
  UnifiedReceiversAt out;
  out.index = index;
  if (include_sapling && keys.has_sapling()) {
    // Sapling errors, such as no diversifier found, are returned unchanged.
    auto [used, addr] = VE_TRYV(keys.sapling_address_at(index));
    // The Sapling search may move the index up; the Orchard receiver is then taken at the moved
    // index, so both receivers share one diversifier index.
    out.index = used;
    out.sapling = addr;
  }
  auto orchard = keys.orchard_address_at(out.index);
  // With an Orchard part present, the failures left are an out-of-range index or a bridge error,
  // both reported as Internal "diversifier index".
  if (!orchard) {
    if (!keys.has_orchard()) {
      return util::fail(util::WalletError::watch_only(
          "this watch-only wallet has no Orchard key, so no unified address; use a Sapling address"));
    }
    return util::fail(util::WalletError::internal("diversifier index"));
  }
  out.orchard = *orchard;
  const std::string coin = std::to_string(chainspec::params(net).coin_type);
  const std::string d = u128_decimal(out.index);
  // With a Sapling receiver the label names both trees joined by " + ", followed by the shared
  // decimal index.
  out.path = out.sapling ? "m_Orchard/32'/" + coin + "'/0' + m_Sapling/32'/" + coin + "'/0' d" + d
                         : "m_Orchard/32'/" + coin + "'/0' d" + d;
  return out;
}

}  // namespace keys
