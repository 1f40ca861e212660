// Importing WIF keys into an open wallet, and finding them again to sign.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/utf8_cases.hpp"
#include "storage/wallet_file.hpp"
#include "support.hpp"
#include "transparent/keys.hpp"
#include "util/hex.hpp"
#include "wallet/input_keys.hpp"

namespace fs = std::filesystem;
using chainspec::Network;
using importtest::Fixture;
using importtest::wif_text;

namespace {

// Version bytes put in front of the secret by wif_text: parse_wif accepts the first for Regtest
// and reports the second as Mainnet, as the refusal table below shows.
constexpr uint8_t kTestVersion = 0xEF;
constexpr uint8_t kMainVersion = 0x80;

// Copies a span into a vector so that two keys can be compared with EXPECT_EQ, since std::span has
// no equality operator.
std::vector<uint8_t> bytes_of(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace

// The fixture writes nothing on open, so the file that read_back finds later was saved by
// import_key itself; the imported row has no derivation path and no index, only the given label
// and the imported kind.
TEST(ImportKey, AnotherKeyIsStoredSavedAndSignsAfterReopen) {
  Fixture f;
  f.open(importtest::seeded_data(Network::Regtest));
  const auto secret = importtest::other_secret();
  const std::string addr = transparent::address_of_secret(Network::Regtest, secret);
  // Counted before the import, so the test can show the new address is appended once, at the end
  // of the list.
  const size_t before = f.w->transparent_addresses().size();

  // Surrounding white space is no part of the key.
  auto row = f.w->import_key(" " + wif_text(kTestVersion, secret) + "\n", "mining");
  ASSERT_TRUE(row) << row.error().message();
  const address::AddressRow expected{addr, std::nullopt, "mining", address::kRowImported, std::nullopt};
  EXPECT_EQ(*row, expected);
  EXPECT_EQ(f.w->transparent_addresses().size(), before + 1);
  EXPECT_EQ(f.w->transparent_addresses().back(), addr);

  // The secret is stored as hex; comparing it with kOtherSecretHex also checks that the letters in
  // the hex come back as written.
  auto stored = f.read_back();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->imported.size(), 1u);
  EXPECT_EQ(util::view(stored->imported[0].secret_hex), importtest::kOtherSecretHex);
  EXPECT_EQ(stored->imported[0].address, addr);
  EXPECT_EQ(stored->imported[0].label, "mining");

  // After reopening, the row, the list order and both key lookups are rebuilt from the file alone,
  // so each of them shows the key survived the save.
  f.reopen();
  EXPECT_EQ(f.w->transparent_address_info(addr), expected);
  EXPECT_EQ(f.w->transparent_addresses().back(), addr);
  const wallet::InputKeys keys = f.w->input_keys();
  auto found = keys.secret_key(addr);
  ASSERT_TRUE(found);
  EXPECT_EQ(bytes_of(*found), bytes_of(secret));
  auto looked = keys.lookup(addr);
  ASSERT_TRUE(looked);
  EXPECT_EQ(bytes_of(*looked), bytes_of(secret));
}

TEST(ImportKey, SigningKeysOfEveryChainAreFoundAndOthersAreNot) {
  Fixture f;
  f.open(importtest::seeded_data(Network::Regtest));
  ASSERT_TRUE(f.w->import_key(wif_text(kTestVersion, importtest::other_secret())));
  const wallet::InputKeys keys = f.w->input_keys();
  // There are three because seeded_data sets next_external and next_internal to 1: one derived key
  // on each chain, then the imported one last.
  ASSERT_EQ(f.w->transparent_addresses().size(), 3u);  // external 0, internal 0, imported
  for (const auto& addr : f.w->transparent_addresses()) {
    auto found = keys.secret_key(addr);
    ASSERT_TRUE(found) << addr;
    // Each address's key from input_keys must be the same secret the wallet lists for that address
    // in transparent_keys, whether it was derived or imported.
    EXPECT_EQ(bytes_of(*found), bytes_of(f.w->transparent_keys().at(addr).secret)) << addr;
  }

  // An address the wallet does not hold, an address with white space, and a
  // shielded-looking text all give none.
  std::array<uint8_t, 32> stranger{};
  // A small nonzero secret, inside the valid range, that is neither derived nor imported in this
  // test.
  stranger[31] = 7;
  const std::string unknown = transparent::address_of_secret(Network::Regtest, stranger);
  // Lookup needs an exact match: a leading space is not trimmed here as it is on import, and empty
  // text finds nothing.
  for (const std::string& addr : {unknown, " " + f.w->transparent_addresses()[0], std::string()}) {
    EXPECT_FALSE(keys.secret_key(addr)) << addr;
    EXPECT_FALSE(keys.lookup(addr)) << addr;
  }
}

TEST(ImportKey, KeyOfTheWalletsOwnAddressGivesItsRowAndStoresNothing) {
  // Each row is one chain of the seed, with the address kind and path the wallet gives its first
  // key on that chain.
  struct Row {
    uint8_t chain;
    uint8_t kind;
    const char* path;
  };
  const Row rows[] = {
      {transparent::kExternalChain, address::kRowReceive, "m/44'/1'/0'/0/0"},
      {transparent::kInternalChain, address::kRowChange, "m/44'/1'/0'/1/0"},
  };
  for (const auto& r : rows) {
    Fixture f;
    f.open(importtest::seeded_data(Network::Regtest));
    auto seed = f.w->seed();
    ASSERT_TRUE(seed);
    // Derives index 0 on the row's chain, which seeded_data has already handed out, so the import
    // meets an address the wallet already holds.
    auto secret = transparent::derive_secret(Network::Regtest, *seed, r.chain, 0);
    ASSERT_TRUE(secret);
    const std::string addr = transparent::address_of_secret(Network::Regtest, *secret);
    const auto addresses = f.w->transparent_addresses();

    // The label is not applied: the answer is the wallet's own row, with its path, no label and
    // index 0.
    auto row = f.w->import_key(wif_text(kTestVersion, *secret), "ignored");
    ASSERT_TRUE(row) << row.error().message();
    const address::AddressRow expected{addr, r.path, std::nullopt, r.kind, 0u};
    EXPECT_EQ(*row, expected);
    EXPECT_TRUE(f.w->data().imported.empty());
    EXPECT_EQ(f.w->transparent_addresses(), addresses);
    // The fixture never saved, so an absent file shows that this import wrote nothing.
    EXPECT_FALSE(fs::exists(f.path)) << "nothing may be saved";
  }
}

TEST(ImportKey, SecondImportKeepsTheFirstLabelAndSavesNothing) {
  Fixture f;
  f.open(importtest::seeded_data(Network::Regtest));
  const std::string wif = wif_text(kTestVersion, importtest::other_secret());
  auto first = f.w->import_key(wif, "first");
  ASSERT_TRUE(first) << first.error().message();
  // Each save yields different bytes, so if the file still matches this copy at the end, no later
  // import saved at all.
  const std::string file = testsupport::read_file(f.path);  // every save seals afresh
  const auto addresses = f.w->transparent_addresses();

  // Both a new label and no label leave the first import's row, label included, unchanged.
  for (std::optional<std::string_view> label : {std::optional<std::string_view>("second"),
                                                std::optional<std::string_view>()}) {
    auto again = f.w->import_key(wif, label);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(again->label, "first");
  }
  EXPECT_EQ(f.w->data().imported.size(), 1u);
  EXPECT_EQ(f.w->transparent_addresses(), addresses);
  EXPECT_EQ(testsupport::read_file(f.path), file);
}

TEST(ImportKey, LabelsEntryTakesPrecedenceOverTheGivenLabel) {
  Fixture f;
  auto data = importtest::seeded_data(Network::Regtest);
  const std::string addr = transparent::address_of_secret(Network::Regtest, importtest::other_secret());
  // A labels entry for the address exists before the key is imported.
  data.labels[addr] = "address book";
  f.open(std::move(data));

  auto row = f.w->import_key(wif_text(kTestVersion, importtest::other_secret()), "given");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->label, "address book");
  ASSERT_EQ(f.w->data().imported.size(), 1u);
  EXPECT_EQ(f.w->data().imported[0].label, "given");  // stored as given all the same
}

