// Restored and watch-only wallets against the regtest chain behind the
// loopback node: what the first sync finds, and what a reopened file holds.
#include <gtest/gtest.h>

#include "sync/sync_fixture.hpp"
#include "wallet_open/open_support.hpp"

namespace {

using synctest::CoinbaseSpec;
using synctest::out;
using synctest::unspent;
namespace fs = std::filesystem;
using opentest::drop;

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chain = std::make_shared<testnode::RegtestChain>();
    node.set_backend(chain);
    node.start();
    rpc.url = node.url();
    rpc.mode = records::NodeMode::OwnNode;

    const keys::Seed s = opentest::seed();
    auto k = keys::WalletKeys::from_seed(s, chainspec::Network::Regtest);
    ASSERT_TRUE(k);
    own_taddr = opentest::address_of(s, chainspec::Network::Regtest, 0, 0);
    sapling_addr = k->keys.sapling_address_at(0)->second;
    orchard_addr = *k->keys.orchard_address_at(0);
    foreign_taddr = opentest::address_of(keys::Seed(64, 9), chainspec::Network::Regtest, 0, 0);

    // 3 mined coins of the wallet's first address, matured by 100 blocks
    // that pay its Sapling and Orchard addresses and a stranger.
    chain->mine_n(3, CoinbaseSpec{.transparent_address = own_taddr});
    CoinbaseSpec shielded{.transparent_address = foreign_taddr};
    shielded.sapling = {out(sapling_addr, 1000)};
    shielded.orchard = {out(orchard_addr, 2000)};
    chain->mine_n(4, shielded);
    chain->mine_n(96, CoinbaseSpec{.transparent_address = foreign_taddr});
  }

  testsupport::TempDir dir;
  testnode::TestNode node;
  std::shared_ptr<testnode::RegtestChain> chain;
  records::RpcConfig rpc;
  std::string own_taddr, foreign_taddr;
  keys::RawAddress sapling_addr{}, orchard_addr{};
};

TEST_F(EndToEndTest, RestoredWalletFindsItsCoinsAndAViewingKeyWalletSeesTheSameNotes) {
  const fs::path path = dir.path() / "regtest.wallet";
  auto w = wallet::Wallet::restore(path, opentest::kPass, opentest::kTestPhrase, chainspec::Network::Regtest, rpc, 1);
  ASSERT_TRUE(w) << w.error().message();

  const auto& d = w->data();
  ASSERT_EQ(d.transparent.utxos.size(), 3u);
  for (const auto& u : d.transparent.utxos) {
    EXPECT_EQ(u.address, own_taddr);
    EXPECT_TRUE(u.coinbase);
    EXPECT_EQ(u.satoshis, 625000000u);
    EXPECT_LE(u.height + 100, chain->height());  // mature
  }
  ASSERT_TRUE(d.sapling && d.sapling->tip);
  EXPECT_EQ(d.sapling->tip->height, chain->height());
  EXPECT_EQ(unspent(d.sapling->tip->notes), (std::pair<size_t, uint64_t>{4, 4000}));
  EXPECT_EQ(unspent(d.sapling->tip->orchard_notes), (std::pair<size_t, uint64_t>{4, 8000}));

  // The sync saved what it found.
  auto ufvk = w->export_viewing_keys(storage::bytes_of(opentest::kPass));
  ASSERT_TRUE(ufvk && ufvk->ufvk);
  const auto found = d;
  drop(w);
  auto reopened = wallet::Wallet::open(path, opentest::kPass);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(reopened->data(), found);
  drop(reopened);

  // A watch-only wallet of the exported key sees the same shielded notes
  // (and no transparent coins: it has no transparent address).
  const fs::path watch_path = dir.path() / "watch.wallet";
  auto watch = wallet::Wallet::create_watch_only(watch_path, opentest::kPass, chainspec::Network::Regtest, rpc,
                                                 *ufvk->ufvk, 1);
  ASSERT_TRUE(watch) << watch.error().message();
  EXPECT_FALSE(watch->data().sapling->tip);  // no sync on creation
  auto synced = watch->sync();
  ASSERT_TRUE(synced) << synced.error().message();
  const auto& ws = *watch->data().sapling;
  ASSERT_TRUE(ws.tip);
  EXPECT_EQ(ws.tip->notes, found.sapling->tip->notes);
  EXPECT_EQ(ws.tip->orchard_notes, found.sapling->tip->orchard_notes);
  EXPECT_TRUE(watch->data().transparent.utxos.empty());
}

}  // namespace
