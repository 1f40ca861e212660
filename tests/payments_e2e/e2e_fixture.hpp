// Payments through the wallet's whole road (operation, preview,
// confirmation, broadcast) against the regtest chain, which checks every
// proof and signature, and what a second wallet sees of them once mined.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rpc/sapling_params.hpp"
#include "shielded_build/build_fixture.hpp"
#include "support/sapling_params.hpp"
#include "tx/transaction.hpp"
#include "wallet/balance.hpp"

namespace e2e {

using namespace buildtest;

// The phrase of the receiving wallet (entropy of all ones).
inline constexpr std::string_view kReceiverPhrase =
    "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote";

// A received note as a receiver sees it: value and memo text.
struct Received {
  uint64_t value = 0;
  std::optional<std::string> memo;
  bool operator==(const Received&) const = default;
  auto operator<=>(const Received&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Received& r) {
  return os << "{" << r.value << ", " << (r.memo ? "\"" + *r.memo + "\"" : std::string("none")) << "}";
}

// A transaction the wallet confirmed, as the chain mined it.
struct Mined {
  tx::Transaction tx;
  int64_t fee = 0;             // transparent in - out + both value balances
  records::PendingTx pending;  // the wallet's record right after the broadcast
};

class E2ETest : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    if (IsSkipped()) return;
    // The wallet finds the proving parameters in its data folder; linking
    // the cached files there means it never downloads them.
    const fs::path params = dir.path() / "data" / "vozador-ezoraz" / "params";
    fs::create_directories(params);
    bool linked = false;
    for (const auto& d : testsupport::cached_params_dirs()) {
      if (!fs::exists(d / std::string(sapling::kSpendName)) || !fs::exists(d / std::string(sapling::kOutputName)))
        continue;
      fs::create_symlink(d / std::string(sapling::kSpendName), params / std::string(sapling::kSpendName));
      fs::create_symlink(d / std::string(sapling::kOutputName), params / std::string(sapling::kOutputName));
      linked = true;
      break;
    }
    ASSERT_TRUE(linked);
    ASSERT_EQ(setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1), 0);
    ASSERT_TRUE(sapling::find_params_file(sapling::kSpendName, sapling::kSpendDigest));
    ASSERT_TRUE(sapling::find_params_file(sapling::kOutputName, sapling::kOutputDigest));
  }

  void TearDown() override {
    chainspec::store_regtest_nu1(0);
    chainspec::store_regtest_nu2(0);
  }

  // Another wallet on the same node, from `phrase`, in its own file.
  wallet::Wallet other_wallet(std::string_view phrase, const std::string& file) {
    auto d = testsupport::seeded_data(kNet);
    d.seed_phrase = util::secret_text(phrase);
    d.rpc = testsupport::test_node_settings(node.url());
    d.sapling = records::SaplingState{};
    auto wl = testsupport::wallet_from_data(dir.path() / file, std::move(d));
    EXPECT_TRUE(wl) << wl.error().message();
    return std::move(*wl);
  }

  // The receiving wallet, created on first use.
  wallet::Wallet& receiver() {
    if (!receiver_) receiver_.emplace(other_wallet(kReceiverPhrase, "receiver.wallet"));
    return *receiver_;
  }
  std::string receiver_sapling(uint32_t index = 0) {
    return address::encode_sapling(kNet, receiver().keys().sapling_address_at(index)->second);
  }
  // Unified, Orchard and Sapling receivers.
  std::string receiver_unified(uint32_t index = 0) {
    const auto sapling = receiver().keys().sapling_address_at(index);
    return *address::encode_unified(kNet, *receiver().keys().orchard_address_at(sapling->first), sapling->second);
  }
  // Unified, Orchard receiver only.
  std::string receiver_orchard_only(uint32_t index) {
    return *address::encode_unified(kNet, *receiver().keys().orchard_address_at(index), std::nullopt);
  }
  std::string receiver_taddr() { return taddr(*receiver().seed(), 0, 0); }

  // What the receiver holds after a sync: its notes from others, each pool
  // sorted.
  std::pair<std::vector<Received>, std::vector<Received>> received() {
    auto synced = receiver().sync(kLongBudget);
    EXPECT_TRUE(synced) << synced.error().message();
    std::vector<Received> sapling, orchard;
    const auto& tip = receiver().data().sapling->tip;
    if (!tip) return {};
    for (const auto& n : tip->notes)
      if (!n.internal && !n.spent_in) sapling.push_back({n.value, wallet::memo_text(n.memo)});
    for (const auto& n : tip->orchard_notes)
      if (!n.internal && !n.spent_in) orchard.push_back({n.value, wallet::memo_text(n.memo)});
    std::sort(sapling.begin(), sapling.end());
    std::sort(orchard.begin(), orchard.end());
    return {sapling, orchard};
  }

  // Mines `values` as Sapling and Orchard outputs to the wallet's first
  // addresses in one block (no transparent output).
  void mine_notes(const std::vector<uint64_t>& sapling_values, const std::vector<uint64_t>& orchard_values) {
    CoinbaseSpec b{.transparent_address = foreign_taddr};
    for (uint64_t v : sapling_values) b.sapling.push_back(out(sapling_addr, v));
    for (uint64_t v : orchard_values) b.orchard.push_back(out(orchard_addr, v));
    chain->mine(b);
  }

  // The transparent input values of a transaction, read from the chain's
  // unspent outputs (before it is mined).
  std::vector<uint64_t> input_values(const tx::Transaction& t) const {
    std::vector<uint64_t> v;
    for (const auto& in : t.vin) {
      auto u = chain->utxo(in.prevout.hash, in.prevout.n);
      EXPECT_TRUE(u) << "input not on the chain";
      v.push_back(u ? u->value : 0);
    }
    return v;
  }

  // Confirms the preview through the whole road, checks that the node holds
  // it, mines it, and syncs `wallet`.
  Mined confirm_and_mine(wallet::Wallet& wallet, const wallet::Preview& preview) {
    Mined m;
    auto sent = wallet.confirm_preview(preview);
    EXPECT_TRUE(sent) << sent.error().message();
    if (!sent) return m;
    EXPECT_EQ(sent->preview, preview);
    EXPECT_EQ(chain->mempool(), std::vector<std::string>{sent->txid});
    const auto& pending = wallet.data().pending;
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const records::PendingTx& p) { return p.txid == sent->txid; });
    EXPECT_NE(it, pending.end());
    if (it == pending.end()) return m;
    m.pending = *it;
    std::optional<tx::Transaction> parsed;
    if (auto raw = util::from_hex(m.pending.raw_hex))
      if (auto t = tx::parse_transaction(*raw)) parsed = std::move(*t);
    EXPECT_TRUE(parsed);
    const std::vector<uint64_t> inputs = parsed ? input_values(*parsed) : std::vector<uint64_t>{};

    chain->mine(CoinbaseSpec{.transparent_address = foreign_taddr});
    const auto block = chain->block_transactions(chain->height());
    EXPECT_EQ(block.size(), 2u);
    if (block.size() != 2) return m;
    m.tx = block[1];
    EXPECT_EQ(m.tx.txid.reversed_hex(), sent->txid);
    int64_t fee = 0;
    for (uint64_t v : inputs) fee += static_cast<int64_t>(v);
    for (const auto& o : m.tx.vout) fee -= static_cast<int64_t>(o.value);
    if (m.tx.sapling) fee += m.tx.sapling->value_balance;
    if (m.tx.orchard) fee += m.tx.orchard->value_balance;
    m.fee = fee;
    EXPECT_EQ(m.fee, static_cast<int64_t>(preview.fee));

    auto synced = wallet.sync(kLongBudget);
    EXPECT_TRUE(synced) << synced.error().message();
    // Mined, not yet final: the record keeps its inputs until no
    // reorganisation can undo it, and history shows the payment once.
    EXPECT_TRUE(std::any_of(wallet.data().pending.begin(), wallet.data().pending.end(),
                            [&](const records::PendingTx& p) { return p.txid == sent->txid; }));
    const auto rows = wallet.history(1000);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.txid == sent->txid; }), 1);
    return m;
  }

  std::optional<wallet::Wallet> receiver_;
};

// The unspent notes the wallet holds of its own (change and own payments).
template <class Notes>
std::vector<uint64_t> own_unspent(const Notes& notes) {
  std::vector<uint64_t> v;
  for (const auto& n : notes)
    if (n.internal && !n.spent_in) v.push_back(n.value);
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace e2e