TEST(ImportKey, WatchOnlyWalletRefusesAndStoresNothing) {
  std::string ufvk;
  {
    Fixture seeded;
    seeded.open(importtest::seeded_data(Network::Regtest));
    // Exporting from a seeded wallet gives a valid viewing key to build a wallet that has no seed.
    auto exported = seeded.w->export_viewing_keys(storage::bytes_of("pw"));
    ASSERT_TRUE(exported) << exported.error().message();
    ASSERT_TRUE(exported->ufvk);
    ufvk = *exported->ufvk;
  }
  Fixture f;
  records::WalletData data;
  data.network = Network::Regtest;
  data.rpc.url = "http://127.0.0.1:18732";
  data.watch_only = records::WatchOnlyData{util::secret_text(ufvk), "ufvk", 1};
  f.open(std::move(data));

  auto row = f.w->import_key(wif_text(kTestVersion, importtest::other_secret()), "x");
  ASSERT_FALSE(row);
  // The refusal is of kind WatchOnly, and afterwards neither the imported list nor the key map has
  // gained an entry.
  EXPECT_EQ(row.error().kind, util::ErrorKind::WatchOnly);
  EXPECT_EQ(row.error().message(),
            "watch-only wallet: importing a private key, and this wallet has only a viewing key. It can show "
            "deposits and balances but never spend; send from the wallet that holds the seed.");
  EXPECT_TRUE(f.w->data().imported.empty());
  EXPECT_TRUE(f.w->transparent_keys().empty());
  EXPECT_FALSE(fs::exists(f.path));
}

