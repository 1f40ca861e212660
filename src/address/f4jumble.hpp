// F4Jumble, the unkeyed 4-round Feistel permutation of ZIP-316 that unified
// addresses and viewing keys pass through before Bech32m.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace address {

inline constexpr size_t kF4JumbleMinLength = 48;
inline constexpr size_t kF4JumbleMaxLength = 4194368;

// None when the input is shorter than 48 or longer than 4194368 bytes.
std::optional<std::vector<uint8_t>> f4jumble(std::span<const uint8_t> message);
std::optional<std::vector<uint8_t>> f4jumble_inv(std::span<const uint8_t> jumbled);

}  // namespace address
