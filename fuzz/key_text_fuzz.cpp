// Key texts a user pastes: WIF keys and viewing keys (unified full and
// incoming viewing keys, Sapling extended full viewing keys). Every text
// gives a key or the reader's error; an accepted key is well formed.
#include <cstdint>
#include <string>

#include "address/base58.hpp"
#include "chainspec/network.hpp"
#include "fuzz_support.hpp"
#include "transparent/keys.hpp"
#include "util/text.hpp"
#include "viewkey/viewkey.hpp"

using fuzzsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzsupport::text_of(data, size);
  for (auto net : {chainspec::Network::Testnet, chainspec::Network::Regtest, chainspec::Network::Mainnet}) {
    if (auto k = transparent::parse_wif(net, text)) {
      require(k->size() == 32 && transparent::valid_secret(*k), "an accepted WIF key is out of range");
      // The reader takes the text without surrounding white space; that
      // text is Base58Check and, encoded again, reads back to the same secret.
      auto payload = address::base58check_decode(util::trim_unicode(text));
      require(payload.has_value(), "an accepted WIF key is not Base58Check");
      auto again = transparent::parse_wif(net, address::base58check_encode(*payload));
      require(again.has_value() && *again == *k, "a WIF key does not come back");
      (void)transparent::address_of_secret(net, *k);
    }
    if (auto v = viewkey::parse_import(net, text)) {
      require(v->encoding == viewkey::kUfvk || v->encoding == viewkey::kUivk ||
                  v->encoding == viewkey::kSaplingExtfvk,
              "an imported key of an unknown encoding");
    }
  }
  return 0;
}