TEST(ImportKey, KeyRefusalsAreTheWifParsersAndChangeNothing) {
  const auto good = importtest::other_secret();
  std::array<uint8_t, 32> zero{};
  // The secp256k1 group order: one past the largest secret.
  const auto order = testsupport::unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  std::string bad_checksum = wif_text(kTestVersion, good);
  // Switches between two Base58 characters so the last one always changes and the checksum no
  // longer matches.
  bad_checksum.back() = bad_checksum.back() == '2' ? '3' : '2';
  // An empty suffix drops the compression flag byte; a 0x02 suffix keeps the length of a
  // compressed key but with a flag parse_wif does not take; two suffix bytes make the text longer
  // still.
  const std::string uncompressed = wif_text(kTestVersion, good, {});
  const std::string flag_two = wif_text(kTestVersion, good, {0x02});
  const std::string too_long = wif_text(kTestVersion, good, {0x01, 0x01});

  struct Row {
    std::string text;
    util::WalletError error;
  };
  const Row rows[] = {
      {"", util::WalletError::invalid_key("not a Base58Check WIF key")},
      {"cN0tBase58OIl", util::WalletError::invalid_key("not a Base58Check WIF key")},
      {bad_checksum, util::WalletError::invalid_key("not a Base58Check WIF key")},
      {wif_text(kMainVersion, good), util::WalletError::wrong_network("Mainnet", Network::Regtest)},
      {wif_text(0x42, good), util::WalletError::wrong_network("an unknown network", Network::Regtest)},
      {uncompressed, util::WalletError::invalid_key(
                         "uncompressed WIF keys are not supported (tovalin-keygen emits compressed keys)")},
      {flag_two, util::WalletError::invalid_key("unexpected WIF length/format")},
      // Longer than any WIF key (52 characters): refused before decoding.
      {too_long, util::WalletError::invalid_key("not a Base58Check WIF key")},
      {wif_text(kTestVersion, zero), util::WalletError::invalid_key("secret out of range")},
      {wif_text(kTestVersion, order), util::WalletError::invalid_key("secret out of range")},
  };
  Fixture f;
  f.open(importtest::seeded_data(Network::Regtest));
  const auto addresses = f.w->transparent_addresses();
  // Each text goes first to parse_wif and then to import_key; equal errors show that import_key
  // returns the parser's refusal as it is, and the checks after the loop show that no refusal
  // changed the wallet or wrote a file.
  for (const auto& r : rows) {
    auto parsed = transparent::parse_wif(Network::Regtest, r.text);
    ASSERT_FALSE(parsed) << r.text;
    EXPECT_EQ(parsed.error(), r.error) << r.text;
    auto row = f.w->import_key(r.text, "label");
    ASSERT_FALSE(row) << r.text;
    EXPECT_EQ(row.error(), r.error) << r.text << ": " << row.error().message();
  }
  EXPECT_TRUE(f.w->data().imported.empty());
  EXPECT_EQ(f.w->transparent_addresses(), addresses);
  EXPECT_FALSE(fs::exists(f.path));
}

