// Wallets at chosen heights and the payee texts the recipient tests pay.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "address/address.hpp"
#include "address/unified.hpp"
#include "support/wallet_support.hpp"
#include "transparent/keys.hpp"
#include "wallet/wallet.hpp"

namespace recipient_test {

using chainspec::Network;
using testsupport::RegtestHeights;

// A seeded wallet whose tip is the stored transparent height `tip`.
inline std::unique_ptr<testsupport::TempWallet> seeded(Network net, uint32_t tip) {
  auto d = testsupport::seeded_data(net);
  d.transparent.height = tip;
  return testsupport::open_temp_wallet(std::move(d));
}

// Payee texts of one network, made from the test wallet's keys.
struct Payees {
  std::string sapling;            // Sapling address
  std::string orchard_sapling;    // unified, Orchard and Sapling receivers
  std::string orchard;            // unified, Orchard receiver only
  std::string unified_sapling;    // unified, Sapling receiver only
  std::string unified_p2pkh;      // unified, P2PKH receiver beside an unknown item
  std::string unified_p2sh;       // unified, P2SH receiver beside an unknown item
  std::string unified_unknown;    // unified, an unknown item only
  std::string transparent;        // P2PKH address of the same hash
  std::string p2sh;               // P2SH address of the same hash
  address::SaplingAddress sapling_raw{};
};

inline std::array<uint8_t, 20> test_hash() {
  std::array<uint8_t, 20> h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(0x11 * (i % 15) + 1);
  return h;
}

inline std::string encode_items(Network net, std::vector<address::unified::Item> items) {
  auto text = address::unified::encode(chainspec::params(net).unified_hrp, address::unified::Kind::Address,
                                       std::move(items));
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

inline Payees payees_of(const wallet::Wallet& w) {
  const Network net = w.network();
  Payees p;
  // An Orchard-only network's wallet has no Sapling key; its Sapling payees
  // come from the same seed's Testnet key (the raw address is the same kind).
  std::unique_ptr<testsupport::TempWallet> sapling_source;
  if (!w.keys().has_sapling()) sapling_source = seeded(Network::Testnet, 0);
  const wallet::Wallet& sapling_wallet = sapling_source ? *sapling_source->w : w;
  auto sap = sapling_wallet.keys().sapling_address_at(0);
  EXPECT_TRUE(sap);
  auto orch = w.keys().orchard_address_at(0);
  EXPECT_TRUE(orch);
  p.sapling_raw = sap->second;
  p.sapling = address::encode_sapling(net, sap->second);
  p.orchard_sapling = *address::encode_unified(net, *orch, sap->second);
  p.orchard = *address::encode_unified(net, *orch, std::nullopt);
  const std::vector<uint8_t> sap_bytes(sap->second.begin(), sap->second.end());
  p.unified_sapling = encode_items(net, {{address::unified::kSapling, sap_bytes}});
  const auto hash = test_hash();
  const std::vector<uint8_t> hash_bytes(hash.begin(), hash.end());
  // A unified address needs an item that is not transparent; a receiver of
  // a kind this wallet does not know stands in for it.
  const address::unified::Item unknown{0x04, std::vector<uint8_t>(32, 0x5a)};
  p.unified_p2pkh = encode_items(net, {{address::unified::kP2pkh, hash_bytes}, unknown});
  p.unified_p2sh = encode_items(net, {{address::unified::kP2sh, hash_bytes}, unknown});
  p.unified_unknown = encode_items(net, {unknown});
  p.transparent = transparent::p2pkh_address(net, hash);
  p.p2sh = transparent::p2sh_address(net, hash);
  return p;
}

inline std::string empty_memo_hex() { return "f6" + std::string(1022, '0'); }

}  // namespace recipient_test
