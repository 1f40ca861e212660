/*
 * Turns address texts into typed receivers and back for one chosen network, and sorts a refused
 * text into the error the caller reports. Unified and Sapling texts go through the Bech32 layer,
 * unified containers through the unified item codec, and transparent texts through Base58Check.
 * Shielded receivers must pass the shielded library's check before they are returned. A decoder
 * that returns nullopt lets the caller try the next address kind.
 */
#include "address/address.hpp"

#include <shielded/keys.h>

#include <algorithm>
#include <vector>

#include "address/base58.hpp"
#include "address/bech32.hpp"
#include "address/unified.hpp"
#include "transparent/keys.hpp"
#include "util/text.hpp"

namespace address {

namespace {

using chainspec::Network;
using util::WalletError;

constexpr std::array<Network, 3> kNetworks = {Network::Mainnet, Network::Testnet, Network::Regtest};

std::optional<Network> network_of_unified_hrp(std::string_view hrp) {
  for (Network n : kNetworks)
    if (chainspec::params(n).unified_hrp == hrp) return n;
  return std::nullopt;
}

// Copies a byte vector into a zero-filled fixed array; a shorter vector leaves the remaining bytes
// zero.
template <size_t N>
std::array<uint8_t, N> to_array(const std::vector<uint8_t>& v) {
  std::array<uint8_t, N> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// A well-formed Sapling or unified address text of any of the networks.
bool is_shielded_address_text(std::string_view text) {
  if (text.size() > kMaxUnifiedAddressText) return false;
  auto parsed = bech32::decode(text, bech32::kNoLengthLimit);
  if (!parsed) return false;
  for (Network n : kNetworks) {
    const auto& p = chainspec::params(n);
    // Matches on the prefix alone, for either Bech32 variant; this only chooses which refusal
    // message decode_transparent gives.
    if (parsed->hrp == p.sapling_hrp || parsed->hrp == p.unified_hrp) return true;
  }
  return false;
}

}  // namespace

util::Result<std::optional<UnifiedReceivers>> decode_unified(Network net, std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  // Too long to be a unified address: not one (the caller tries the others).
  if (trimmed.size() > kMaxUnifiedAddressText) return std::nullopt;

  std::optional<unified::Container> container;
  std::optional<Network> owner;
  // Only a Bech32m text whose prefix belongs to one of the networks reaches the container decoder;
  // owner keeps that network, so a valid address of another network gives WrongNetwork below
  // rather than nullopt.
  if (auto parsed = bech32::decode(trimmed, bech32::kNoLengthLimit);
      parsed && parsed->variant == bech32::Variant::Bech32m) {
    owner = network_of_unified_hrp(parsed->hrp);
    if (owner) {
      auto c = unified::decode(trimmed, unified::Kind::Address);
      if (c) container = std::move(*c);
    }
  }

  // No container means either not a unified address or a known prefix whose container did not
  // decode; both give nullopt, except texts with the outside u1, utest1 or uregtest1 prefixes,
  // which get an explanatory error. The test is on the lowercased text, and "qu1…" does not start
  // with "u1".
  if (!container) {
    const std::string lower = util::ascii_lower(trimmed);
    if (lower.starts_with("u1") || lower.starts_with("utest1") || lower.starts_with("uregtest1"))
      return util::fail(WalletError::invalid_address(
          util::quote_outside(trimmed) +
          " is a Zcash unified address; Tovalin unified addresses start with qu1 (Mainnet), qutest1 or quregtest1"));
    return std::nullopt;
  }

  if (*owner != net)
    return util::fail(WalletError::wrong_network(std::string(chainspec::network_name(*owner)), net));

  UnifiedReceivers out;
  // Only Orchard and Sapling items are kept; other typecodes, such as a transparent receiver, are
  // skipped. One receiver failing the library check refuses the whole address.
  for (const auto& item : container->items) {
    if (item.typecode == unified::kOrchard) {
      auto a = to_array<43>(item.value);
      if (shd_orchard_address_valid(a.data()) != SHD_OK)
        return util::fail(WalletError::invalid_address(util::quote_outside(trimmed) + ": invalid Orchard receiver"));
      out.orchard = a;
    } else if (item.typecode == unified::kSapling) {
      auto a = to_array<43>(item.value);
      if (shd_sapling_address_valid(a.data()) != SHD_OK)
        return util::fail(WalletError::invalid_address(util::quote_outside(trimmed) + ": invalid Sapling receiver"));
      out.sapling = a;
    }
  }
  return out;
}

util::Result<std::string> encode_unified(Network net, const OrchardAddress& orchard,
                                         const std::optional<SaplingAddress>& sapling) {
  std::vector<unified::Item> items;
  // Sapling goes before Orchard when present; an encoder failure becomes an internal error.
  if (sapling) items.push_back({unified::kSapling, std::vector<uint8_t>(sapling->begin(), sapling->end())});
  items.push_back({unified::kOrchard, std::vector<uint8_t>(orchard.begin(), orchard.end())});
  auto text = unified::encode(chainspec::params(net).unified_hrp, unified::Kind::Address, std::move(items));
  if (!text) return util::fail(WalletError::internal("unified address: " + text.error()));
  return std::move(*text);
}

std::optional<SaplingAddress> decode_sapling(Network net, std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.size() > kMaxSaplingAddressText) return std::nullopt;
  auto parsed = bech32::decode(trimmed, kMaxSaplingAddressText);
  // Only this network's Sapling prefix is accepted, so another network's Sapling address is simply
  // none here, unlike the unified decoder.
  if (!parsed || parsed->hrp != chainspec::params(net).sapling_hrp) return std::nullopt;
  auto bytes = bech32::five_bit_to_bytes(parsed->data);
  // 43 bytes are 69 five-bit groups with one padding bit; any other byte count gives none.
  if (!bytes || bytes->size() != 43) return std::nullopt;
  auto a = to_array<43>(*bytes);
  if (shd_sapling_address_valid(a.data()) != SHD_OK) return std::nullopt;
  return a;
}

std::string encode_sapling(Network net, const SaplingAddress& addr) {
  return bech32::encode_bytes(chainspec::params(net).sapling_hrp, addr, bech32::Variant::Bech32);
}

util::Result<TransparentAddr> decode_transparent(Network net, std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  // Base58 decoding is quadratic in the length: refuse what cannot be a
  // transparent address before decoding.
  auto payload = trimmed.size() <= kMaxTransparentAddressText ? base58check_decode(trimmed) : std::nullopt;
  // A text that is too long or not Base58Check is reported as ShieldedNotSupported when it looks
  // like a Sapling or unified address of any network, else as InvalidAddress.
  if (!payload) {
    if (is_shielded_address_text(trimmed))
      return util::fail(WalletError::shielded_not_supported(util::quote_outside(trimmed)));
    return util::fail(WalletError::invalid_address(util::quote_outside(trimmed)));
  }
  auto not_ours = [&] {
    return util::fail(WalletError::invalid_address(
        util::quote_outside(trimmed) + " is not a Tovalin " + std::string(chainspec::network_name(net)) +
        " transparent address (Zcash t-addresses are not valid here)"));
  };
  // Two version bytes and a 20-byte hash: 22 is the only accepted size.
  if (payload->size() != 22) return not_ours();
  const std::array<uint8_t, 2> version = {(*payload)[0], (*payload)[1]};
  TransparentAddr out;
  std::copy(payload->begin() + 2, payload->end(), out.hash.begin());
  const auto& p = chainspec::params(net);
  if (version == p.p2pkh_version) {
    out.kind = TransparentAddr::Kind::P2pkh;
    return out;
  }
  if (version == p.p2sh_version) {
    out.kind = TransparentAddr::Kind::P2sh;
    return out;
  }
  // Only one other network's versions are recognised for WrongNetwork: Testnet when decoding for
  // Mainnet, Mainnet otherwise; an unmatched version falls to the generic refusal.
  const Network other = net == Network::Mainnet ? Network::Testnet : Network::Mainnet;
  const auto& q = chainspec::params(other);
  if (version == q.p2pkh_version || version == q.p2sh_version)
    return util::fail(WalletError::wrong_network(std::string(chainspec::network_name(other)), net));
  return not_ours();
}

std::optional<std::string> transparent_from_script(Network net, std::span<const uint8_t> script) {
  // Exact 25-byte P2PKH template with its hash at bytes 3 to 22, or exact 23-byte P2SH template
  // with its hash at bytes 2 to 21; any other length or byte gives none.
  if (script.size() == 25 && script[0] == 0x76 && script[1] == 0xA9 && script[2] == 0x14 &&
      script[23] == 0x88 && script[24] == 0xAC)
    return transparent::p2pkh_address(net, script.subspan<3, 20>());
  if (script.size() == 23 && script[0] == 0xA9 && script[1] == 0x14 && script[22] == 0x87)
    return transparent::p2sh_address(net, script.subspan<2, 20>());
  return std::nullopt;
}

util::Result<records::AddressKind> parse_address_kind(std::string_view text) {
  // Lowercased first, so "SAPLING" works too; the refusal quotes the lowercased text.
  const std::string lower = util::ascii_lower(text);
  if (lower == "sapling") return records::AddressKind::Sapling;
  if (lower == "unified" || lower == "orchard") return records::AddressKind::Unified;
  return util::fail(WalletError::invalid_address("unknown address kind " + util::quote_outside(lower) + ": use sapling or unified"));
}

}  // namespace address
