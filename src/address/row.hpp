// The description row of one wallet address (transparent, Sapling or
// unified), as the address listings show it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace address {

// Kinds of a row; a transparent row's kind is its key's chain.
inline constexpr uint8_t kRowReceive = 0;
inline constexpr uint8_t kRowChange = 1;
inline constexpr uint8_t kRowImported = 2;
inline constexpr uint8_t kRowSapling = 3;
inline constexpr uint8_t kRowUnified = 4;

struct AddressRow {
  std::string address;
  std::optional<std::string> path;  // derivation path
  std::optional<std::string> label;
  uint8_t kind = kRowReceive;
  std::optional<uint32_t> index;

  bool operator==(const AddressRow&) const = default;
};

}  // namespace address
