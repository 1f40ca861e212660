// One checked payee of a payment, and the wallet's view of its scan that the
// freshness rule reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wallet {

// Orchard always means a unified address with an Orchard receiver.
enum class RecipientKind : uint8_t { Transparent = 0, Sapling = 1, Orchard = 2 };

struct Recipient {
  RecipientKind kind = RecipientKind::Transparent;
  // The address paid: the trimmed payee text, or the receiver's own address
  // where a unified address is paid through one of its receivers.
  std::string address;
  // The 512-byte memo field as 1024 lower-case hex digits; Sapling and
  // Orchard only.
  std::optional<std::string> memo;
  // Zats; set by the caller after the check.
  uint64_t amount = 0;

  bool operator==(const Recipient&) const = default;
};

// How far the wallet has scanned.
struct ScanView {
  // The height of the shielded scan's tip; none before the first scanned
  // block.
  std::optional<uint32_t> shielded_tip;
  // The height the transparent history is known to.
  uint32_t transparent_height = 0;
};

}  // namespace wallet
