// Base64 with the standard alphabet and '=' padding (RFC 4648).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/secret.hpp"

namespace storage {

std::string base64_encode(std::span<const uint8_t> bytes);
// Appends the encoding to `out`.
void base64_append(std::string& out, std::span<const uint8_t> bytes);

// Strict decoding: the length must be a multiple of four, padding must be
// present and canonical, characters outside the alphabet (white space too)
// and a final character with non-zero unused bits are refused.
std::optional<util::SecretBytes> base64_decode(std::string_view text);

}  // namespace storage
