// Creating wallet files: from a phrase, a fresh phrase, a restored phrase and
// a viewing key; the refusals, the birthday, and what is left on disk.
#include <gtest/gtest.h>

#include <functional>

#include "testnode/test_node.hpp"
#include "util/text.hpp"
#include "wallet_open/open_support.hpp"

namespace {

using namespace opentest;
using util::ErrorKind;
using util::WalletError;

// Settings of a node that is not there: the own-node mode makes no retries,
// so every call fails at once.
records::RpcConfig unreachable_node() {
  // The node is started only to get a real url; it is destroyed on return, so that url then
  // answers nothing.
  testnode::TestNode n;
  n.start();
  records::RpcConfig rpc;
  rpc.url = n.url();
  rpc.mode = records::NodeMode::OwnNode;
  return rpc;  // the node stops here
}

// The viewing key of the test phrase on Regtest, used when creating watch-only wallets.
std::string ufvk_of_phrase() {
  auto k = keys::WalletKeys::from_seed(seed(), Network::Regtest);
  EXPECT_TRUE(k);
  return *k->keys.encode_ufvk(Network::Regtest);
}

class CreateTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  // The path sits in a folder "sub" that the fixture does not make, so a create that succeeds must
  // have made it.
  fs::path path = dir.path() / "sub" / "regtest.wallet";
};

TEST_F(CreateTest, CreatedSeededWalletIsOnDiskAndOpensToTheSameState) {
  auto w = wallet::Wallet::create(path, kPass, Network::Regtest, unreachable_node(), kTestPhrase, 5000);
  ASSERT_TRUE(w) << w.error().message();
  const auto& d = w->data();
  EXPECT_EQ(util::view(d.seed_phrase), kTestPhrase);
  // Creating derives one receive address and no change address, so next_external is 1 and
  // next_internal is 0.
  EXPECT_EQ(d.next_external, 1u);
  EXPECT_EQ(d.next_internal, 0u);
  EXPECT_FALSE(d.watch_only);
  ASSERT_TRUE(d.sapling);
  EXPECT_EQ(d.sapling->birthday, 5000u);
  EXPECT_EQ(w->transparent_addresses(), std::vector<std::string>{address_of(seed(), Network::Regtest, 0, 0)});

  uint32_t version = 0;
  // read_data also reports the file's format version, which is 2 for a new file.
  auto back = read_data(path, &version);
  ASSERT_TRUE(back);
  EXPECT_EQ(version, 2u);
  EXPECT_EQ(*back, d);
  // Only the owner may read and write the new file.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The new wallet holds the lock until it is dropped.
  EXPECT_EQ(wallet::Wallet::open(path, kPass).error().kind, ErrorKind::WalletInUse);
  drop(w);
  EXPECT_TRUE(wallet::Wallet::open(path, kPass));
}

TEST_F(CreateTest, BirthdayComesFromTheNodeWhenNotGiven) {
  struct Row {
    std::string name;
    std::optional<testnode::Json> answer;  // none: the node is not there
    std::optional<uint32_t> given;
    uint32_t want;
  };
  // The birthday is the node's height plus one, so blocks 1000 gives 1001 and blocks 0 gives 1.
  // With no answer, no blocks field, or the largest height, where adding one would overflow, it is
  // 1. A given 77 is kept, and a given 0 becomes 1.
  const Row rows[] = {
      {"node unreachable", std::nullopt, std::nullopt, 1},
      {"node at 1000", testnode::Json{{"blocks", 1000}, {"chain", "regtest"}}, std::nullopt, 1001},
      {"node at 0", testnode::Json{{"blocks", 0}}, std::nullopt, 1},
      {"node at the largest height", testnode::Json{{"blocks", 4294967295u}}, std::nullopt, 1},
      {"answer without blocks", testnode::Json{{"chain", "regtest"}}, std::nullopt, 1},
      {"given birthday: the node is not asked", testnode::Json{{"blocks", 1000}}, 77, 77},
      {"given 0", testnode::Json{{"blocks", 1000}}, 0, 1},
  };
  int i = 0;
  for (const auto& row : rows) {
    testnode::TestNode node;
    node.start();
    records::RpcConfig rpc;
    rpc.mode = records::NodeMode::OwnNode;
    rpc.url = node.url();
    // With an answer the node serves it; without one the node is stopped before create can ask it.
    if (row.answer)
      node.set_result("getblockchaininfo", *row.answer);
    else
      node.stop();
    // Each row gets its own file, since create refuses any path that is already in use.
    const fs::path p = dir.path() / ("w" + std::to_string(i++));
    auto w = wallet::Wallet::create(p, kPass, Network::Regtest, rpc, kTestPhrase, row.given);
    ASSERT_TRUE(w) << row.name << ": " << w.error().message();
    EXPECT_EQ(w->data().sapling->birthday, row.want) << row.name;
    EXPECT_EQ(read_data(p)->sapling->birthday, row.want) << row.name;
    if (row.given) {
      // When a birthday is given, the node receives no request at all.
      EXPECT_EQ(node.request_count(), 0u) << row.name;
    }
  }
}

