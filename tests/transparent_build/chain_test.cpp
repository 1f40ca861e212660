// Transactions from the builder go through the checks of a regtest node
// (signatures, fee, maturity, expiry), are mined, and pay what their plan
// says.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "build_fixture.hpp"
#include "testnode/chain.hpp"
#include "util/hex.hpp"

namespace tbuild {
namespace {

using testnode::CoinbaseSpec;
using testnode::RegtestChain;

// The script an output to `to` must carry, written out by hand.
testnode::Bytes script_for(const address::TransparentAddr& to) {
  // P2PKH is OP_DUP OP_HASH160 push-20 <hash> OP_EQUALVERIFY OP_CHECKSIG; P2SH is OP_HASH160
  // push-20 <hash> OP_EQUAL.
  testnode::Bytes s;
  if (to.kind == address::TransparentAddr::Kind::P2pkh) s = {0x76, 0xA9, 0x14};
  else s = {0xA9, 0x14};
  s.insert(s.end(), to.hash.begin(), to.hash.end());
  if (to.kind == address::TransparentAddr::Kind::P2pkh) s.insert(s.end(), {0x88, 0xAC});
  else s.push_back(0x87);
  return s;
}

struct ChainCase {
  const char* name;
  address::TransparentAddr to;
  size_t inputs;  // mined outputs spent, each to its own key
  bool change;
};

TEST(TransparentBuildChainTest, BuiltTransactionsAreAcceptedMinedAndPayThePlan) {
  RegtestHeights unscheduled;
  const std::vector<ChainCase> cases = {
      {"p2pkh payment with change", p2pkh_to(0x51), 1, true},
      {"p2sh payment with change, inputs of two keys", p2sh_to(0x52), 2, true},
      {"p2pkh payment of everything, no change", p2pkh_to(0x53), 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own chain and keys, so mined coins and outputs never carry over.
    RegtestChain chain;
    Keys keys;
    std::vector<tx::SpendableUtxo> inputs;
    for (size_t i = 0; i < c.inputs; ++i) {
      CoinbaseSpec spec;
      // Input i is a coinbase to key 0x21 + i worth 625,000,000 + i zats, so two inputs differ in
      // key and in value.
      spec.transparent_address = keys.add(Network::Regtest, static_cast<uint8_t>(0x21 + i));
      spec.transparent_value = 625'000'000 + i;
      chain.mine(spec);
      const uint32_t h = chain.height();
      const auto id = chain.block_transactions(h)[0].txid;
      // The coinbase is the block's first transaction; its id is stored in display order, with
      // output 0 at height h.
      inputs.push_back(tx::SpendableUtxo{id.reversed_hex(), spec.transparent_address, spec.transparent_value, 0, h});
    }
    // Without these blocks the node would refuse the coinbase spends as immature.
    chain.mine_n(100);  // coinbase maturity

    // With change the plan pays 100,000,000 and keeps the rest less the fee; otherwise it pays
    // everything but the fee.
    const tx::TransparentPlan plan = c.change ? plan_of(inputs, 100'000'000) : sweep_of(inputs);
    const std::optional<tx::KeyHash20> change_hash = key_hash(0x61);
    // The transaction targets the next block and expires 20 blocks after it.
    const uint32_t target = chain.height() + 1;
    auto built = tx::build_transparent(Network::Regtest, target, target + 20, plan, c.to, change_hash,
                                       keys.input_keys());
    ASSERT_TRUE(built) << built.error().message();
    const auto& [txid, bytes] = *built;

    auto answer = chain.send_raw(util::to_hex(bytes));
    ASSERT_TRUE(std::holds_alternative<testnode::Json>(answer)) << std::get<testnode::NodeError>(answer).message;
    // The node answers with the txid, which must equal the builder's own text.
    EXPECT_EQ(std::get<testnode::Json>(answer), txid);
    chain.mine();

    auto id = tx::txid_from_hex(txid);
    ASSERT_TRUE(id);
    // Output 0 is the payment and output 1 the change; a sweep has no output 1.
    auto paid = chain.utxo(id->bytes, 0);
    ASSERT_TRUE(paid);
    EXPECT_EQ(paid->value, plan.payment);
    EXPECT_EQ(paid->script, script_for(c.to));
    EXPECT_EQ(paid->height, target);
    auto change = chain.utxo(id->bytes, 1);
    if (c.change) {
      ASSERT_TRUE(change);
      EXPECT_EQ(change->value, plan.change);
      EXPECT_EQ(change->script, script_for(address::TransparentAddr{address::TransparentAddr::Kind::P2pkh,
                                                                    *change_hash}));
    } else {
      EXPECT_FALSE(change);
    }
    for (const auto& in : inputs) {
      auto prev = tx::txid_from_hex(in.txid);
      // Every input must be spent by the mined block.
      EXPECT_FALSE(chain.utxo(prev->bytes, in.output_index)) << "spent output still unspent";
    }
  }
}

// The expiry the builder writes is the one the node enforces: a transaction
// built to expire at the next block is refused one block later.
TEST(TransparentBuildChainTest, ExpiryHeightIsWrittenAsGiven) {
  RegtestHeights unscheduled;
  RegtestChain chain;
  Keys keys;
  CoinbaseSpec spec;
  spec.transparent_address = keys.add(Network::Regtest, 0x31);
  chain.mine(spec);
  const auto id = chain.block_transactions(1)[0].txid;
  chain.mine_n(100);
  const auto plan = sweep_of({utxo(id.reversed_hex(), spec.transparent_address, spec.transparent_value)});
  const uint32_t target = chain.height() + 1;
  // Target and expiry are both the next block's height.
  auto built = tx::build_transparent(Network::Regtest, target, target, plan, p2pkh_to(0x41), std::nullopt,
                                     keys.input_keys());
  ASSERT_TRUE(built) << built.error().message();
  chain.mine();  // the target block passes without the transaction
  // With the target block already mined, the transaction could only enter a block past its expiry,
  // so the node refuses it.
  auto answer = chain.send_raw(util::to_hex(built->second));
  ASSERT_TRUE(std::holds_alternative<testnode::NodeError>(answer));
  EXPECT_EQ(std::get<testnode::NodeError>(answer).message, "tx-expired");
}

}  // namespace
}  // namespace tbuild
