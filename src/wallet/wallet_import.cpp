// Importing a transparent private key given as WIF text.
#include <string>
#include <utility>

#include "transparent/keys.hpp"
#include "util/secret.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

namespace {

// Lowercase hex of a secret, built in a wiping buffer.
util::SecretText secret_hex(std::span<const uint8_t> secret) {
  static constexpr char kHex[] = "0123456789abcdef";
  util::SecretText out;
  out.reserve(secret.size() * 2);
  for (uint8_t b : secret) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace

util::Result<address::AddressRow> Wallet::import_key(std::string_view wif, std::optional<std::string_view> label) {
  if (watch_only()) return util::fail(watch_only_refusal("importing a private key"));
  transparent::SecretKey secret = VE_TRYV(transparent::parse_wif(data_.network, wif));
  // The wallet file's reader refuses text that is not UTF-8; such a label
  // would make the file unreadable after the next save.
  if (label && util::utf8_valid_prefix(*label) != label->size())
    return util::fail(util::WalletError::invalid_amount("label is not valid UTF-8"));

  const std::string addr = transparent::address_of_secret(data_.network, secret);
  if (transparent_keys_.contains(addr)) return transparent_address_info(addr);

  records::ImportedKey imported;
  imported.secret_hex = secret_hex(secret);
  imported.address = addr;
  if (label) imported.label = std::string(*label);
  data_.imported.push_back(std::move(imported));
  add_transparent_key(secret, transparent::kImportedChain, std::nullopt);
  VE_TRY(save());
  return transparent_address_info(addr);
}

}  // namespace wallet
