// Parsing and encoding the network's address texts: unified addresses
// (Bech32m containers), Sapling payment addresses (Bech32) and transparent
// addresses (Base58Check). Every parser trims Unicode white space first and
// quotes the trimmed text in its messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chainspec/network.hpp"
#include "records/exchange.hpp"
#include "util/error.hpp"

namespace address {

// The longest texts the decoders read; anything longer is refused before
// any decoding work, so no parser does more than linear work on outside text.
//  - transparent: Base58Check of 2 version bytes, a 20-byte hash and a
//    4-byte checksum, at most 36 characters (the versions have no leading
//    zero byte);
//  - Sapling: the longest Sapling prefix, "1", 69 data characters for 43
//    bytes and 6 checksum characters;
//  - unified: 4096 characters, about 2.5 KB of container. A unified address
//    with every receiver this network knows (P2PKH, Sapling, Orchard) is
//    under 240 characters; the bound leaves room for items of typecodes
//    added later.
inline constexpr size_t kMaxTransparentAddressText = 36;
inline constexpr size_t kMaxSaplingAddressText = 91;
inline constexpr size_t kMaxUnifiedAddressText = 4096;

// 11-byte diversifier and 32-byte transmission key.
using SaplingAddress = std::array<uint8_t, 43>;
using OrchardAddress = std::array<uint8_t, 43>;

// The shielded receivers of a unified address of the wallet's network.
struct UnifiedReceivers {
  std::optional<OrchardAddress> orchard;
  std::optional<SaplingAddress> sapling;
  bool operator==(const UnifiedReceivers&) const = default;
};

struct TransparentAddr {
  enum class Kind : uint8_t { P2pkh, P2sh };
  Kind kind = Kind::P2pkh;
  std::array<uint8_t, 20> hash{};
  bool operator==(const TransparentAddr&) const = default;
};

// The receivers; nullopt when the text is not a unified address (the caller
// tries the other kinds); or WrongNetwork for another network's unified
// address, InvalidAddress for an invalid receiver or an outside Zcash
// unified address.
util::Result<std::optional<UnifiedReceivers>> decode_unified(chainspec::Network net, std::string_view text);

// The unified address of an Orchard receiver and an optional Sapling
// receiver under the network's prefix.
util::Result<std::string> encode_unified(chainspec::Network net, const OrchardAddress& orchard,
                                         const std::optional<SaplingAddress>& sapling);

// A valid Sapling payment address of the network, else none.
std::optional<SaplingAddress> decode_sapling(chainspec::Network net, std::string_view text);
std::string encode_sapling(chainspec::Network net, const SaplingAddress& addr);

// A transparent address of the network; InvalidAddress,
// ShieldedNotSupported (a shielded address text) or WrongNetwork.
util::Result<TransparentAddr> decode_transparent(chainspec::Network net, std::string_view text);

// The address a P2PKH or P2SH output script pays, none for other scripts.
std::optional<std::string> transparent_from_script(chainspec::Network net, std::span<const uint8_t> script);

// "sapling" gives Sapling; "unified" or "orchard" give Unified (any ASCII
// case, no trimming); else InvalidAddress.
util::Result<records::AddressKind> parse_address_kind(std::string_view text);

}  // namespace address