// The rows show the order of checks: a remote url in own-node mode is refused before the
// passphrase is checked, an empty passphrase before the phrase, and a bad phrase only once the
// passphrase is set.
TEST_F(CreateTest, RefusalsComeInTheirOrderAndLeaveNoWalletFile) {
  const auto good_rpc = unreachable_node();
  records::RpcConfig remote = good_rpc;
  // A non-loopback address, which own-node mode refuses.
  remote.url = "http://192.0.2.1:18732";
  const std::string bad_phrase = "abandon abandon abandon";
  struct Row {
    std::string name;
    records::RpcConfig rpc;
    std::string pass;
    std::string phrase;
    ErrorKind want;
  };
  const Row rows[] = {
      {"own node not on this computer, empty passphrase", remote, "", std::string(kTestPhrase),
       ErrorKind::NonLoopbackRpc},
      {"empty passphrase, bad phrase", good_rpc, "", bad_phrase, ErrorKind::Internal},
      {"bad phrase", good_rpc, "pw", bad_phrase, ErrorKind::InvalidSeedPhrase},
  };
  for (const auto& row : rows) {
    auto w = wallet::Wallet::create(path, row.pass, Network::Regtest, row.rpc, row.phrase, 1);
    ASSERT_FALSE(w) << row.name;
    EXPECT_EQ(w.error().kind, row.want) << row.name << ": " << w.error().message();
    // symlink_status is used so that even a dangling link left at the path would count.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << row.name;
  }
  // With a good phrase, an empty passphrase gives exactly this error.
  auto empty = wallet::Wallet::create(path, "", Network::Regtest, good_rpc, kTestPhrase, 1);
  EXPECT_EQ(empty.error(), WalletError::internal("passphrase must not be empty"));
}

TEST_F(CreateTest, NothingAlreadyAtThePathIsOverwritten) {
  fs::create_directories(path.parent_path());
  const fs::path target = dir.path() / "target";
  struct Row {
    std::string name;
    std::function<void()> make;
  };
  const Row rows[] = {
      {"a file", [&] { write_text(path, "an existing wallet"); }},
      {"a folder", [&] { fs::create_directories(path / "inner"); }},
      {"a link to a file", [&] { write_text(target, "an existing wallet"); fs::create_symlink(target, path); }},
      {"a dangling link", [&] { fs::create_symlink(dir.path() / "nothing", path); }},
  };
  for (const auto& row : rows) {
    fs::remove_all(path);
    fs::remove_all(target);
    row.make();
    const auto before = names_in(path.parent_path());
    // Both seeded and watch-only creation must refuse with file_exists naming the path.
    auto w = wallet::Wallet::create(path, kPass, Network::Regtest, unreachable_node(), kTestPhrase, 1);
    ASSERT_FALSE(w) << row.name;
    EXPECT_EQ(w.error(), WalletError::file_exists(path.native())) << row.name;
    auto watch = wallet::Wallet::create_watch_only(path, kPass, Network::Regtest, unreachable_node(),
                                                   ufvk_of_phrase(), 1);
    ASSERT_FALSE(watch) << row.name;
    EXPECT_EQ(watch.error(), WalletError::file_exists(path.native())) << row.name;
    // Where the path reads as a file, either directly or through the link, its content must be
    // unchanged.
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(testsupport::read_file(path), "an existing wallet") << row.name;
    }
    auto after = names_in(path.parent_path());
    // The lock file is left out of both lists, so only the other names must stay the same after
    // the refusals.
    std::erase(after, "regtest.wallet.lock");
    std::vector<std::string> want = before;
    std::erase(want, "regtest.wallet.lock");
    EXPECT_EQ(after, want) << row.name;
  }
}

TEST_F(CreateTest, AFailedFirstSaveLeavesNoWalletFile) {
  // A folder at the writer's temporary path makes the save fail; it is no
  // leftover file, so it stays.
  fs::create_directories(storage::temp_path_for(path) / "inner");
  // The first save fails with Io and leaves no file, and no link, at the path.
  auto w = wallet::Wallet::create(path, kPass, Network::Regtest, unreachable_node(), kTestPhrase, 1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::Io);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // The lock was released with the failure.
  EXPECT_TRUE(storage::lock_wallet(path));
}

