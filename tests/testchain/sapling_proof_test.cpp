// The regtest chain with the real Sapling parameters: mined Sapling outputs
// carry Groth16 proofs, and sendrawtransaction verifies them.
#include <gtest/gtest.h>
#include <shielded/build.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "rpc/sapling_params.hpp"
#include "support/sapling_params.hpp"
#include "testchain/chain_support.hpp"
#include "testnode/bundle_check.hpp"
#include "testnode/chain.hpp"
#include "util/bridge.hpp"
#include "util/hex.hpp"

namespace {

using namespace chaintest;
namespace fs = std::filesystem;

#define REQUIRE_SAPLING_PARAMS(p)                                                         \
  const ShdSaplingProver* p = testsupport::cached_prover();                              \
  if (!p) GTEST_SKIP() << "Sapling parameters not cached; run scripts/fetch-params.sh"

bool all_zero(const std::array<uint8_t, 192>& proof) {
  return std::all_of(proof.begin(), proof.end(), [](uint8_t b) { return b == 0; });
}

TEST(RegtestChainSaplingProofs, MinedCoinbaseCarriesARealProof) {
  REQUIRE_SAPLING_PARAMS(prover);
  RegtestChain chain({.sapling_params = prover});
  chain.mine(shielded_coinbase(2, 0));
  tx::Transaction cb = chain.block_transactions(1)[0];
  ASSERT_TRUE(cb.sapling);
  ASSERT_EQ(cb.sapling->outputs.size(), 2u);
  for (const auto& o : cb.sapling->outputs) EXPECT_FALSE(all_zero(o.zkproof));

  auto sighash = tx::shielded_sighash(cb, {});
  ASSERT_TRUE(sighash);
  bool checked = false;
  auto verified = testnode::verify_sapling(cb, *sighash, prover, &checked);
  EXPECT_TRUE(verified) << verified.error();
  EXPECT_TRUE(checked);

  // The verifier does look at the proof.
  tx::Transaction bad = cb;
  bad.sapling->outputs[1].zkproof[40] ^= 0x01;
  EXPECT_FALSE(testnode::verify_sapling(bad, *sighash, prover));

  // The coinbase's outputs went into the chain's Sapling tree.
  Json ts = result(chain.call("z_gettreestate", Json::array({"1"})));
  EXPECT_NE(ts["sapling"]["commitments"]["finalState"], "000000");

  // Without the parameters the chain skips the proofs.
  RegtestChain plain;
  plain.mine(shielded_coinbase(1, 0));
  EXPECT_TRUE(all_zero(plain.block_transactions(1)[0].sapling->outputs[0].zkproof));
}

TEST(RegtestChainSaplingProofs, SendRawTransactionVerifiesTheProofs) {
  REQUIRE_SAPLING_PARAMS(prover);
  Funded f({.sapling_params = prover});
  Bytes good = shielded_tx(f, SHD_POOL_SAPLING, prover);
  auto parsed = tx::parse_transaction(good);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->sapling);
  ASSERT_EQ(parsed->sapling->outputs.size(), 2u);  // one padding output
  for (const auto& o : parsed->sapling->outputs) ASSERT_FALSE(all_zero(o.zkproof));

  tx::Transaction flipped = *parsed;
  flipped.sapling->outputs[0].zkproof[100] ^= 0x01;
  Bytes bad = *tx::write_v5(flipped);
  auto r = f.chain.send_raw(util::to_hex(bad));
  EXPECT_EQ(error_text(r).rfind("bad-txns-sapling-verification-failed", 0), 0u) << error_text(r);
  EXPECT_TRUE(f.chain.mempool().empty());

  // A chain without the parameters checks only the signatures, which the
  // flipped byte does not touch: the refusal above is the proof check's.
  Funded plain;
  ASSERT_EQ(plain.coinbase_txid, f.coinbase_txid);
  EXPECT_EQ(error_text(plain.chain.send_raw(util::to_hex(bad))), "accepted");

  auto ok = f.chain.send_raw(util::to_hex(good));
  EXPECT_EQ(result(ok).get<std::string>(), parsed->txid.reversed_hex());
  f.chain.mine();
  ASSERT_EQ(f.chain.block_transactions(f.chain.height()).size(), 2u);
  Json ts = result(f.chain.call("z_gettreestate", Json::array({std::to_string(f.chain.height())})));
  EXPECT_NE(ts["sapling"]["commitments"]["finalState"], "000000");
}

}  // namespace
