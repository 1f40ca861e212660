// Address texts of every kind and network, and the codecs under them. A text
// that decodes encodes again to a text that decodes to the same receivers;
// the Base58Check and Bech32 codecs give back what they read.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "address/address.hpp"
#include "address/base58.hpp"
#include "address/bech32.hpp"
#include "address/unified.hpp"
#include "fuzz_support.hpp"

using fuzzsupport::require;

namespace {

// Every input text is tried under each network listed here.
constexpr chainspec::Network kNets[] = {chainspec::Network::Testnet, chainspec::Network::Regtest,
                                        chainspec::Network::Mainnet};

// Decodes the text, rebuilds the output script of the address's kind around its hash, and requires
// that the address made from that script decodes to the same value.
void transparent(chainspec::Network net, std::string_view text) {
  auto t = address::decode_transparent(net, text);
  if (!t) return;
  std::vector<uint8_t> script;
  // The two kinds differ only in the bytes placed before and after the hash.
  if (t->kind == address::TransparentAddr::Kind::P2pkh) script = {0x76, 0xa9, 0x14};
  else script = {0xa9, 0x14};
  script.insert(script.end(), t->hash.begin(), t->hash.end());
  if (t->kind == address::TransparentAddr::Kind::P2pkh) script.insert(script.end(), {0x88, 0xac});
  else script.push_back(0x87);
  auto back = address::transparent_from_script(net, script);
  require(back.has_value(), "a decoded transparent address has no script address");
  auto again = address::decode_transparent(net, *back);
  require(again.has_value() && *again == *t, "a transparent address does not come back");
}

void sapling(chainspec::Network net, std::string_view text) {
  auto s = address::decode_sapling(net, text);
  if (!s) return;
  const std::string enc = address::encode_sapling(net, *s);
  auto again = address::decode_sapling(net, enc);
  require(again.has_value() && *again == *s, "a Sapling address does not come back");
}

void unified(chainspec::Network net, std::string_view text) {
  auto u = address::decode_unified(net, text);
  // Both optional layers must hold a value before the receivers are read.
  if (!u || !*u) return;
  const auto& r = **u;
  require(r.orchard || r.sapling, "a unified address without a shielded receiver");
  // encode_unified takes an Orchard receiver, so the round trip is checked only for texts that
  // have one.
  if (!r.orchard) return;
  auto enc = address::encode_unified(net, *r.orchard, r.sapling);
  require(enc.has_value(), "decoded receivers do not encode");
  auto again = address::decode_unified(net, *enc);
  require(again.has_value() && again->has_value() && **again == r, "a unified address does not come back");
}

void containers(std::string_view text) {
  using address::unified::Kind;
  // The same text is tried as each container kind. Every kind that decodes must pass check_items
  // and must encode back to the same items.
  for (Kind kind : {Kind::Address, Kind::FullViewingKey, Kind::IncomingViewingKey}) {
    auto c = address::unified::decode(text, kind);
    if (!c) continue;
    require(address::unified::check_items(kind, c->items).has_value(), "a decoded container breaks the rules");
    auto enc = address::unified::encode(c->hrp, kind, c->items);
    require(enc.has_value(), "a decoded container does not encode");
    auto again = address::unified::decode(*enc, kind);
    require(again.has_value() && again->items == c->items, "a container does not come back");
  }
}

void codecs(std::string_view text) {
  // Base58Check is tried only on texts of at most 128 characters.
  if (text.size() <= 128) {
    if (auto b = address::base58check_decode(text)) {
      const std::string enc = address::base58check_encode(*b);
      auto again = address::base58check_decode(enc);
      require(again.has_value() && *again == *b, "Base58Check does not come back");
    }
  }
  // The round trip must keep both the data and the variant; the hrp read by the decode is passed
  // back to encode.
  if (auto d = address::bech32::decode(text, 1024)) {
    const std::string enc = address::bech32::encode(d->hrp, d->data, d->variant);
    auto again = address::bech32::decode(enc, 1024);
    require(again.has_value() && again->data == d->data && again->variant == d->variant,
            "Bech32 does not come back");
  }
}

}  // namespace

// Each input is treated as one text and run through every check, and also through
// parse_address_kind, whose result is ignored. The function returns 0 for every input, so findings
// come from require and from crashes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzsupport::text_of(data, size);
  for (auto net : kNets) {
    transparent(net, text);
    sapling(net, text);
    unified(net, text);
  }
  containers(text);
  codecs(text);
  (void)address::parse_address_kind(text);
  return 0;
}
