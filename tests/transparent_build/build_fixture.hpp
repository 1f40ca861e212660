// Helpers of the transparent builder's tests: keys held the way the wallet
// holds them, plans with the ZIP-317 fee, and the Regtest upgrade heights
// put back after each test.
#pragma once

#include "support/regtest_heights.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "address/address.hpp"
#include "chainspec/network.hpp"
#include "transparent/keys.hpp"
#include "tx/plan.hpp"
#include "tx/transparent_build.hpp"
#include "wallet/input_keys.hpp"

namespace tbuild {

using chainspec::Network;

// A secret key of 32 equal bytes (valid for any byte 1..0xFE).
inline transparent::SecretKey secret_of(uint8_t fill) { return transparent::SecretKey(32, fill); }

inline tx::KeyHash20 key_hash(uint8_t fill) {
  return transparent::hash160_of_pubkey(transparent::public_key_of(secret_of(fill)));
}

// The wallet's key map, with helpers that add keys by their fill byte.
struct Keys {
  wallet::InputKeys::KeyMap map;

  // Registers the key under its own P2PKH address and returns that address.
  std::string add(Network net, uint8_t fill) {
    std::string address = transparent::address_of_secret(net, secret_of(fill));
    map[address] = transparent::TransparentKeyEntry{secret_of(fill), transparent::kExternalChain, fill};
    return address;
  }
  wallet::InputKeys input_keys() const { return wallet::InputKeys(map); }
};

inline address::TransparentAddr p2pkh_to(uint8_t fill) {
  return address::TransparentAddr{address::TransparentAddr::Kind::P2pkh, key_hash(fill)};
}

inline address::TransparentAddr p2sh_to(uint8_t fill) {
  address::TransparentAddr a{address::TransparentAddr::Kind::P2sh, {}};
  a.hash.fill(fill);
  return a;
}

// A txid text whose bytes are all `fill`.
inline std::string txid_text(uint8_t fill) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s.push_back(digits[fill >> 4]);
    s.push_back(digits[fill & 15]);
  }
  return s;
}

inline tx::SpendableUtxo utxo(std::string txid, std::string address, uint64_t value, uint32_t index = 0) {
  return tx::SpendableUtxo{std::move(txid), std::move(address), value, index, 1};
}

inline uint64_t zip317_fee(size_t inputs, bool change) {
  return tx::kMarginalFee * std::max<uint64_t>({tx::kGraceActions, inputs, change ? 2u : 1u});
}

// A plan that spends `inputs`, pays `payment` and keeps the rest after the
// ZIP-317 fee as change.
inline tx::TransparentPlan plan_of(std::vector<tx::SpendableUtxo> inputs, uint64_t payment) {
  tx::TransparentPlan p;
  uint64_t sum = 0;
  for (const auto& u : inputs) sum += u.value;
  p.inputs = std::move(inputs);
  p.payment = payment;
  p.fee = zip317_fee(p.inputs.size(), true);
  p.change = sum - payment - p.fee;
  return p;
}

// A plan that pays everything but the fee, without change.
inline tx::TransparentPlan sweep_of(std::vector<tx::SpendableUtxo> inputs) {
  tx::TransparentPlan p;
  uint64_t sum = 0;
  for (const auto& u : inputs) sum += u.value;
  p.inputs = std::move(inputs);
  p.fee = zip317_fee(p.inputs.size(), false);
  p.payment = sum - p.fee;
  return p;
}

using testsupport::RegtestHeights;

}  // namespace tbuild