TEST_F(CreateTest, FreshPhraseIsAValidTwentyFourWordPhraseOfTheWallet) {
  // create_new returns the wallet together with the text of the fresh phrase.
  auto first = wallet::Wallet::create_new(path, kPass, Network::Regtest, unreachable_node());
  ASSERT_TRUE(first) << first.error().message();
  auto& [w, phrase_text] = *first;
  const std::string_view text = util::view(phrase_text);
  EXPECT_EQ(util::split_unicode_space(text).size(), 24u);
  // The word list and the checksum.
  auto canonical = keys::normalize_phrase(text);
  ASSERT_TRUE(canonical) << canonical.error().message();
  // Normalising the fresh phrase gives it back unchanged, so it is already in canonical form.
  EXPECT_EQ(util::view(*canonical), text);
  EXPECT_EQ(util::view(w.data().seed_phrase), text);
  // The wallet's seed is the one derived from that phrase.
  EXPECT_EQ(*w.seed(), keys::seed_from_phrase(text));
  EXPECT_EQ(w.data().sapling->birthday, 1u);  // the node is not there
  EXPECT_TRUE(read_data(path));

  auto second = wallet::Wallet::create_new(dir.path() / "other.wallet", kPass, Network::Regtest, unreachable_node());
  ASSERT_TRUE(second);
  // A second fresh phrase differs from the first.
  EXPECT_NE(util::view(second->second), text);

  // The first wallet already occupies the path, so a third create_new is refused.
  auto again = wallet::Wallet::create_new(path, kPass, Network::Regtest, unreachable_node());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::FileExists);
}

TEST_F(CreateTest, RestoreStoresTheNormalisedPhraseAndSurvivesAFailingFirstSync) {
  const std::string canonical(kTestPhrase);
  // The typed text has two leading spaces, a space and a tab after each word, and a capitalised
  // first word; the wallet must still store exactly kTestPhrase.
  std::string typed = "  ";
  for (auto w : util::split_unicode_space(canonical)) typed += std::string(w) + " \t";
  typed[2] = 'A';  // "Abandon"
  // A birthday of 0 becomes 1 as it does in create, and the unreachable node does not stop the
  // restore.
  auto w = wallet::Wallet::restore(path, kPass, typed, Network::Regtest, unreachable_node(), 0);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(util::view(w->data().seed_phrase), kTestPhrase);
  EXPECT_EQ(w->data().sapling->birthday, 1u);
  auto back = read_data(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(util::view(back->seed_phrase), kTestPhrase);
  EXPECT_EQ(back->sapling->birthday, 1u);

  // A two-word phrase is refused and leaves no file behind.
  auto bad = wallet::Wallet::restore(dir.path() / "bad.wallet", kPass, "abandon abandon", Network::Regtest,
                                     unreachable_node(), 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidSeedPhrase);
  EXPECT_FALSE(fs::exists(dir.path() / "bad.wallet"));
}

TEST_F(CreateTest, WatchOnlyWalletStoresTheTrimmedKeyAndHoldsNoSpendingKey) {
  const std::string key = ufvk_of_phrase();
  const uint64_t before = util::unix_now();
  // The key is wrapped in an ideographic space, a space, a newline and a tab, and is stored
  // without them.
  auto w = wallet::Wallet::create_watch_only(path, kPass, Network::Regtest, unreachable_node(),
                                             "\u3000 \n" + key + "\t ", 0);
  ASSERT_TRUE(w) << w.error().message();
  const auto& d = w->data();
  ASSERT_TRUE(d.watch_only);
  EXPECT_EQ(util::view(d.watch_only->viewing_key), key);
  EXPECT_EQ(d.watch_only->encoding, "ufvk");
  // The import time is taken during the call, so it lies between the two clock readings.
  EXPECT_GE(d.watch_only->imported, before);
  EXPECT_LE(d.watch_only->imported, util::unix_now());
  EXPECT_TRUE(d.seed_phrase.empty());
  EXPECT_EQ(d.next_external, 0u);
  EXPECT_EQ(d.sapling->birthday, 1u);
  EXPECT_TRUE(w->transparent_keys().empty());
  EXPECT_EQ(w->sapling_extsk(), nullptr);
  EXPECT_EQ(w->orchard_sk(), nullptr);
  auto back = read_data(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
}

TEST_F(CreateTest, WatchOnlyRefusalsComeInTheirOrder) {
  const auto rpc = unreachable_node();
  records::RpcConfig remote = rpc;
  remote.url = "http://192.0.2.1:18732";
  const std::string key = ufvk_of_phrase();
  struct Row {
    std::string name;
    records::RpcConfig rpc;
    std::string pass;
    std::string key;
    ErrorKind want;
  };
  // The remote url is again checked first, then the key, both ahead of the passphrase; a key of
  // another network gives WrongNetwork, and only a good key with an empty passphrase reaches the
  // Internal refusal.
  const Row rows[] = {
      {"remote own node, bad key", remote, "pw", "nonsense", ErrorKind::NonLoopbackRpc},
      {"bad key, empty passphrase", rpc, "", "nonsense", ErrorKind::InvalidKey},
      {"key of another network", rpc, "pw", *keys::WalletKeys::from_seed(seed(), Network::Testnet)->keys.encode_ufvk(
                                                 Network::Testnet),
       ErrorKind::WrongNetwork},
      {"empty passphrase", rpc, "", key, ErrorKind::Internal},
  };
  for (const auto& row : rows) {
    auto w = wallet::Wallet::create_watch_only(path, row.pass, Network::Regtest, row.rpc, row.key, 1);
    ASSERT_FALSE(w) << row.name;
    EXPECT_EQ(w.error().kind, row.want) << row.name << ": " << w.error().message();
    EXPECT_FALSE(fs::exists(path)) << row.name;
  }
}

}  // namespace
