// What the wallet says of a reorganisation deeper than it follows, and of a
// final verdict a scan unsettled, as the tests expect it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/withdraw.hpp"

namespace testsupport {

// The operator's notice of final verdicts a scan unsettled (it passed their
// block without them), up to the payments it names.
inline constexpr std::string_view kUnsettledNotice =
    "the node's chain replaced the block a verdict rested on, so it reads \"pending\" again and the exchange must "
    "not pay it again until it settles: ";

// The head of the text: the wallet's top and the block L the node's chain
// keeps of the wallet's.
inline std::string fork_head(uint32_t top, uint32_t last_shared) {
  return "chain reorganized deeper than 20 blocks below height " + std::to_string(top) +
         "; the node's chain keeps the wallet's blocks up to block " + std::to_string(last_shared);
}

// The text while no scan is settling it, up to the block to rescan from.
inline std::string rescan_text(uint32_t top, uint32_t last_shared, uint32_t rescan_from) {
  return fork_head(top, last_shared) + ": rescan from block " + std::to_string(rescan_from);
}

// The refusal of a rescan given a block above the block to rescan from
// (L + 1 unless told).
inline std::string rescan_refusal(uint32_t given, uint32_t last_shared,
                                  std::optional<uint32_t> rescan_from = std::nullopt) {
  return "cannot rescan from block " + std::to_string(given) +
         ": the node's chain parted from the wallet's above block " + std::to_string(last_shared) +
         ", deeper than the wallet follows; rescan from block " +
         std::to_string(rescan_from.value_or(last_shared + 1)) + " or lower";
}

// The block L the text names (none when it names none). Within twice the
// reorganisation depth of the top the wallet keeps every block, so L is the
// block both chains share; deeper down it keeps blocks at gaps of at most
// half the distance to the top, so L lies at most that far below it.
inline std::optional<uint32_t> named_last_shared(const std::string& message) {
  static constexpr std::string_view kKeeps = "the node's chain keeps the wallet's blocks up to block ";
  const size_t at = message.find(kKeeps);
  if (at == std::string::npos) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(message.substr(at + kKeeps.size())));
}

// A withdrawal's status on one line: "mined at 104, final", "pending".
inline std::string line(const exchange::WithdrawalStatus& s) {
  return s.status + (s.height ? " at " + std::to_string(*s.height) : std::string()) + (s.final ? ", final" : "");
}

}  // namespace testsupport
