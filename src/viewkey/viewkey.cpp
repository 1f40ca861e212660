/*
 * Turns a pasted viewing-key text into wallet keys, and produces a wallet's viewing-key texts.
 * parse_import trims the text, refuses spending keys and Zcash prefixes using a lower-case copy,
 * then tries a unified full viewing key, a unified incoming viewing key and a Sapling extended
 * full viewing key in that order; each accepted key passes through finish_import. export_keys
 * checks the passphrase first, then fills ViewingKeyExport from the key set and, off Orchard-only
 * networks, from the Sapling spending key or the stored watch-only text.
 */
#include "viewkey/viewkey.hpp"

#include <shielded/keys.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "address/bech32.hpp"
#include "address/unified.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"

namespace viewkey {

namespace {

using chainspec::Network;
using util::WalletError;

constexpr std::array<Network, 3> kNetworks = {Network::Mainnet, Network::Testnet, Network::Regtest};

// The network whose prefix (picked by `field`) equals `hrp` exactly.
template <class Field>
std::optional<Network> network_of_prefix(std::string_view hrp, Field field) {
  for (Network n : kNetworks) {
    // The pointer-to-member selects which prefix is compared, so one helper serves unified full,
    // unified incoming and Sapling extended prefixes; the first match in kNetworks wins.
    if (chainspec::params(n).*field == hrp) return n;
  }
  return std::nullopt;
}

// Steps 4 and 5: a unified viewing key container of one kind. None when the
// text is not such a container (the caller goes on), else the outcome.
std::optional<util::Result<Imported>> try_unified(Network net, std::string_view text,
                                                  address::unified::Kind kind) {
  const bool full = kind == address::unified::Kind::FullViewingKey;
  auto container = address::unified::decode(text, kind);
  // A text not of this kind, or whose prefix belongs to no network, gives none so the caller tries
  // the next form; a prefix of another network is an error instead.
  if (!container) return std::nullopt;
  auto key_net = full ? network_of_prefix(container->hrp, &chainspec::NetworkParams::ufvk_hrp)
                      : network_of_prefix(container->hrp, &chainspec::NetworkParams::uivk_hrp);
  if (!key_net) return std::nullopt;
  if (*key_net != net) {
    return util::Result<Imported>(
        util::fail(WalletError::wrong_network(std::string(chainspec::network_name(*key_net)), net)));
  }
  keys::SaplingPart sapling;
  keys::OrchardPart orchard;
  // Other typecodes are skipped, and a later Sapling or Orchard item replaces an earlier one.
  // Lengths must be exact: Sapling 128 bytes full or 64 incoming, Orchard 96 full or 64 incoming.
  for (const auto& item : container->items) {
    if (item.typecode == address::unified::kSapling) {
      if (full) {
        if (item.value.size() != 128) return util::Result<Imported>(util::fail(invalid_sapling_item()));
        keys::SaplingFull f{};
        std::copy(item.value.begin(), item.value.end(), f.dfvk.begin());
        sapling = f;
      } else {
        if (item.value.size() != 64) return util::Result<Imported>(util::fail(invalid_sapling_item()));
        keys::SaplingIncoming i{};
        std::copy(item.value.begin(), item.value.end(), i.ivk.begin());
        sapling = i;
      }
    } else if (item.typecode == address::unified::kOrchard) {
      if (full) {
        if (item.value.size() != 96) return util::Result<Imported>(util::fail(invalid_orchard_item()));
        keys::OrchardFull f{};
        std::copy(item.value.begin(), item.value.end(), f.fvk.begin());
        orchard = f;
      } else {
        if (item.value.size() != 64) return util::Result<Imported>(util::fail(invalid_orchard_item()));
        keys::OrchardIncoming i{};
        std::copy(item.value.begin(), item.value.end(), i.ivk.begin());
        orchard = i;
      }
    }
  }
  // Checks Sapling before Orchard, as the items stand.
  auto keys = keys::WalletKeys::make(std::move(sapling), std::move(orchard));
  if (!keys) return util::Result<Imported>(util::fail(keys.error()));
  // The encoding is "ufvk" or "uivk" by kind, even when finish_import drops the Sapling part.
  return finish_import(net, std::move(*keys), std::string(full ? kUfvk : kUivk));
}

// Exact prefixes of bare Sapling incoming and full viewing keys on the three networks; those
// starting "qivk" are incoming.
constexpr std::array<std::string_view, 6> kBareSaplingPrefixes = {
    "qivks", "qviews", "qivktestsapling", "qviewtestsapling", "qivkregtestsapling", "qviewregtestsapling"};

}  // namespace

WalletError invalid_orchard_item() { return WalletError::invalid_key("invalid Orchard item"); }
WalletError invalid_sapling_item() { return WalletError::invalid_key("invalid Sapling item"); }
WalletError invalid_sapling_extfvk() {
  return WalletError::invalid_key("invalid Sapling extended full viewing key");
}

util::Result<Imported> finish_import(Network net, keys::WalletKeys k, std::string encoding) {
  // On an Orchard-only network a key without Orchard is refused and one with both parts is rebuilt
  // from Orchard alone; elsewhere a key with at least one shielded part passes unchanged.
  if (keys::orchard_only_network(net)) {
    if (!k.has_orchard()) {
      const std::string name(chainspec::network_name(net));
      return util::fail(WalletError::invalid_key(
          "Tovalin " + name + " is Orchard only and this key has no Orchard item; import the unified viewing key "
          "(`viewing-key`) of a " + name + " wallet"));
    }
    if (k.has_sapling()) {
      auto orchard_only = keys::WalletKeys::make(std::monostate{}, k.orchard());
      if (!orchard_only) return util::fail(orchard_only.error());
      k = std::move(*orchard_only);
    }
  } else if (!k.has_sapling() && !k.has_orchard()) {
    return util::fail(WalletError::invalid_key(
        "the key has no Sapling or Orchard item; transparent viewing keys are not supported"));
  }
  return Imported{std::move(k), std::move(encoding)};
}

util::Result<Imported> parse_import(Network net, std::string_view input) {
  const std::string_view text = util::trim_unicode(input);
  // Only the prefix checks read this copy; the unified and Bech32 decoders get the trimmed text as
  // typed.
  std::string lower = util::ascii_lower(text);
  // The text may be a pasted spending key: the copy does not outlive the call.
  const util::WipeOnExit<std::string> wipe_lower{lower};

  // A pasted spending key names itself in its prefix. Only the prefix is
  // looked at (before the separator, the last '1'): the data characters of
  // a genuine viewing key can spell "secret" too.
  const size_t separator = lower.rfind('1');
  // Example: "qsecret1abc" gives prefix "qsecret" and is refused; with no '1' the whole text
  // counts as prefix.
  const std::string_view prefix =
      separator == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(0, separator);
  if (prefix.find("secret") != std::string_view::npos) {
    return util::fail(WalletError::invalid_key(
        "this is a spending key, not a viewing key; a watch-only wallet never holds a spending key"));
  }
  std::string_view zcash_kind;
  // Tovalin prefixes begin with 'q', so "quview…" does not match "uview" here.
  if (lower.starts_with("uview")) {
    zcash_kind = "unified full viewing key";
  } else if (lower.starts_with("uivk")) {
    zcash_kind = "unified incoming viewing key";
  } else if (lower.starts_with("zxview")) {
    zcash_kind = "Sapling viewing key";
  }
  if (!zcash_kind.empty()) {
    return util::fail(WalletError::invalid_key(
        "this is a Zcash " + std::string(zcash_kind) +
        "; Tovalin viewing keys start with quview, quivk or qxview (see `viewing-key`)"));
  }

  // Only the first form that recognises the text decides the outcome.
  if (auto r = try_unified(net, text, address::unified::Kind::FullViewingKey)) return std::move(*r);
  if (auto r = try_unified(net, text, address::unified::Kind::IncomingViewingKey)) return std::move(*r);

  // Texts decoded as another variant fall through to the final error.
  if (auto b = address::bech32::decode(text, address::bech32::kSaplingMaxLength);
      b && b->variant == address::bech32::Variant::Bech32) {
    const std::string_view hrp = b->hrp;
    if (std::find(kBareSaplingPrefixes.begin(), kBareSaplingPrefixes.end(), hrp) != kBareSaplingPrefixes.end()) {
      const bool incoming = hrp.starts_with("qivk");
      return util::fail(WalletError::invalid_key(
          "a bare Sapling " + std::string(incoming ? "incoming viewing" : "full viewing") + " key (" +
          std::string(hrp) +
          "\u2026) has no diversifier key, so a watch-only wallet could neither make deposit addresses nor "
          "attribute deposits to them; import the unified " +
          std::string(incoming ? "incoming" : "full") + " viewing key (`viewing-key" +
          std::string(incoming ? " --incoming" : "") + "` on the wallet that holds the seed) instead"));
    }
    if (auto key_net = network_of_prefix(hrp, &chainspec::NetworkParams::sapling_extfvk_hrp)) {
      if (*key_net != net) {
        return util::fail(WalletError::wrong_network(std::string(chainspec::network_name(*key_net)), net));
      }
      auto bytes = address::bech32::five_bit_to_bytes(b->data);
      if (!bytes) return util::fail(invalid_sapling_extfvk());
      std::array<uint8_t, 169> extfvk{};
      // A failed five-bit conversion and a failed read give the same error.
      if (shd_sapling_extfvk_read(bytes->data(), bytes->size(), extfvk.data()) != SHD_OK) {
        return util::fail(invalid_sapling_extfvk());
      }
      keys::SaplingFull full{};
      // Skips the 41 ZIP-32 bytes of depth, parent tag, child index and chain code; the remaining
      // 128 are the diversifiable full viewing key.
      std::copy_n(extfvk.begin() + 41, 128, full.dfvk.begin());
      auto k = keys::WalletKeys::make(full, std::monostate{});
      if (!k) return util::fail(invalid_sapling_extfvk());
      return finish_import(net, std::move(*k), std::string(kSaplingExtfvk));
    }
  }

  return util::fail(WalletError::invalid_key(
      "not a Tovalin viewing key (expected quview\u2026, quivk\u2026 or qxview\u2026)"));
}

std::string encode_sapling_extfvk(Network net, std::span<const uint8_t, 169> key) {
  // Bech32 rather than Bech32m, the variant parse_import accepts for this key.
  return address::bech32::encode_bytes(chainspec::params(net).sapling_extfvk_hrp, key,
                                       address::bech32::Variant::Bech32);
}

bool passphrase_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // volatile forces a real store per byte, so the loop covers every byte whatever the first
  // difference; only unequal lengths end early.
  volatile uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

util::Result<ViewingKeyExport> export_keys(const ExportSource& src, std::span<const uint8_t> passphrase) {
  // Checked before anything else, so a wrong passphrase fails even with no key set attached.
  if (!passphrase_equal(passphrase, src.kept_passphrase)) return util::fail(WalletError::wrong_passphrase());
  if (src.keys == nullptr) return util::fail(WalletError::internal("no key set"));

  ViewingKeyExport out;
  out.network = src.network;
  // From the seeded wallet's spending key, else from a watch-only wallet's text stored in this
  // encoding; otherwise, and on Orchard-only networks, it stays none.
  if (!keys::orchard_only_network(src.network)) {
    if (src.sapling_extsk != nullptr) {
      auto extfvk = VE_TRYV(keys::sapling_extfvk_of(*src.sapling_extsk));
      out.sapling_extfvk = encode_sapling_extfvk(src.network, extfvk);
    } else if (src.watch_only_key && src.watch_only_encoding && *src.watch_only_encoding == kSaplingExtfvk) {
      out.sapling_extfvk = std::string(*src.watch_only_key);
    }
  }
  out.ufvk = src.keys->encode_ufvk(src.network);
  out.uivk = VE_TRYV(src.keys->encode_uivk(src.network));
  out.sapling_uivk = src.keys->encode_sapling_uivk(src.network);
  out.sapling_ivk = src.keys->encode_sapling_ivk(src.network);
  return out;
}

}  // namespace viewkey
