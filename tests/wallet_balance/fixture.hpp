// Wallets built from stored data for the balance, history and spendable
// tables, and small record builders.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chainspec/network.hpp"
#include "records/wallet_data.hpp"
#include "support/wallet_support.hpp"
#include "wallet/wallet.hpp"

namespace baltest {

using chainspec::Network;

using testsupport::RegtestHeights;

// A seeded wallet (one receiving and one change address) whose stored
// transparent height is `transparent_height`; fill data() directly.
inline std::unique_ptr<testsupport::TempWallet> seeded(Network net, uint32_t transparent_height = 0) {
  auto d = testsupport::seeded_data(net);
  d.transparent.height = transparent_height;
  d.next_external = 1;
  d.next_internal = 1;
  return testsupport::open_temp_wallet(std::move(d));
}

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
