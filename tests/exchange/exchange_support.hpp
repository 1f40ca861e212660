// A seeded Testnet wallet whose scan tip the tests fill with notes, and the
// helpers to make those notes.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "address/address.hpp"
#include "records/shielded.hpp"
#include "support/wallet_support.hpp"
#include "util/hex.hpp"
#include "wallet/wallet.hpp"

namespace extest {

// Every fixture helper that builds a wallet or encodes an address uses the Testnet network named
// here.
constexpr auto kTestnet = chainspec::Network::Testnet;

inline std::string memo_hex(std::initializer_list<uint8_t> head) {
  // The buffer is zero-filled, so bytes after `head` stay zero and the hex is always 1024
  // characters.
  std::array<uint8_t, 512> m{};
  std::copy(head.begin(), head.end(), m.begin());
  return util::to_hex(m);
}
// Its first byte is 0xF6 and the other 511 are zero.
inline std::string empty_memo() { return memo_hex({0xF6}); }
inline std::string text_memo(std::string_view text) {
  std::array<uint8_t, 512> m{};
  std::copy(text.begin(), text.end(), m.begin());
  return util::to_hex(m);
}

// The 64-character id repeats one hex digit picked by b % 16, so 3 and 19 give the same txid.
inline std::string txid_of(uint8_t b) { return std::string(64, "0123456789abcdef"[b % 16]); }

class ExchangeWallet : public ::testing::Test {
 protected:
  void SetUp() override { make(testsupport::seeded_data(kTestnet)); }

  void make(records::WalletData data) {
    data.transparent.height = 1000;
    // This makes sure a Sapling state exists, because state() dereferences it without checking.
    if (!data.sapling) data.sapling = records::SaplingState{};
    tw = testsupport::open_temp_wallet(std::move(data));
  }

  wallet::Wallet& w() { return *tw->w; }
  records::SaplingState& state() { return *tw->data().sapling; }
  records::ScanPoint& tip() {
    // The first call creates a scan point at height 1000 with a hash of 64 'e's. Later calls
    // return that same point, so notes collect on it.
    if (!state().tip) {
      state().tip = records::ScanPoint{};
      state().tip->height = 1000;
      state().tip->block_hash = std::string(64, 'e');
    }
    return *state().tip;
  }

  keys::RawAddress sapling_at(keys::u128 index) { return w().keys().sapling_address_at(index)->second; }
  keys::u128 sapling_index_at(keys::u128 index) { return w().keys().sapling_address_at(index)->first; }
  keys::RawAddress orchard_at(keys::u128 index) { return *w().keys().orchard_address_at(index); }

  records::NoteRec& add_sapling(const keys::RawAddress& to, uint32_t height, uint64_t value, std::string txid,
                                uint32_t index = 0, std::string memo = empty_memo()) {
    records::NoteRec n;
    n.txid = std::move(txid);
    n.output_index = index;
    n.height = height;
    n.value = value;
    n.recipient = util::to_hex(to);
    n.memo = std::move(memo);
    // The returned reference is only good until the next note is pushed onto this vector, since a
    // push may reallocate it.
    tip().notes.push_back(n);
    return tip().notes.back();
  }
  records::OrchardNoteRec& add_orchard(const keys::RawAddress& to, uint32_t height, uint64_t value, std::string txid,
                                       uint32_t index = 0, std::string memo = empty_memo()) {
    records::OrchardNoteRec n;
    n.txid = std::move(txid);
    n.action_index = index;
    n.height = height;
    n.value = value;
    n.recipient = util::to_hex(to);
    n.memo = std::move(memo);
    tip().orchard_notes.push_back(n);
    return tip().orchard_notes.back();
  }

  // w(), state() and tip() dereference this, so they work only after SetUp or make has run.
  std::unique_ptr<testsupport::TempWallet> tw;
};

}  // namespace extest
