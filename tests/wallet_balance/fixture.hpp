// Wallets built from stored data for the balance, history and spendable
// tables, and small record builders.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "chainspec/network.hpp"
#include "records/wallet_data.hpp"
#include "storage/wallet_lock.hpp"
#include "support/vectors.hpp"
#include "wallet/wallet.hpp"

namespace baltest {

using chainspec::Network;

inline constexpr const char* kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";

// A seeded wallet held beside its folder; fill data() directly.
struct Opened {
  testsupport::TempDir dir;
  std::optional<wallet::Wallet> w;
  wallet::Wallet* operator->() { return &*w; }
  records::WalletData& d() { return w->data(); }
};

inline std::unique_ptr<Opened> seeded(Network net, uint32_t transparent_height = 0) {
  auto o = std::make_unique<Opened>();
  records::WalletData d;
  d.seed_phrase = util::secret_text(kPhrase);
  d.network = net;
  d.transparent.height = transparent_height;
  d.next_external = 1;  // one receiving and one change address
  d.next_internal = 1;
  const auto path = o->dir.path() / "w.wallet";
  auto lock = storage::lock_wallet(path);
  EXPECT_TRUE(lock);
  auto w = wallet::Wallet::from_data(path, util::secret_text("pw"), std::move(d), std::move(*lock));
  EXPECT_TRUE(w) << w.error().message();
  o->w.emplace(std::move(*w));
  return o;
}

// Sets the Regtest upgrade heights for one scope.
struct RegtestHeights {
  RegtestHeights(uint32_t nu1, uint32_t nu2) {
    chainspec::store_regtest_nu1(nu1);
    chainspec::store_regtest_nu2(nu2);
  }
  ~RegtestHeights() {
    chainspec::store_regtest_nu1(0);
    chainspec::store_regtest_nu2(0);
  }
};

// A 64-digit txid text: `fill` repeated, the last digit `last`.
inline std::string tid(char fill, char last = '0') {
  std::string s(64, fill);
  s.back() = last;
  return s;
}

inline records::StoredUtxo utxo(std::string txid, uint32_t index, uint64_t value, uint32_t height, bool coinbase,
                                std::string address = "tmOwn") {
  records::StoredUtxo u;
  u.address = std::move(address);
  u.txid = std::move(txid);
  u.outputIndex = index;
  u.satoshis = value;
  u.height = height;
  u.coinbase = coinbase;
  return u;
}

inline records::NoteRec sapling_note(std::string txid, uint64_t value, std::string nullifier, uint32_t height = 10) {
  records::NoteRec n;
  n.txid = std::move(txid);
  n.value = value;
  n.nullifier = std::move(nullifier);
  n.height = height;
  return n;
}

inline records::OrchardNoteRec orchard_note(std::string txid, uint64_t value, std::string nullifier,
                                            uint32_t height = 10) {
  records::OrchardNoteRec n;
  n.txid = std::move(txid);
  n.value = value;
  n.nullifier = std::move(nullifier);
  n.height = height;
  return n;
}

// The scan state with a tip at `height`.
inline records::ScanPoint& scan_tip(records::WalletData& d, uint32_t height) {
  if (!d.sapling) d.sapling = records::SaplingState{};
  d.sapling->tip = records::ScanPoint{};
  d.sapling->tip->height = height;
  return *d.sapling->tip;
}

inline records::PendingTx pending(std::string txid, std::vector<std::string> inputs = {},
                                  std::vector<std::string> nullifiers = {}) {
  records::PendingTx p;
  p.txid = std::move(txid);
  p.inputs = std::move(inputs);
  p.nullifiers = std::move(nullifiers);
  return p;
}

}  // namespace baltest
