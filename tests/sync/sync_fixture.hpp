// The wallet and loopback regtest node that the sync tests share, with their
// helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/wallet_data.hpp"
#include "support/node_tip.hpp"
#include "support/wallet_support.hpp"
#include "sync/round.hpp"
#include "testnode/chain.hpp"
#include "testnode/test_node.hpp"
#include "transparent/keys.hpp"
#include "util/hex.hpp"
#include "wallet/wallet.hpp"

namespace synctest {

using chainsync::RoundOptions;
using chainsync::SyncOutcome;
using testnode::CoinbaseSpec;
using testnode::Json;
using testnode::RegtestChain;
using testnode::ShieldedOut;
namespace fs = std::filesystem;

constexpr auto kNet = chainspec::Network::Regtest;
constexpr std::chrono::milliseconds kLongBudget{60'000};

inline std::string taddr(const keys::Seed& seed, uint8_t chain, uint32_t index) {
  auto secret = transparent::derive_secret(kNet, seed, chain, index);
  EXPECT_TRUE(secret);
  return transparent::address_of_secret(kNet, *secret);
}

inline ShieldedOut out(const keys::RawAddress& a, uint64_t value) {
  ShieldedOut o;
  o.address = a;
  o.value = value;
  return o;
}

inline uint64_t transparent_balance(const wallet::Wallet& w) {
  uint64_t s = 0;
  for (const auto& u : w.data().transparent.utxos) s += u.satoshis;
  return s;
}

template <class Notes>
inline std::pair<size_t, uint64_t> unspent(const Notes& notes) {
  size_t n = 0;
  uint64_t v = 0;
  for (const auto& r : notes)
    if (!r.spent_in) ++n, v += r.value;
  return {n, v};
}

// The stored state the wallet file holds (an empty record, with the test
// failed, when it cannot be read).
inline records::WalletData read_file(const fs::path& path) {
  auto d = testsupport::read_wallet_data(path);
  return d ? std::move(*d) : records::WalletData{};
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chain = std::make_shared<RegtestChain>();
    node.set_backend(chain);
    node.start();
    path = dir.path() / "regtest.wallet";
    w.emplace(make_wallet());
    seed = *w->seed();
    sapling_addr = w->keys().sapling_address_at(0)->second;
    orchard_addr = *w->keys().orchard_address_at(0);
    auto other = keys::WalletKeys::from_seed(std::vector<uint8_t>(64, 7), kNet);
    ASSERT_TRUE(other);
    foreign_sapling = other->keys.sapling_address_at(0)->second;
    foreign_orchard = *other->keys.orchard_address_at(0);
    foreign_taddr = taddr(keys::Seed(64, 9), 0, 0);
  }

  wallet::Wallet make_wallet() {
    auto d = testsupport::seeded_data(kNet);
    d.rpc = testsupport::test_node_settings(node.url());
    d.sapling = records::SaplingState{};
    auto wl = testsupport::wallet_from_data(path, std::move(d));
    EXPECT_TRUE(wl) << wl.error().message();
    EXPECT_TRUE(wl->save());
    return std::move(*wl);
  }

  // The wallet saved, closed and opened again from its file, as a new
  // process would open it.
  void save_and_reopen() {
    ASSERT_TRUE(w->save());
    testsupport::reopen_wallet(w, path);
  }

  // A block paying another wallet's transparent address.
  CoinbaseSpec plain() const { return CoinbaseSpec{.transparent_address = foreign_taddr}; }

  // The chain up to `tip`, block `deposit` paying the wallet a Sapling note
  // of 50,000 and an Orchard note of 20,000, every other block plain.
  void mine_deposit_chain(uint32_t deposit, uint32_t tip) {
    chain->mine_n(deposit - 1 - chain->height(), plain());
    CoinbaseSpec paying = plain();
    paying.sapling = {out(sapling_addr, 50'000)};
    paying.orchard = {out(orchard_addr, 20'000)};
    chain->mine(paying);
    chain->mine_n(tip - deposit, plain());
  }

  // The node's chain grown to `height`, or made shorter.
  void node_at(uint32_t height) {
    testsupport::move_tip(*chain, height, plain());
    ASSERT_EQ(chain->height(), height);
  }

  SyncOutcome sync_ok(std::chrono::milliseconds budget = kLongBudget) {
    auto r = w->sync(budget);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : SyncOutcome{};
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> m;
    for (const auto& e : node.calls())
      if (e.is_object()) m.push_back(e.value("method", ""));
    return m;
  }

  // The params of every request of `method`, batch items included, in order.
  std::vector<Json> params_of(const std::string& method) const { return node.params_of(method); }

  // The txid text of the coinbase of the block at `height`.
  std::string coinbase_txid(uint32_t height) const { return chain->block_transactions(height)[0].txid.reversed_hex(); }

  // Serves each block from `from` on as the block below it, whose parent is
  // not the block before: the scan meets a break in the chain there and
  // leaves without an error and without progress.
  void break_blocks_from(uint32_t from) {
    node.on("getblock", [c = chain, from](const Json& params) -> testnode::CallResult {
      const uint32_t h = static_cast<uint32_t>(std::stoul(params[0].get<std::string>()));
      if (h < from) return c->call("getblock", params);
      return Json(util::to_hex(c->raw_block(h - 1)));
    });
  }

  testsupport::TempDir dir;
  testnode::TestNode node;
  std::shared_ptr<RegtestChain> chain;
  fs::path path;
  std::optional<wallet::Wallet> w;
  keys::Seed seed;
  keys::RawAddress sapling_addr{}, orchard_addr{}, foreign_sapling{}, foreign_orchard{};
  std::string foreign_taddr;
};

}  // namespace synctest
