// A wallet synced against a regtest chain that verifies proofs and
// signatures, with mined coins in every pool, and the road from a
// hand-made plan to a built transaction.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "address/address.hpp"
#include "rpc/sapling_params.hpp"
#include "support/sapling_params.hpp"
#include "sync/sync_fixture.hpp"
#include "tx/shielded_build.hpp"
#include "util/hex.hpp"

namespace buildtest {

using namespace synctest;

// The cached parameters as the build takes them. The handle belongs to the
// test support's own copy, so this wrapper is never destroyed.
inline const sapling::SaplingProver* prover() {
  static const sapling::SaplingProver* p = [] {
    auto* raw = testsupport::cached_prover();
    return raw ? new sapling::SaplingProver(const_cast<ShdSaplingProver*>(raw)) : nullptr;
  }();
  return p;
}

#define REQUIRE_SAPLING_PARAMS()                                                      \
  if (!buildtest::prover()) GTEST_SKIP() << "Sapling parameters not cached; run scripts/fetch-params.sh"

// Coins of the funded wallet.
inline constexpr uint64_t kCoinbase = 625'000'000;
inline constexpr uint64_t kSapling30k = 30'000, kSapling20k = 20'000, kSapling100k = 100'000;
inline constexpr uint64_t kOrchard200k = 200'000;

// What one build reads, ready to be changed by a test.
struct Case {
  chainspec::Network network = kNet;
  uint32_t target = 0;
  uint32_t expiry = 0;
  bool sapling_allowed = true;
  tx::Plan plan;
  std::vector<records::NoteRec> sapling_notes;
  std::vector<records::OrchardNoteRec> orchard_notes;
  tx::Anchor sapling_anchor{};
  tx::Anchor orchard_anchor{};
};

class BuildTest : public SyncTest {
 protected:
  // A chain with the given upgrade heights whose node verifies Sapling
  // proofs with the cached parameters.
  void start(uint32_t nu1, uint32_t nu2) {
    testnode::ChainConfig config;
    config.nu1_height = nu1;
    config.nu2_height = nu2;
    config.sapling_params = testsupport::cached_prover();
    chain = std::make_shared<RegtestChain>(config);
    node.set_backend(chain);
  }

  void SetUp() override {
    SyncTest::SetUp();
    if (!prover()) GTEST_SKIP() << "Sapling parameters not cached; run scripts/fetch-params.sh";
  }

  // Three mature coinbase outputs to the first transparent address, Sapling
  // notes of 30,000, 20,000 and 100,000 zats and, with `orchard`, an Orchard
  // note of 200,000 zats; synced to height 103.
  void fund(bool orchard) {
    CoinbaseSpec b1{.transparent_address = taddr(seed, 0, 0)};
    b1.sapling = {out(sapling_addr, kSapling30k), out(sapling_addr, kSapling20k)};
    chain->mine(b1);
    CoinbaseSpec b2{.transparent_address = taddr(seed, 0, 0)};
    b2.sapling = {out(sapling_addr, kSapling100k)};
    chain->mine(b2);
    CoinbaseSpec b3{.transparent_address = taddr(seed, 0, 0)};
    if (orchard) b3.orchard = {out(orchard_addr, kOrchard200k)};
    chain->mine(b3);
    chain->mine_n(100, CoinbaseSpec{.transparent_address = foreign_taddr});
    sync_ok();
    ASSERT_EQ(w->tip_height(), 103u);
  }

  std::vector<tx::SpendableUtxo> own_utxos() const {
    std::vector<tx::SpendableUtxo> out;
    for (const auto& u : w->data().transparent.utxos) out.push_back(tx::spendable_from_stored(u));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.height < b.height; });
    return out;
  }

  // The planned spend of the unspent note of that value.
  template <class Notes>
  static tx::PlannedSpend spend_of(const Notes& notes, uint64_t value) {
    for (const auto& n : notes)
      if (n.value == value && !n.spent_in) return tx::PlannedSpend{n.nullifier, n.value};
    ADD_FAILURE() << "no unspent note of " << value;
    return {};
  }

  static wallet::Recipient to_sapling(const keys::RawAddress& a, uint64_t amount) {
    return {wallet::RecipientKind::Sapling, address::encode_sapling(kNet, a), std::nullopt, amount};
  }
  static wallet::Recipient to_orchard(const keys::RawAddress& a, uint64_t amount) {
    return {wallet::RecipientKind::Orchard, *address::encode_unified(kNet, a, std::nullopt), std::nullopt, amount};
  }
  static wallet::Recipient to_transparent(const std::string& a, uint64_t amount) {
    return {wallet::RecipientKind::Transparent, a, std::nullopt, amount};
  }

  // A case for the next block with the wallet's spendable notes and anchors.
  Case make_case(tx::Plan plan) const {
    Case c;
    c.target = w->next_height();
    c.expiry = c.target + 20;
    c.plan = std::move(plan);
    c.sapling_notes = w->spendable_sapling_notes();
    c.orchard_notes = w->spendable_orchard_notes();
    c.sapling_anchor = *w->sapling_anchor();
    c.orchard_anchor = *w->orchard_anchor();
    return c;
  }

  util::Result<tx::BuiltTx> build(const Case& c) const {
    const wallet::InputKeys keys = w->input_keys();
    tx::ShieldedBuild in{.network = c.network,
                         .target_height = c.target,
                         .expiry_height = c.expiry,
                         .sapling_allowed = c.sapling_allowed,
                         .plan = &c.plan,
                         .sapling_notes = c.sapling_notes,
                         .sapling_anchor = c.sapling_anchor,
                         .orchard_notes = c.orchard_notes,
                         .orchard_anchor = c.orchard_anchor,
                         .sapling_extsk = w->sapling_extsk(),
                         .orchard_sk = w->orchard_sk(),
                         .transparent_keys = &keys,
                         .prover = prover()};
    return tx::build_shielded(in);
  }

  util::Status verify(const Case& c, const tx::BuiltTx& built) const {
    return tx::verify_built_shielded(c.network, c.target, c.sapling_allowed, built.raw, c.plan, *w->sapling_extsk(),
                                     *w->orchard_sk());
  }

  // Hands the transaction to the node, mines it and syncs the wallet.
  void send_and_mine(const tx::BuiltTx& built) {
    auto r = chain->send_raw(util::to_hex(built.raw));
    ASSERT_TRUE(std::holds_alternative<Json>(r)) << std::get<testnode::NodeError>(r).message;
    EXPECT_EQ(std::get<Json>(r).get<std::string>(), built.txid);
    chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
    ASSERT_EQ(chain->block_transactions(chain->height()).size(), 2u);
    sync_ok();
  }

  // The unspent notes the wallet holds now, as (value, internal) pairs.
  template <class Notes>
  static std::vector<std::pair<uint64_t, bool>> unspent_values(const Notes& notes) {
    std::vector<std::pair<uint64_t, bool>> v;
    for (const auto& n : notes)
      if (!n.spent_in) v.emplace_back(n.value, n.internal);
    std::sort(v.begin(), v.end());
    return v;
  }
};

}  // namespace buildtest
