// ZIP-316 unified containers: items of (typecode, value), padded with the
// prefix, jumbled with F4Jumble and written in Bech32m without the BIP-173
// length limit. Used for unified addresses and unified viewing keys.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace address::unified {

inline constexpr uint32_t kP2pkh = 0x00;
inline constexpr uint32_t kP2sh = 0x01;
inline constexpr uint32_t kSapling = 0x02;
inline constexpr uint32_t kOrchard = 0x03;

// Which kind of container; it decides the sizes of the known items and
// whether P2SH is a known typecode.
//  Address:            P2PKH 20, P2SH 20, Sapling 43, Orchard 43 bytes.
//  FullViewingKey:     P2PKH 65, Sapling 128, Orchard 96 bytes.
//  IncomingViewingKey: P2PKH 65, Sapling 64, Orchard 64 bytes.
enum class Kind : uint8_t { Address, FullViewingKey, IncomingViewingKey };

struct Item {
  uint32_t typecode = 0;
  std::vector<uint8_t> value;
  bool operator==(const Item&) const = default;
};

struct Container {
  std::string hrp;  // the prefix as written in the text
  std::vector<Item> items;  // in ascending typecode order
};

// The container rules: known items have their sizes, typecodes strictly
// ascend (no duplicates), an address holds not both P2PKH and P2SH, a
// viewing key holds no P2SH item, and at least one item is not transparent. Empty on success, else the reason.
std::expected<void, std::string> check_items(Kind kind, std::span<const Item> items);

// The raw form before F4Jumble: each item as CompactSize typecode,
// CompactSize length and value, then 16 padding bytes (the prefix in ASCII,
// then zeros). Fails when the prefix is longer than 16 bytes.
std::expected<std::vector<uint8_t>, std::string> raw_encoding(std::string_view hrp,
                                                              std::span<const Item> items);

// Sorts the items into ascending typecode order, checks the container rules
// and writes the text under `hrp` (in lower case). Fails with the rule's
// reason, e.g. "UA only contains transparent items".
std::expected<std::string, std::string> encode(std::string_view hrp, Kind kind,
                                               std::vector<Item> items);

// Reads a container text of any prefix: Bech32m checksum, 5-bit groups to
// bytes, inverse F4Jumble, the padding of the text's prefix (compared in
// lower case), the items and the container rules. The caller decides whether
// the prefix is one it accepts. Fails with a reason meant for logs, not users.
std::expected<Container, std::string> decode(std::string_view text, Kind kind);

// CompactSize as the transaction format writes it.
void write_compact_size(std::vector<uint8_t>& out, uint64_t n);

}  // namespace address::unified
