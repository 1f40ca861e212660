// Which external diversifier index a Sapling address of the wallet was made
// at. The library decrypts the diversifier under the diversifier key dk;
// the address at that index is then derived again and compared, which also
// rejects addresses of other keys.
#include <shielded/common.h>
#include <shielded/keys.h>

#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "exchange/deposits.hpp"

namespace exchange {

namespace {

// The diversifier index the key's dk decrypts from the address's
// diversifier, as its 11 bytes, and the key's dk || ivk.
std::optional<std::pair<std::array<uint8_t, 11>, keys::Key64>> decrypt_index(
    const keys::WalletKeys& keys, const keys::RawAddress& addr) {
  const auto ivk = keys.sapling_external_ivk();  // dk || ivk
  if (!ivk) return std::nullopt;
  std::array<uint8_t, 11> diversifier{};
  std::memcpy(diversifier.data(), addr.data(), 11);
  std::array<uint8_t, 11> index{};
  if (shd_sapling_dk_index_of(ivk->data(), diversifier.data(), index.data()) != SHD_OK) return std::nullopt;
  return std::pair{index, *ivk};
}

}  // namespace

std::optional<keys::u128> sapling_diversifier_index(const keys::WalletKeys& keys, const keys::RawAddress& addr) {
  const auto found = decrypt_index(keys, addr);
  if (!found) return std::nullopt;
  return keys::diversifier_index_value(found->first);
}

std::optional<keys::u128> sapling_external_index(const keys::WalletKeys& keys, const keys::RawAddress& addr) {
  const auto found = decrypt_index(keys, addr);
  if (!found) return std::nullopt;
  const auto& [index, ivk] = *found;
  std::array<uint8_t, 11> used{};
  keys::RawAddress again{};
  if (shd_sapling_ivk_find_address(ivk.data(), index.data(), used.data(), again.data()) != SHD_OK)
    return std::nullopt;
  if (used != index || again != addr) return std::nullopt;
  return keys::diversifier_index_value(index);
}

}  // namespace exchange
