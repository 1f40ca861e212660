// The seed phrase (a BIP-39 English mnemonic) and the 64-byte seed it gives.
#pragma once

#include <array>
#include <string_view>

#include "util/error.hpp"
#include "util/secret.hpp"

namespace keys {

// The BIP-39 English word list, in list order (embedded at build time).
extern const std::array<std::string_view, 2048> kEnglishWords;

// The 64-byte BIP-39 seed of the wallet's phrase. A secret: wiped on release.
using Seed = util::SecretBytes;
inline constexpr size_t kSeedLength = 64;

// The canonical phrase: words split at Unicode white space, lower-cased with
// the full Unicode mapping, joined by single spaces; it must be 12, 15, 18,
// 21 or 24 words of the English list with a valid checksum. Refusals are
// InvalidSeedPhrase with the reason.
util::Result<util::SecretText> normalize_phrase(std::string_view text);

// The verdict of normalize_phrase alone.
util::Status check_phrase(std::string_view text);

// The seed of a phrase that normalize_phrase accepted (empty BIP-39
// passphrase).
Seed seed_from_phrase(std::string_view phrase);

// PBKDF2-HMAC-SHA512 (2048 rounds) of the NFKD forms of the phrase and of
// "mnemonic" followed by the passphrase; seed_from_phrase with an empty
// passphrase.
Seed bip39_seed(std::string_view phrase, std::string_view passphrase);

}  // namespace keys
