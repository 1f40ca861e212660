// Wallets whose view of the chain is fresh at a chosen tip, the candidates
// and recipients the payment tests plan with, and payee texts of the test
// wallet's network.
#pragma once

#include "support/regtest_heights.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "address/address.hpp"
#include "chainspec/network.hpp"
#include "records/wallet_data.hpp"
#include "rpc/client.hpp"
#include "storage/wallet_lock.hpp"
#include "support/vectors.hpp"
#include "transparent/keys.hpp"
#include "tx/inputs.hpp"
#include "wallet/wallet.hpp"

namespace paytest {

using chainspec::Network;
using wallet::Recipient;
using wallet::RecipientKind;

inline constexpr const char* kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";

struct Opened {
  testsupport::TempDir dir;
  std::optional<wallet::Wallet> w;
  wallet::Wallet* operator->() { return &*w; }
  wallet::Wallet& operator*() { return *w; }
  records::WalletData& d() { return w->data(); }
};

// Makes the wallet's view fresh at `tip`: stored transparent height, scan
// tip and a node answer from now with one peer.
inline void make_fresh(wallet::Wallet& w, uint32_t tip) {
  auto& d = w.data();
  d.transparent.height = tip;
  if (!d.sapling) d.sapling = records::SaplingState{};
  if (!d.sapling->tip) d.sapling->tip = records::ScanPoint{};
  d.sapling->tip->height = tip;
  rpc::ChainInfo info;
  info.blocks = tip;
  info.peers = 1;
  info.time = util::unix_now();
  w.set_chain_info(info);
}

// A seeded wallet, fresh at `tip`, auto-sync off.
inline std::unique_ptr<Opened> fresh(Network net, uint32_t tip, uint32_t next_internal = 0) {
  auto o = std::make_unique<Opened>();
  records::WalletData d;
  d.seed_phrase = util::secret_text(kPhrase);
  d.network = net;
  d.next_external = 1;
  d.next_internal = next_internal;
  const auto path = o->dir.path() / "w.wallet";
  auto lock = storage::lock_wallet(path);
  EXPECT_TRUE(lock);
  auto w = wallet::Wallet::from_data(path, util::secret_text("pw"), std::move(d), std::move(*lock));
  EXPECT_TRUE(w) << w.error().message();
  o->w.emplace(std::move(*w));
  (*o)->set_auto_sync(false);
  make_fresh(**o, tip);
  return o;
}

using testsupport::RegtestHeights;

// A 64-digit txid text: `fill` repeated, the last digit `last`.
inline std::string tid(char fill, char last = '0') {
  std::string s(64, fill);
  s.back() = last;
  return s;
}
// A distinct txid text for each number.
inline std::string tid_n(uint32_t n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), 'a') + s;
}

inline tx::SpendableUtxo candidate(std::string txid, uint32_t index, uint64_t value, std::string address = "") {
  return tx::SpendableUtxo{.txid = std::move(txid), .address = std::move(address), .value = value,
                           .output_index = index, .height = 1};
}
// `n` candidates of `value` in distinct transactions.
inline std::vector<tx::SpendableUtxo> candidates(size_t n, uint64_t value) {
  std::vector<tx::SpendableUtxo> out;
  for (size_t i = 0; i < n; ++i) out.push_back(candidate(tid_n(static_cast<uint32_t>(i)), 0, value));
  return out;
}

inline records::StoredUtxo stored(std::string txid, uint32_t index, uint64_t value, std::string address,
                                  uint32_t height = 1, bool coinbase = false) {
  records::StoredUtxo u;
  u.address = std::move(address);
  u.txid = std::move(txid);
  u.outputIndex = index;
  u.satoshis = value;
  u.height = height;
  u.coinbase = coinbase;
  return u;
}

inline records::NoteRec sapling_note(uint64_t value, std::string nullifier, uint32_t height = 1) {
  records::NoteRec n;
  n.txid = tid('5');
  n.value = value;
  n.nullifier = std::move(nullifier);
  n.height = height;
  return n;
}
inline records::OrchardNoteRec orchard_note(uint64_t value, std::string nullifier, uint32_t height = 1) {
  records::OrchardNoteRec n;
  n.txid = tid('6');
  n.value = value;
  n.nullifier = std::move(nullifier);
  n.height = height;
  return n;
}
inline std::vector<records::NoteRec> sapling_notes(size_t n, uint64_t value) {
  std::vector<records::NoteRec> out;
  for (size_t i = 0; i < n; ++i) out.push_back(sapling_note(value, "5" + tid_n(static_cast<uint32_t>(i))));
  return out;
}

inline std::string empty_memo_hex() { return "f6" + std::string(1022, '0'); }

// Payee texts made from the wallet's own keys and a fixed hash.
struct Payees {
  std::string sapling;          // Sapling address
  std::string orchard;          // unified, Orchard receiver only
  std::string orchard_sapling;  // unified, Orchard and Sapling receivers
  std::string transparent;      // a P2PKH address outside the wallet
};

inline std::array<uint8_t, 20> hash_of(uint8_t seed) {
  std::array<uint8_t, 20> h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed + 7 * i);
  return h;
}

inline Payees payees_of(const wallet::Wallet& w) {
  const Network net = w.network();
  Payees p;
  auto orch = w.keys().orchard_address_at(0);
  EXPECT_TRUE(orch);
  p.orchard = *address::encode_unified(net, *orch, std::nullopt);
  if (w.keys().has_sapling()) {
    auto sap = w.keys().sapling_address_at(0);
    EXPECT_TRUE(sap);
    p.sapling = address::encode_sapling(net, sap->second);
    p.orchard_sapling = *address::encode_unified(net, *orch, sap->second);
  }
  p.transparent = transparent::p2pkh_address(net, hash_of(1));
  return p;
}

// A recipient as the recipient check makes it.
inline Recipient to(RecipientKind kind, std::string address, uint64_t amount) {
  Recipient r;
  r.kind = kind;
  r.address = std::move(address);
  if (kind != RecipientKind::Transparent) r.memo = empty_memo_hex();
  r.amount = amount;
  return r;
}

// "Name: message" of a failure, "ok" for success.
template <class T>
std::string outcome(const util::Result<T>& r) {
  if (r) return "ok";
  return std::string(r.error().name()) + ": " + r.error().message();
}

}  // namespace paytest
