// Opening a wallet file: the lock before the file, the checks between the
// envelope and the stored state, and the keys built from what is stored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "wallet_open/open_support.hpp"

namespace {

using namespace opentest;
using util::ErrorKind;
using util::WalletError;

// Derives the keys from the test phrase's seed for `net` and returns their encoded unified full
// viewing key, so a watch-only file can hold a key that really belongs to the network it is stored
// under.
std::string ufvk_of_phrase(Network net) {
  auto k = keys::WalletKeys::from_seed(seed(), net);
  EXPECT_TRUE(k);
  auto t = k->keys.encode_ufvk(net);
  EXPECT_TRUE(t);
  return *t;
}

// Each test gets its own temporary folder, so the wallet file and its lock start absent; `open`
// always opens the fixture's path, with the test passphrase unless another is given.
class OpenTest : public ::testing::Test {
 protected:
  util::Result<wallet::Wallet> open(std::string_view pass = kPass) { return wallet::Wallet::open(path, pass); }

  testsupport::TempDir dir;
  fs::path path = dir.path() / "regtest.wallet";
};

// The second open names the wallet as in use even with a wrong passphrase, which shows the lock is
// taken before the file is decrypted.
TEST_F(OpenTest, ASecondOpenIsRefusedBeforeThePassphraseIsTried) {
  write_data(path, seeded());
  auto first = open();
  ASSERT_TRUE(first) << first.error().message();
  auto second = open("wrong");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), WalletError::wallet_in_use(path.native()));

  // Dropping the wallet releases the lock; a wrong passphrase then is named
  // as such, and releases the lock again.
  drop(first);
  // With the lock free again, the wrong passphrase now reaches decryption; the last open
  // succeeding shows this failed open did not keep the lock.
  auto wrong = open("wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), WalletError::wrong_passphrase());
  EXPECT_TRUE(open());
}

// Each row rebuilds the file from nothing and is matched by the start of its message only, so
// details after the reason (a parser's position, a key's own error) may change.
TEST_F(OpenTest, DamagedOrMismatchedFilesAreRefusedWithTheirReason) {
  const std::string good = json_of(seeded());
  struct Row {
    std::string name;
    std::function<void()> write;
    std::string want;  // the error's message
  };
  // For "text after the record", the space sits at column size+1 and the `x` at size+2; a record
  // of 10 characters is refused at column 12.
  const Row rows[] = {
      {"missing file", [] {}, "wallet file not found: " + path.native()},
      {"envelope network differs",
       [&] { write_text(path, sealed_text(good, Network::Testnet)); },
       "wallet file is corrupt: network mismatch"},
      {"text after the record",
       [&] { write_text(path, sealed_text(good + " x", Network::Regtest)); },
       "wallet file is corrupt: trailing characters at line 1 column " + std::to_string(good.size() + 2)},
      {"not a record", [&] { write_text(path, sealed_text("[]", Network::Regtest)); },
       "wallet file is corrupt: invalid length"},
      {"stored phrase empty",
       [&] {
         auto d = seeded();
         d.seed_phrase.clear();
         write_data(path, d);
       },
       "invalid seed phrase: expected 24 words (or 12/15/18/21), got 0"},
      {"stored viewing key no longer parses",
       [&] {
         auto d = seeded();
         d.seed_phrase.clear();
         d.watch_only = records::WatchOnlyData{util::secret_text("uviewregtest1xyz"), "ufvk", 5};
         write_data(path, d);
       },
       "wallet file is corrupt: watch-only key: "},
      {"version 3", [&] { write_text(path, sealed_text(good, Network::Regtest, 3)); },
       "unsupported wallet file version 3"},
  };
  for (const auto& row : rows) {
    // Removing first makes the "missing file" row, and every later one, independent of what the
    // row before it wrote.
    fs::remove(path);
    row.write();
    auto r = open();
    ASSERT_FALSE(r) << row.name;
    EXPECT_TRUE(r.error().message().starts_with(row.want)) << row.name << ": " << r.error().message();
    // The lock went with the failure.
    auto lock = storage::lock_wallet(path);
    EXPECT_TRUE(lock) << row.name;
  }
}

// Unlike the "text after the record" row, only white space follows here, and trailing white space
// is not counted as trailing characters.
TEST_F(OpenTest, WhiteSpaceAfterTheRecordIsAccepted) {
  write_text(path, sealed_text(json_of(seeded()) + " \t\r\n", Network::Regtest));
  EXPECT_TRUE(open());
}

