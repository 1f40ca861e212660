// Transaction ids.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include "util/hex.hpp"

namespace chainspec {

// A transaction id: 32 bytes in the order the transaction format stores them.
struct TxId {
  std::array<uint8_t, 32> bytes{};

  // The 64 lower-case hex digits of the bytes in reverse order, as nodes and
  // explorers show ids.
  std::string reversed_hex() const { return util::to_hex_reversed(bytes); }
  // Debugging form: TxId("...").
  std::string debug() const { return "TxId(\"" + reversed_hex() + "\")"; }

  auto operator<=>(const TxId&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TxId& id) { return os << id.reversed_hex(); }

}  // namespace chainspec
