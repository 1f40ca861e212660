// Helpers of the regtest chain's tests: recipients from the vectors, keys
// and signatures of transparent inputs, a chain with a mature mined output,
// and payments that spend it into a shielded pool.
#pragma once

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <shielded/build.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "support/vectors.hpp"
#include "testnode/chain.hpp"
#include "tx/bundle_builder.hpp"
#include "tx/transaction.hpp"
#include "util/hash.hpp"

namespace chaintest {

using testnode::Bytes;
using testnode::CoinbaseSpec;
using testnode::Json;
using testnode::NodeError;
using testnode::RegtestChain;

// Reads only the first row of the vector file. The default diversifier goes at offset 0 and the
// default pk_d from offset 11, giving the 43-byte raw address that CoinbaseSpec outputs and the
// bundle builder take.
inline std::array<uint8_t, 43> raw_address(const std::string& file) {
  auto rows = testsupport::zcash_rows(file);
  // Columns by name from the header row.
  auto row = rows.at(0);
  std::array<uint8_t, 43> a{};
  auto d = testsupport::unhex(row["default_d"].get<std::string>());
  auto pk = testsupport::unhex(row["default_pk_d"].get<std::string>());
  std::copy(d.begin(), d.end(), a.begin());
  std::copy(pk.begin(), pk.end(), a.begin() + 11);
  return a;
}

// A node error records a non-fatal test failure and yields an empty Json instead of stopping the
// test, so the caller's next check on the value fails on its own.
inline Json result(const testnode::CallResult& r) {
  if (auto* e = std::get_if<NodeError>(&r)) ADD_FAILURE() << "node error " << e->code << ": " << e->message;
  return std::holds_alternative<Json>(r) ? std::get<Json>(r) : Json();
}

// Folds both outcomes of a call into one string, so a test compares acceptance and each rejection
// reason the same way.
inline std::string error_text(const testnode::CallResult& r) {
  auto* e = std::get_if<NodeError>(&r);
  return e ? e->message : std::string("accepted");
}

// Every output goes to the same vector address. Values counting up from 1000 and 2000 keep each
// output distinct, so shielded_coinbase(2, 3) adds five different commitments.
inline CoinbaseSpec shielded_coinbase(size_t sapling, size_t orchard) {
  CoinbaseSpec spec;
  for (size_t i = 0; i < sapling; ++i)
    spec.sapling.push_back({raw_address("sapling_key_components.json"), 1000 + i, {0xF6}});
  for (size_t i = 0; i < orchard; ++i)
    spec.orchard.push_back({raw_address("orchard_key_components.json"), 2000 + i, {0xF6}});
  return spec;
}

// ---- Spending a mined transparent output ----------------------------------------------

struct Key {
  std::array<uint8_t, 32> secret{};
  Bytes pubkey;
  std::string address;
};

// Creates one context on first use and shares it with every key and signature made here.
inline secp256k1_context* ctx() {
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

// The secret is 32 copies of seed, so each seed gives one fixed key, and a seed whose repeated
// bytes are no valid secret fails the first expectation. The address comes from a 25-byte script
// around the hash160 of the 33-byte compressed key.
inline Key make_key(uint8_t seed) {
  Key k;
  k.secret.fill(seed);
  secp256k1_pubkey pub;
  EXPECT_TRUE(secp256k1_ec_pubkey_create(ctx(), &pub, k.secret.data()));
  k.pubkey.resize(33);
  size_t len = 33;
  secp256k1_ec_pubkey_serialize(ctx(), k.pubkey.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
  auto h = util::hash160(k.pubkey);
  Bytes script(25);
  script[0] = 0x76;
  script[1] = 0xA9;
  script[2] = 0x14;
  std::copy(h.begin(), h.end(), script.begin() + 3);
  script[23] = 0x88;
  script[24] = 0xAC;
  k.address = *RegtestChain::address_for_script(script);
  return k;
}

// The input script is a one-byte length, the DER signature with the sighash-type byte appended,
// then a one-byte length and the public key. A 71-byte DER signature gives 1 + 72 + 1 + 33 = 107
// bytes.
inline Bytes sign_input(const Key& k, const util::Hash256& sighash) {
  secp256k1_ecdsa_signature sig;
  EXPECT_TRUE(secp256k1_ecdsa_sign(ctx(), &sig, sighash.data(), k.secret.data(), nullptr, nullptr));
  Bytes der(72);
  size_t len = der.size();
  secp256k1_ecdsa_signature_serialize_der(ctx(), der.data(), &len, &sig);
  der.resize(len);
  der.push_back(tx::kSighashAll);
  Bytes script;
  script.reserve(2 + der.size() + k.pubkey.size());
  script.push_back(static_cast<uint8_t>(der.size()));
  script.insert(script.end(), der.begin(), der.end());
  script.push_back(static_cast<uint8_t>(k.pubkey.size()));
  script.insert(script.end(), k.pubkey.begin(), k.pubkey.end());
  return script;
}

// Mines block 1 paying the key, then 100 more, so the chain stands at height 101 and the coinbase
// can be spent in the next block. coinbase_txid and value name that output for base, spent and
// transparent_tx.
struct Funded {
  RegtestChain chain;
  Key key = make_key(7);
  std::array<uint8_t, 32> coinbase_txid{};
  uint64_t value = 625000000;
  explicit Funded(testnode::ChainConfig config = {}) : chain(config) {
    CoinbaseSpec spec;
    spec.transparent_address = key.address;
    chain.mine(spec);
    coinbase_txid = chain.block_transactions(1)[0].txid.bytes;
    chain.mine_n(100);
  }
  // Takes the next block's branch id and expires 20 blocks ahead. vout and script_sig stay empty
  // for the caller to fill before signing.
  tx::Transaction base() const {
    tx::Transaction t;
    t.consensus_branch_id = chain.branch_id(chain.height() + 1);
    t.expiry_height = chain.height() + 20;
    tx::TxIn in;
    in.prevout.hash = coinbase_txid;
    in.prevout.n = 0;
    t.vin.push_back(in);
    return t;
  }
  // Looks the coin up on the chain each call. Its amount and script are what both sighashes commit
  // to for input 0.
  std::vector<tx::SpentOutput> spent() const {
    auto u = chain.utxo(coinbase_txid, 0);
    return {tx::SpentOutput{u->value, u->script}};
  }
  // A transparent-only payment back to the same key.
  Bytes transparent_tx(uint64_t fee) const {
    tx::Transaction t = base();
    t.vout.push_back({value - fee, chain.utxo(coinbase_txid, 0)->script});
    auto sighash = tx::transparent_sighash_all(t, spent(), 0);
    t.vin[0].script_sig = sign_input(key, *sighash);
    return *tx::write_v5(t);
  }
};

// Spends the mined output into one shielded output of `pool` (padded by the
// builder to two Sapling outputs or two Orchard actions), with a real Orchard
// proof, and Sapling proofs made with `sapling_prover` (zero without it).
inline Bytes shielded_tx(const Funded& f, uint32_t pool, const ShdSaplingProver* sapling_prover = nullptr) {
  // The order matters. build makes the proofs, the first fill puts the unsigned bundle into the
  // transaction, and the shielded sighash covers it. sign then adds the signatures, the second
  // fill writes them in, and the transparent input is signed last, over the finished transaction.
  // With value 625000000 the output carries 624985000.
  auto b = tx::BundleBuilder::make(false, nullptr, nullptr);
  EXPECT_TRUE(b);
  std::array<uint8_t, 512> memo{0xF6};
  const uint64_t fee = 15000;  // one transparent input, two shielded outputs
  if (pool == SHD_POOL_ORCHARD) {
    auto addr = raw_address("orchard_key_components.json");
    EXPECT_TRUE(b->add_orchard_output(addr, f.value - fee, memo, nullptr));
  } else {
    auto addr = raw_address("sapling_key_components.json");
    EXPECT_TRUE(b->add_sapling_output(addr, f.value - fee, memo, nullptr));
  }
  EXPECT_TRUE(b->build(sapling_prover, pool == SHD_POOL_ORCHARD, {}));
  tx::Transaction t = f.base();
  EXPECT_TRUE(b->fill(t));
  auto sighash = tx::shielded_sighash(t, f.spent());
  EXPECT_TRUE(b->sign(*sighash, {}, {}));
  EXPECT_TRUE(b->fill(t));
  auto tsig = tx::transparent_sighash_all(t, f.spent(), 0);
  t.vin[0].script_sig = sign_input(f.key, *tsig);
  return *tx::write_v5(t);
}

// The full road of a shielding payment into Orchard.
inline Bytes orchard_tx(const Funded& f) { return shielded_tx(f, SHD_POOL_ORCHARD); }

}  // namespace chaintest