// A file without a scan state opens with a fresh one from block 1, which
// knows the wallet's payments by id from there; the open writes it.
TEST_F(OpenTest, AbsentScanStateOpensAtBirthdayOneAndIsWrittenAtOnce) {
  auto d = seeded();
  d.sapling.reset();
  // The text must hold an explicit null for the scan state, so the open really meets a stored null
  // and not some other encoding.
  const std::string text = json_of(d);
  ASSERT_NE(text.find("\"sapling\":null"), std::string::npos);
  write_text(path, sealed_text(text, Network::Regtest));

  auto w = open();
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(w->data().sapling);
  // Comparing the whole state means every field except `start` and `lookup_from` must keep its
  // default value.
  records::SaplingState want;
  want.start = 1;
  want.lookup_from = 1;
  EXPECT_EQ(*w->data().sapling, want);
  EXPECT_EQ(w->data().sapling->birthday, 1u);
  drop(w);
  // Reading the file after the wallet is dropped shows the fresh scan state was written during the
  // open itself, since nothing was saved afterwards.
  auto back = read_data(path);
  ASSERT_TRUE(back && back->sapling);
  EXPECT_EQ(*back->sapling, want);
}

// Each row sets its own regtest heights and its own file, whose name joins the network's number
// with the NU2 height; the three regtest rows differ only in that height, so the suffix keeps
// their files and locks apart.
TEST_F(OpenTest, SaplingViewingKeyFollowsTheNetworkAndTheSpendingKeyIsAlwaysKept) {
  struct Row {
    Network net;
    uint32_t regtest_nu2;
    bool sapling_viewing;
  };
  const Row rows[] = {
      {Network::Testnet, 0, true},
      {Network::Mainnet, 0, false},
      {Network::Regtest, 0, true},    // NU2 not reported (yet)
      {Network::Regtest, 5, true},
      {Network::Regtest, 1, false},   // Orchard only from the first block
  };
  for (const auto& row : rows) {
    testsupport::RegtestHeights heights(0, row.regtest_nu2);
    const fs::path p = dir.path() / ("w" + std::to_string(static_cast<int>(row.net)) + "-" +
                                     std::to_string(row.regtest_nu2));
    write_data(p, seeded(row.net));
    auto w = wallet::Wallet::open(p, kPass);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->keys().has_sapling(), row.sapling_viewing) << static_cast<int>(row.net) << " " << row.regtest_nu2;
    EXPECT_NE(w->sapling_extsk(), nullptr);
    EXPECT_NE(w->orchard_sk(), nullptr);
    EXPECT_TRUE(w->keys().has_orchard());
  }
}

// Expected order: external indices 0 to `next_external`-1, then internal 0 to `next_internal`-1,
// then imports in their stored order; with 3, 2 and two imports that gives 7 addresses, so
// `want[4]` is internal index 1 and `want[6]` is the second import.
TEST_F(OpenTest, TransparentKeysInOrderExternalInternalImported) {
  const auto s = seed();
  auto d = seeded();
  d.next_external = 3;
  d.next_internal = 2;
  const auto a = foreign_secret(100), b = foreign_secret(101);
  d.imported = {imported(a, util::to_hex(a), Network::Regtest), imported(b, util::to_hex(b), Network::Regtest)};
  write_data(path, d);

  auto w = open();
  ASSERT_TRUE(w) << w.error().message();
  const std::vector<std::string> want = {
      address_of(s, Network::Regtest, 0, 0), address_of(s, Network::Regtest, 0, 1),
      address_of(s, Network::Regtest, 0, 2), address_of(s, Network::Regtest, 1, 0),
      address_of(s, Network::Regtest, 1, 1), d.imported[0].address, d.imported[1].address};
  EXPECT_EQ(w->transparent_addresses(), want);
  ASSERT_EQ(w->transparent_keys().size(), want.size());
  const auto& internal1 = w->transparent_keys().at(want[4]);
  EXPECT_EQ(internal1.chain, transparent::kInternalChain);
  EXPECT_EQ(internal1.index, 1u);
  const auto& imp = w->transparent_keys().at(want[6]);
  EXPECT_EQ(imp.chain, transparent::kImportedChain);
  // An imported key has no derivation index, only the imported chain marker.
  EXPECT_FALSE(imp.index);
  EXPECT_EQ(transparent::SecretKey(imp.secret.begin(), imp.secret.end()), b);
}