TEST(ImportKey, SaveFailureLeavesTheKeyImportedInMemory) {
  Fixture f;
  f.open(importtest::seeded_data(Network::Regtest));
  // A folder with a file in it where the wallet file goes: the rename of the
  // written file over it fails.
  fs::create_directories(f.path / "occupied");

  const auto secret = importtest::other_secret();
  const std::string addr = transparent::address_of_secret(Network::Regtest, secret);
  // The save inside import_key fails, so the import answers with an Io error even though the key
  // has already been added.
  auto row = f.w->import_key(wif_text(kTestVersion, secret), "kept");
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().kind, util::ErrorKind::Io) << row.error().message();

  // The key stays in memory after the failed save and can be found for signing at once.
  ASSERT_EQ(f.w->data().imported.size(), 1u);
  EXPECT_EQ(f.w->data().imported[0].address, addr);
  auto found = f.w->input_keys().secret_key(addr);
  ASSERT_TRUE(found);
  EXPECT_EQ(bytes_of(*found), bytes_of(secret));

  // Once the way is clear, the next save writes it.
  fs::remove_all(f.path);
  // A plain save then writes the key, with its label, that the failed import left in memory.
  ASSERT_TRUE(f.w->save());
  auto stored = f.read_back();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->imported.size(), 1u);
  EXPECT_EQ(stored->imported[0].label, "kept");
}

TEST(ImportKey, LabelThatIsNotUtf8IsRefusedBeforeAnythingChanges) {
  Fixture f;
  f.open(importtest::seeded_data(Network::Regtest));
  const std::string wif = wif_text(kTestVersion, importtest::other_secret());
  const auto addresses = f.w->transparent_addresses();
  // Each bad label is refused with the same error before the key is added, so the wallet and its
  // addresses stay as they were and no file appears.
  for (const auto& c : recordtest::bad_utf8()) {
    auto row = f.w->import_key(wif, c.text);
    ASSERT_FALSE(row) << c.what;
    EXPECT_EQ(row.error(), util::WalletError::invalid_amount("label is not valid UTF-8")) << c.what;
  }
  EXPECT_TRUE(f.w->data().imported.empty());
  EXPECT_EQ(f.w->transparent_addresses(), addresses);
  EXPECT_FALSE(fs::exists(f.path));
}

TEST(ImportKey, MultiByteLabelsComeBackAfterReopen) {
  Fixture f;
  f.open(importtest::seeded_data(Network::Regtest));
  std::vector<std::pair<std::string, std::string>> imported;  // address, label
  // Starting at 1 gives each label its own nonzero secret, so each import adds a new address
  // instead of matching an earlier one.
  uint8_t n = 1;
  for (const auto& c : recordtest::good_utf8()) {
    std::array<uint8_t, 32> secret{};
    secret[31] = n++;
    auto row = f.w->import_key(wif_text(kTestVersion, secret), c.text);
    ASSERT_TRUE(row) << c.what << ": " << row.error().message();
    imported.emplace_back(row->address, c.text);
  }
  f.reopen();
  // Each label must come back from the file byte for byte.
  for (const auto& [addr, label] : imported) EXPECT_EQ(f.w->transparent_address_info(addr).label, label);
}
