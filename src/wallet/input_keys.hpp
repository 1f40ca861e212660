// The transaction builders' one road to a transparent signing key: the
// secret key of an input's address, whether derived from the seed or
// imported.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "transparent/keys.hpp"

namespace wallet {

class InputKeys {
 public:
  using KeyMap = std::unordered_map<std::string, transparent::TransparentKeyEntry>;

  // Refers to the wallet's key map: valid while that wallet stays where it is
  // and unchanged in place (the answers point into the map).
  explicit InputKeys(const KeyMap& keys) : keys_(&keys) {}

  // The 32-byte secret key of the address (exact text), or none when the
  // wallet holds no key for it.
  std::optional<std::span<const uint8_t, 32>> secret_key(std::string_view address) const;
  // The same answer as secret_key.
  std::optional<std::span<const uint8_t, 32>> lookup(std::string_view address) const { return secret_key(address); }

 private:
  const KeyMap* keys_;
};

}  // namespace wallet