// `seeded()` stores `next_external = 1`, so a wallet starts with one derived address; an accepted
// import adds a second, a duplicate (even in other letter case) adds nothing, and importing the
// wallet's own first key also leaves one.
TEST_F(OpenTest, ImportedKeysAreCheckedAndRegisteredOnce) {
  const auto a = foreign_secret();
  const std::string hex = util::to_hex(a);
  std::string upper = hex;
  // The cast to unsigned char keeps `toupper` defined for every byte value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string own_address = address_of(seed(), Network::Regtest, 0, 0);
  struct Row {
    std::string name;
    std::vector<records::ImportedKey> keys;
    std::optional<std::string> error;  // none: opens
    size_t addresses = 0;
  };
  auto with_address = [](records::ImportedKey k, std::string addr) {
    k.address = std::move(addr);
    return k;
  };
  // Bad secrets (wrong length, not hex, zero, not below the group order) fail as "imported key"; a
  // valid secret whose stored address is another key's or another network's fails as a mismatch.
  const Row rows[] = {
      {"upper-case hex", {imported(a, upper, Network::Regtest)}, std::nullopt, 2},
      {"the same key twice", {imported(a, hex, Network::Regtest), imported(a, upper, Network::Regtest)},
       std::nullopt, 2},
      {"the wallet's own first key", {imported(*transparent::derive_secret(Network::Regtest, seed(), 0, 0),
                                               util::to_hex(*transparent::derive_secret(Network::Regtest, seed(), 0, 0)),
                                               Network::Regtest)},
       std::nullopt, 1},
      {"31 bytes", {imported(a, hex.substr(0, 62), Network::Regtest)}, "imported key"},
      {"33 bytes", {imported(a, hex + "00", Network::Regtest)}, "imported key"},
      {"not hex", {imported(a, "zz" + hex.substr(2), Network::Regtest)}, "imported key"},
      {"zero secret", {imported(a, std::string(64, '0'), Network::Regtest)}, "imported key"},
      {"beyond the group order", {imported(a, std::string(64, 'f'), Network::Regtest)}, "imported key"},
      {"other address", {with_address(imported(a, hex, Network::Regtest), own_address)},
       "imported key/address mismatch"},
      {"address of the other network", {imported(a, hex, Network::Mainnet)}, "imported key/address mismatch"},
  };
  for (const auto& row : rows) {
    auto d = seeded();
    d.imported = row.keys;
    write_data(path, d);
    auto w = open();
    if (!row.error) {
      ASSERT_TRUE(w) << row.name << ": " << w.error().message();
      EXPECT_EQ(w->transparent_addresses().size(), row.addresses) << row.name;
      EXPECT_EQ(w->transparent_keys().size(), row.addresses) << row.name;
    } else {
      ASSERT_FALSE(w) << row.name;
      EXPECT_EQ(w.error(), WalletError::corrupt(*row.error)) << row.name << ": " << w.error().message();
    }
  }
}

// Counters and imported keys are stored but must yield no transparent key at all once the seed
// phrase is empty and a viewing key is present; only viewing keys remain, and asking for the seed
// fails as watch-only.
TEST_F(OpenTest, WatchOnlyFileHoldsNoTransparentOrSpendingKey) {
  auto d = seeded();
  d.seed_phrase.clear();
  d.next_external = 5;
  d.next_internal = 2;
  const auto a = foreign_secret(100), b = foreign_secret(101);
  d.imported = {imported(a, util::to_hex(a), Network::Regtest), imported(b, util::to_hex(b), Network::Regtest)};
  // The stored encoding is not consulted.
  d.watch_only = records::WatchOnlyData{util::secret_text(ufvk_of_phrase(Network::Regtest)), "uivk", 5};
  write_data(path, d);

  auto w = open();
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(w->watch_only());
  EXPECT_TRUE(w->transparent_keys().empty());
  EXPECT_TRUE(w->transparent_addresses().empty());
  EXPECT_EQ(w->sapling_extsk(), nullptr);
  EXPECT_EQ(w->orchard_sk(), nullptr);
  EXPECT_TRUE(w->keys().orchard_fvk());
  EXPECT_EQ(w->seed().error().kind, ErrorKind::WatchOnly);
}

