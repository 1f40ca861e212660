// Base58 (Bitcoin alphabet) and Base58Check with the 4-byte double-SHA-256
// checksum, for transparent addresses and WIF keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/secret.hpp"

namespace address {

std::string base58_encode(std::span<const uint8_t> bytes);
// None on a character outside the alphabet. The result and every buffer on
// the way are wiped when released (WIF payloads pass through here).
std::optional<util::SecretBytes> base58_decode(std::string_view text);

// Base58 of payload followed by the first 4 bytes of its double SHA-256.
std::string base58check_encode(std::span<const uint8_t> payload);
// The payload without its checksum; none on a bad character, a text too
// short to hold a checksum, or a wrong checksum.
std::optional<util::SecretBytes> base58check_decode(std::string_view text);

}  // namespace address
