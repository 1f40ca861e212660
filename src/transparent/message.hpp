// Signed messages: a recoverable secp256k1 signature over the double
// SHA-256 of the network's message prefix and the message, as base64 of 65
// bytes (header 31 + recovery id, r, s).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chainspec/network.hpp"
#include "util/hash.hpp"

namespace transparent {

inline constexpr std::string_view kMessagePrefix = "Vudarav Adirez Adezida:\n";

// CompactSize(24), the prefix, CompactSize(message length), the message.
std::vector<uint8_t> message_buffer(std::span<const uint8_t> message);
// SHA-256 of SHA-256 of message_buffer.
util::Hash256 message_digest(std::span<const uint8_t> message);

struct SignedMessage {
  std::string address;    // the key's P2PKH address on the network
  std::string signature;  // base64 of the 65 bytes, 88 characters
};

// The caller passes a valid secret key (as parse_wif returns it).
SignedMessage sign_message(chainspec::Network net, std::span<const uint8_t> secret,
                           std::span<const uint8_t> message);

}  // namespace transparent