// Removed are only regular files named after this wallet followed by `.tmp` and digits alone
// (leading zeros and another process's number included); a missing or mixed suffix, a sign, a
// space, another wallet's name, a link or a folder is kept.
TEST_F(OpenTest, LeftoverTemporaryFilesOfThisWalletAreRemovedAndNothingElse) {
  write_data(path, seeded());
  const std::string name = path.filename().native();
  const fs::path target = dir.path() / "elsewhere";
  write_text(target, "keep me");
  struct Entry {
    std::string name;
    enum { File, Link, Folder } kind;
    bool removed;
  };
  const Entry entries[] = {
      {name + ".tmp1", Entry::File, true},
      {name + ".tmp" + std::to_string(::getpid() + 1), Entry::File, true},
      {name + ".tmp00042", Entry::File, true},
      {name + ".tmp", Entry::File, false},
      {name + ".tmp12a", Entry::File, false},
      {name + ".tmp-1", Entry::File, false},
      {name + ".tmp 1", Entry::File, false},
      {name + ".v1.bak.tmp7", Entry::File, false},
      {"x" + name + ".tmp7", Entry::File, false},
      {"testnet.wallet.tmp7", Entry::File, false},
      {name + ".tmp8", Entry::Link, false},
      {name + ".tmp9", Entry::Folder, false},
  };
  for (const auto& e : entries) {
    const fs::path p = dir.path() / e.name;
    if (e.kind == Entry::File) write_text(p, "partial");
    if (e.kind == Entry::Link) fs::create_symlink(target, p);
    if (e.kind == Entry::Folder) fs::create_directories(p / "inner");
  }

  // `symlink_status` tests the entry itself, so a kept link counts as existing even if its target
  // were gone.
  auto w = open();
  ASSERT_TRUE(w) << w.error().message();
  for (const auto& e : entries)
    EXPECT_EQ(fs::exists(fs::symlink_status(dir.path() / e.name)), !e.removed) << e.name;
  EXPECT_EQ(testsupport::read_file(target), "keep me");
  EXPECT_TRUE(fs::exists(dir.path() / (name + ".tmp9") / "inner"));

  // A wallet that could not be locked removes nothing.
  write_text(dir.path() / (name + ".tmp5"), "partial");
  EXPECT_FALSE(open());
  EXPECT_TRUE(fs::exists(dir.path() / (name + ".tmp5")));
}

}  // namespace

namespace {

// Every name in a folder (links and folders included).
std::set<std::string> names_in(const fs::path& dir) {
  // A set, so the comparison below ignores order and holds links and folders as plain names.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().native());
  return out;
}

// The first link is relative and resolved from its own folder; the second points at the first, so
// resolving must follow more than one link.
TEST(OpenThroughALink, SavesReplaceTheFileTheLinkNamesAndTheLockIsShared) {
  testsupport::TempDir dir;
  const fs::path real = dir.path() / "store" / "w.wallet";
  fs::create_directories(real.parent_path());
  write_data(real, seeded());
  const fs::path link = dir.path() / "link.wallet";
  const fs::path chain = dir.path() / "chain.wallet";
  fs::create_symlink("store/w.wallet", link);  // relative to the link's folder
  fs::create_symlink(link, chain);             // a link to the link

  for (const fs::path& through : {link, chain}) {
    SCOPED_TRACE(through);
    auto w = wallet::Wallet::open(through, kPass);
    ASSERT_TRUE(w) << w.error().message();
    // Opened through the link, the real path is locked too, and the other
    // way round below.
    auto second = wallet::Wallet::open(real, kPass);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), WalletError::wallet_in_use(real.native()));

    // A label naming the path used makes each save traceable in the real file, proving the save
    // reached it rather than replacing the link.
    w->data().labels["label"] = through.filename().native();
    ASSERT_TRUE(w->save());
    EXPECT_TRUE(fs::is_symlink(through));
    EXPECT_TRUE(fs::is_symlink(link));
    auto stored = testsupport::read_wallet_data(real);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->labels.at("label"), through.filename().native());
  }
  {
    // Refused through the link, the error still names the path as it was given, not the resolved
    // one.
    auto w = wallet::Wallet::open(real, kPass);
    ASSERT_TRUE(w) << w.error().message();
    auto second = wallet::Wallet::open(link, kPass);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), WalletError::wallet_in_use(link.native()));
  }
  // One lock file, beside the real file; no temporary file anywhere.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"store", "link.wallet", "chain.wallet"}));
  // The single lock file sits beside the real file under its name plus `.lock`; none was made
  // beside either link, and no `.tmp` file remains from the saves.
  EXPECT_EQ(names_in(real.parent_path()), (std::set<std::string>{"w.wallet", "w.wallet.lock"}));
}

}  // namespace
