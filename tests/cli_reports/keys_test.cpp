// The commands that create a wallet or handle its keys, run as a user would:
// new, restore, import, import-viewing-key, viewing-key and sign-message.
#include <gtest/gtest.h>

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "bin/vozador-ezoraz/parse.hpp"
#include "cli_reports/reports_support.hpp"
#include "keys/phrase.hpp"
#include "storage/base64.hpp"
#include "transparent/message.hpp"

namespace reportstest {
namespace {

// Expected on standard error ahead of the label of every full-key form, and first of the two
// warnings printed by `viewing-key --json`.
constexpr std::string_view kFullWarning =
    "WARNING: A FULL viewing key shows everything this wallet receives and sends: every incoming and outgoing "
    "amount, memo and address, and the exact balance, now and for all past and future transactions. It cannot "
    "spend. Anyone who has it can watch this wallet forever: give it only to systems you control (an exchange's "
    "cold watch-only view, an auditor), never paste it into a website, and store it like a password.\n\n";
// Expected ahead of the incoming-key labels, and after kFullWarning for `--json`.
constexpr std::string_view kIncomingWarning =
    "WARNING: An INCOMING viewing key shows every payment this wallet receives on its addresses (amount, memo, "
    "receiving address), now and for all past and future transactions. It does not show spends, change or "
    "outgoing payments, and it cannot spend. Use it for a deposit watcher; keep it private, as it reveals every "
    "deposit.\n\n";
// Ends each label line on standard error, after the network name, e.g. "..., Regtest" followed by
// this text.
constexpr std::string_view kNotIncluded = ", account 0. The transparent (mining) key is not included.\n";
// Written first on standard error by every command run on a watch-only wallet, ahead of any
// warning or error.
constexpr std::string_view kWatchNotice = "(watch-only wallet: it cannot spend)\n";

class Keys : public ProgramTest {};

// ---- new ----------------------------------------------------------------------

// The phrase block: four lines of six numbered words; returns the words.
std::vector<std::string> words_of_block(const std::vector<std::string>& lines, size_t first) {
  // Each line must be 84 characters: six cells of 14. A cell is a 4-character number such as " 7.
  // " or "13. ", then the word padded with spaces to 10.
  std::vector<std::string> words;
  for (size_t l = 0; l < 4; ++l) {
    const std::string& line = lines.at(first + l);
    EXPECT_EQ(line.size(), 6u * 14u) << line;  // no word of the list is longer than 10 letters
    // The bound on i stops substr from reading past a short line. A malformed line then fails the
    // size EXPECT above instead of throwing.
    for (size_t i = 0; i < 6 && (i + 1) * 14 <= line.size(); ++i) {
      const std::string cell = line.substr(i * 14, 14);
      const size_t n = l * 6 + i + 1;
      EXPECT_EQ(cell.substr(0, 4), (n < 10 ? " " : "") + std::to_string(n) + ". ") << line;
      // The word runs from offset 4 to the first space after it. With no space, the whole 10
      // characters are taken, e.g. a word exactly 10 letters long.
      const std::string word = cell.substr(4, cell.find(' ', 4) == std::string::npos ? 10 : cell.find(' ', 4) - 4);
      // The rest of the cell must be only padding, so a word followed by stray text is caught.
      EXPECT_EQ(cell.substr(4), word + std::string(10 - word.size(), ' ')) << line;
      words.push_back(word);
    }
  }
  return words;
}

// Joins with single spaces and no leading space, so 24 words give the phrase as the wallet stores
// it.
std::string join(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

TEST_F(Keys, NewShowsTheSeedPhraseOnceWithTheAddressesAndThePrivacyNote) {
  chain->mine_n(2, pay());
  clitest::Run r{.args = {"--network", "regtest", "--wallet", wallet.string(), "--node", "custom", "--node-url",
                          node.url(), "new"},
                 .env = {{"TWALLET_PASSPHRASE", kPass}}};
  const Outcome o = clitest::run_program(home, r);
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.err, "");
  const auto lines = lines_of(o.out);
  // The 15 lines are: the created line, a blank, the backup instruction and a blank (0–3); the
  // four phrase lines (4–7); a blank; three address lines (9–11); the node line; a blank; and the
  // privacy note.
  ASSERT_EQ(lines.size(), 15u) << o;
  EXPECT_EQ(lines[0], "Created Regtest wallet at " + wallet.string());
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Write down these 24 words. They are the only backup of this wallet:");
  EXPECT_EQ(lines[3], "");
  const auto words = words_of_block(lines, 4);
  ASSERT_EQ(words.size(), 24u);
  const std::string phrase = join(words);
  // The words must form a phrase that keys::check_phrase accepts. They must also equal the seed
  // phrase saved in the wallet file, so the backup shown is the real one.
  EXPECT_TRUE(keys::check_phrase(phrase));
  const auto stored = opentest::read_data(wallet);
  ASSERT_TRUE(stored);
  EXPECT_EQ(util::view(stored->seed_phrase), phrase) << "the phrase shown is the wallet's";

  EXPECT_EQ(lines[8], "");
  EXPECT_TRUE(clitest::starts_with(lines[9], "Unified address (give it to payers): ")) << lines[9];
  EXPECT_TRUE(clitest::starts_with(lines[10], "Sapling address (Testnet payers without unified support): "));
  EXPECT_TRUE(clitest::starts_with(lines[11], "Transparent mining address (coinbase only): "));
  EXPECT_EQ(lines[12], "Node: node at " + node.url());
  EXPECT_EQ(lines[13], "");
  EXPECT_EQ(lines[14], std::string(cli::kPrivacyNote));
  EXPECT_TRUE(o.out.ends_with("\n"));

  // The addresses shown are those the wallet hands out afterwards.
  auto value_of = [](const std::string& line) { return line.substr(line.rfind(' ') + 1); };
  EXPECT_EQ(ok({"unified-address"}), value_of(lines[9]) + "\n");
  EXPECT_EQ(ok({"z-address"}), value_of(lines[10]) + "\n");
  // The first row of `addresses` starts with the transparent mining address, up to the first
  // space.
  const std::string first_row = lines_of(ok({"addresses"})).at(0);
  EXPECT_EQ(first_row.substr(0, first_row.find(' ')), value_of(lines[11]));
}

TEST_F(Keys, NewWithItsOwnNodeShowsNoPrivacyNote) {
  const Outcome o = run({"new"});
  ASSERT_EQ(o.status, 0) << o;
  // With the node given by the fixture's defaults, the output ends at the "your node at" line,
  // with no privacy note after it.
  EXPECT_TRUE(o.out.ends_with("\nNode: your node at " + node.url() + "\n")) << o;
}

TEST_F(Keys, NewOverAnExistingWalletPrintsOnlyTheError) {
  make_wallet();
  const auto before = testsupport::read_file(wallet);
  // Passphrase and repeat come first, from standard input.
  const Outcome o = run({"new"}, {}, kPass + "\n" + kPass + "\n");
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(clitest::starts_with(o.err, "error: ")) << o;
  EXPECT_NE(o.err.find(wallet.string()), std::string::npos) << o;
  EXPECT_EQ(testsupport::read_file(wallet), before);
}

// A full disk under standard output: the wallet exists, but its phrase was
// never shown; the program must not end as if all went well.
TEST_F(Keys, NewWhoseSeedPhraseCannotBeShownFails) {
  // Standard output goes to /dev/full, so every write fails with "No space left on device".
  clitest::Run r{.args = {"--network", "regtest", "--wallet", wallet.string(), "--rpc-url", node.url(),
                          "--no-cookie", "new"},
                 .env = {{"TWALLET_PASSPHRASE", kPass}},
                 .out_to = clitest::OutTo::File,
                 .out_file = "/dev/full"};
  const Outcome o = clitest::run_program(home, r);
  // The run must end with status 1 and not through a signal, while the wallet file it created
  // stays on disk.
  EXPECT_EQ(o.signal, 0) << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(o.err,
            "error: I/O error: the wallet was created at " + wallet.string() +
                ", but its seed phrase could not be shown (No space left on device (os error 28)); without the "
                "phrase there is no backup: delete the wallet file and run new again\n");
  EXPECT_TRUE(fs::exists(wallet));
}

// ---- restore ------------------------------------------------------------------

TEST_F(Keys, RestoreFindsTheCoinsOfThePhrase) {
  // Blocks 1 and 2 pay the phrase's own addresses (0,0) and (0,1), and two more blocks bring the
  // tip to 4. With birthday 1 the restore finds those 2 UTXOs.
  chain->mine(pay(own_address(0, 0)));
  chain->mine(pay(own_address(0, 1)));
  chain->mine_n(2, pay());
  const Outcome o = run({"restore", "--birthday", "1"},
                        {{"TWALLET_PASSPHRASE", kPass}, {"TWALLET_SEED", std::string(opentest::kTestPhrase)}});
  ASSERT_EQ(o.status, 0) << o;
  const size_t rows = lines_of(ok({"addresses"})).size();
  EXPECT_GE(rows, 2u);
  // The address count in the sync line must match the number of rows `addresses` lists afterwards.
  EXPECT_EQ(o.out, "Restored Regtest wallet at " + wallet.string() + "\nSynced to height 4: " +
                       std::to_string(rows) + " addresses, 2 UTXOs\n");
  EXPECT_EQ(o.err, "");
  EXPECT_NE(ok({"history"}).find(coinbase_txid(2)), std::string::npos);
}

TEST_F(Keys, RestoreRefusesABadPhraseBeforeThePassphrase) {
  std::string phrase(opentest::kTestPhrase);
  // Dropping the last word leaves 23 words.
  phrase = phrase.substr(0, phrase.rfind(' '));  // 23 words
  // No passphrase variable and nothing more on standard input: asking for
  // the passphrase would fail "empty passphrase".
  const Outcome o = run({"restore"}, {}, phrase + "\n");
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_TRUE(clitest::starts_with(o.err, "error: invalid seed phrase: ")) << o;
  EXPECT_FALSE(fs::exists(wallet));
}

TEST_F(Keys, RestoreWithTheNodeDownStillCreatesTheWallet) {
  node.stop();
  // Phrase, passphrase and its repeat on standard input.
  const Outcome o = run({"restore"}, {}, std::string(opentest::kTestPhrase) + "\n" + kPass + "\n" + kPass + "\n");
  EXPECT_EQ(o.status, 0) << o;
  const auto lines = lines_of(o.out);
  // With the node stopped, the wallet is still written. The second line says why it is not synced
  // and points to `balance`.
  ASSERT_EQ(lines.size(), 2u) << o;
  EXPECT_EQ(lines[0], "Restored Regtest wallet at " + wallet.string());
  EXPECT_TRUE(clitest::starts_with(lines[1], "Not synced yet (")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("); run `balance` when the node is up.")) << lines[1];
  EXPECT_TRUE(opentest::read_data(wallet));
}

// ---- import -------------------------------------------------------------------

TEST_F(Keys, ImportAddsTheKeyAndShowsTheBalance) {
  make_wallet();
  const auto secret = opentest::foreign_secret();
  const std::string address = transparent::address_of_secret(kNet, secret);
  // The foreign key's address gets the coinbase of block 1 and block 2 pays elsewhere. With that
  // coin far short of 100 confirmations, the spendable balance reported is zero.
  chain->mine(pay(address));
  chain->mine(pay());
  const std::map<std::string, std::string> env{{"TWALLET_PASSPHRASE", kPass}, {"TWALLET_WIF", wif_of(kNet, secret)}};
  const Outcome o = run({"--testnet-allow-unshielded-coinbase", "import", "--label", "pool payout"}, env);
  ASSERT_EQ(o.status, 0) << o;
  // Immature mined coins are not spendable yet.
  EXPECT_EQ(o.out, "Imported " + address + "\nWallet balance now: 0.00000000 TLN spendable\n");
  const std::string listed = ok({"addresses"});
  // An imported address is listed last, marked Imported, with its label in brackets.
  EXPECT_TRUE(listed.ends_with(address + "  Imported   [pool payout]\n")) << listed;

  // Importing it again changes nothing; with the node down the balance line
  // is left out and the import still succeeds.
  node.stop();
  const Outcome again = run({"import"}, env);
  EXPECT_EQ(again.status, 0) << again;
  EXPECT_EQ(again.out, "Imported " + address + "\n");
}

TEST_F(Keys, ImportRefusesAKeyOfAnotherNetwork) {
  make_wallet();
  // A Mainnet WIF given to a Regtest wallet fails with a single line on standard error and nothing
  // on standard output.
  const Outcome o = run({"import"}, {{"TWALLET_PASSPHRASE", kPass},
                                     {"TWALLET_WIF", wif_of(Network::Mainnet, opentest::foreign_secret())}});
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(lines_of(o.err).size(), 1u) << o;
}

// ---- viewing keys -------------------------------------------------------------

struct KeyForm {
  // One output form of `viewing-key`: the extra flags, the warning expected on standard error and
  // the label line that follows it.
  std::vector<std::string> flags;
  std::string_view warning;
  std::string label;
};

TEST_F(Keys, ViewingKeyFormsWithTheirWarnings) {
  make_wallet();
  const std::vector<KeyForm> forms = {
      {{}, kFullWarning, "Unified full viewing key (Sapling + Orchard)"},
      {{"--incoming"}, kIncomingWarning, "Unified incoming viewing key (Sapling + Orchard)"},
      {{"--sapling"}, kFullWarning, "Sapling extended full viewing key"},
      {{"--sapling", "--incoming"}, kIncomingWarning,
       "Sapling incoming viewing key (bare ivk: it cannot make addresses; for a watch-only vozador-ezoraz use "
       "`viewing-key --incoming`, or `sapling_uivk` from --json)"},
  };
  // One `--json` run supplies the reference values. It prints both warnings, and its fields are
  // compared with each single form in the order of json_keys, which matches the order of forms.
  const Outcome json = run({"viewing-key", "--json"});
  ASSERT_EQ(json.status, 0) << json;
  EXPECT_EQ(json.err, std::string(kFullWarning) + std::string(kIncomingWarning));
  const auto all = nlohmann::ordered_json::parse(json.out);
  const std::vector<std::string> json_keys = {"ufvk", "uivk", "sapling_extfvk", "sapling_ivk"};
  EXPECT_EQ(all["network"], "Regtest");
  EXPECT_EQ(all["ufvk"], clitest::ufvk_of_phrase(kNet));
  EXPECT_TRUE(all["sapling_uivk"].is_string());
  for (size_t i = 0; i < forms.size(); ++i) {
    std::vector<std::string> args{"viewing-key"};
    args.insert(args.end(), forms[i].flags.begin(), forms[i].flags.end());
    const Outcome o = run(args);
    ASSERT_EQ(o.status, 0) << o;
    // Each form prints only its key and a newline on standard output, and that key equals the
    // matching field of the JSON.
    EXPECT_EQ(o.out, all[json_keys[i]].get<std::string>() + "\n") << forms[i].label;
    EXPECT_EQ(o.err, std::string(forms[i].warning) + forms[i].label + ", Regtest" + std::string(kNotIncluded));
  }
}

TEST_F(Keys, ViewingKeyAsksThePassphraseAgain) {
  make_wallet();
  // Without the variable: one line opens the wallet, the next is the
  // passphrase typed again.
  const Outcome o = run({"viewing-key"}, {}, kPass + "\n" + kPass + "\n");
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.out, clitest::ufvk_of_phrase(kNet) + "\n");
  const Outcome wrong = run({"viewing-key", "--json"}, {}, kPass + "\nnot it\n");
  expect_error(wrong, "wrong passphrase (or the wallet file was modified)");
  EXPECT_EQ(wrong.out, "");
}

TEST_F(Keys, SaplingViewingKeyOnMainnetIsRefusedWithoutWarning) {
  const fs::path mainnet = home.dir() / "w" / "mainnet.wallet";
  clitest::make_wallet(mainnet, Network::Mainnet);
  // Both Sapling forms are refused on a Mainnet wallet, and nothing is printed on standard output.
  for (std::vector<std::string> flags : {std::vector<std::string>{"--sapling"}, {"--sapling", "--incoming"}}) {
    clitest::Run r{.args = {"--network", "mainnet", "--wallet", mainnet.string(), "viewing-key"},
                   .env = {{"TWALLET_PASSPHRASE", kPass}}};
    r.args.insert(r.args.end(), flags.begin(), flags.end());
    const Outcome o = clitest::run_program(home, r);
    expect_error(o, "Tovalin Mainnet is Orchard only: there is no Sapling viewing key, use `viewing-key`");
    EXPECT_EQ(o.out, "");
  }
  // The plain form still works on Mainnet, labelled as Orchard only.
  clitest::Run full{.args = {"--network", "mainnet", "--wallet", mainnet.string(), "viewing-key"},
                    .env = {{"TWALLET_PASSPHRASE", kPass}}};
  const Outcome o = clitest::run_program(home, full);
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.err, std::string(kFullWarning) + "Unified full viewing key (Orchard), Mainnet" +
                       std::string(kNotIncluded));
}

TEST_F(Keys, WatchOnlyWalletFromAFullViewingKey) {
  // Three blocks are mined, so a birthday-1 import of the phrase's full viewing key syncs to
  // height 3.
  chain->mine_n(3, pay());
  const Outcome o = run({"import-viewing-key", "--birthday", "1"},
                        {{"TWALLET_PASSPHRASE", kPass}, {"TWALLET_VIEWING_KEY", clitest::ufvk_of_phrase(kNet)}});
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.out, "Created a WATCH-ONLY Regtest wallet at " + wallet.string() +
                       " (full viewing key: incoming, outgoing and spends).\n"
                       "It never holds a spending key and refuses every send.\nSynced to height 3.\n");

  const Outcome balance = run({"balance"});
  EXPECT_EQ(balance.status, 0) << balance;
  // Each command on the watch-only wallet (balance, addresses, history) first prints kWatchNotice
  // on standard error.
  EXPECT_EQ(balance.err, kWatchNotice);
  EXPECT_TRUE(clitest::starts_with(
      balance.out, "Watch-only (full viewing key): balances are exact; this wallet cannot spend.\nHeight:  "))
      << balance;

  const Outcome addresses = run({"addresses"});
  EXPECT_EQ(addresses.err, kWatchNotice);
  EXPECT_EQ(addresses.out,
            "A watch-only wallet has no transparent addresses. Its shielded addresses: z-address, unified-address, "
            "deposit-addresses.\n");

  const Outcome status = run({"status"});
  // The wallet lines of `status` follow the closing brace of the JSON block it prints first.
  EXPECT_NE(status.out.find("\n}\nWallet: WATCH-ONLY (Full viewing key)\nWallet: scanned to 3, "), std::string::npos)
      << status;
  EXPECT_EQ(run({"history"}).err, kWatchNotice);
}

TEST_F(Keys, WatchOnlyWalletFromAnIncomingViewingKey) {
  make_wallet();
  const std::string uivk = ok({"viewing-key", "--incoming"});
  // The spending wallet made above supplies the incoming key. The path then moves to a second
  // file, so the import creates a separate watch-only wallet.
  wallet = home.dir() / "w" / "watch.wallet";
  const Outcome o = run({"import-viewing-key", "--birthday", "1"},
                        {{"TWALLET_PASSPHRASE", kPass}, {"TWALLET_VIEWING_KEY", uivk.substr(0, uivk.size() - 1)}});
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_TRUE(clitest::starts_with(o.out, "Created a WATCH-ONLY Regtest wallet at " + wallet.string() +
                                              " (incoming viewing key: incoming payments only).\n"))
      << o;

  const Outcome balance = run({"balance"});
  EXPECT_TRUE(clitest::starts_with(balance.out,
                                   "Watch-only (incoming viewing key): amounts are everything RECEIVED since the "
                                   "birthday; spends are not visible. This wallet cannot spend.\n"))
      << balance;
  EXPECT_NE(run({"status"}).out.find("\nWallet: WATCH-ONLY (Incoming viewing key)\n"), std::string::npos);

  // It exports at most what it imported.
  for (std::vector<std::string> flags : {std::vector<std::string>{}, {"--sapling"}}) {
    flags.insert(flags.begin(), "viewing-key");
    const Outcome refused = run(flags);
    EXPECT_EQ(refused.status, 1) << refused;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, std::string(kWatchNotice) +
                               "error: watch-only wallet: this wallet cannot export that key (a watch-only wallet "
                               "exports at most what it imported)\n");
  }
  EXPECT_EQ(ok({"viewing-key", "--incoming"}), uivk);
  const Outcome json = run({"viewing-key", "--json"});
  EXPECT_EQ(json.err, std::string(kWatchNotice) + std::string(kFullWarning) + std::string(kIncomingWarning));
  const auto j = nlohmann::ordered_json::parse(json.out);
  EXPECT_TRUE(j["ufvk"].is_null());
  EXPECT_EQ(j["uivk"].get<std::string>() + "\n", uivk);
}

TEST_F(Keys, ImportViewingKeyWithTheNodeDown) {
  node.stop();
  // Birthday 5 is above the chain tip and the node is stopped. The wallet is still created, and
  // the third output line says it is not synced yet and points to `sync`.
  const Outcome o = run({"import-viewing-key", "--birthday", "5"},
                        {{"TWALLET_PASSPHRASE", kPass}, {"TWALLET_VIEWING_KEY", clitest::ufvk_of_phrase(kNet)}});
  EXPECT_EQ(o.status, 0) << o;
  const auto lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 3u) << o;
  EXPECT_TRUE(clitest::starts_with(lines[2], "Not synced yet (")) << o;
  EXPECT_TRUE(lines[2].ends_with("); run `sync` when the node is up.")) << o;
  EXPECT_TRUE(opentest::read_data(wallet));
}

// ---- sign-message -------------------------------------------------------------

// The P2PKH address of the key that made a signature over `message`.
std::string signer_of(const std::string& message, const std::string& signature_b64) {
  const auto sig = storage::base64_decode(signature_b64);
  // A signature must decode to 65 bytes. The first byte is in 31..34, which is the compressed-key
  // range of the message-signing header: 27 + 4 + recovery id. The remaining 64 bytes are the
  // compact signature.
  if (!sig || sig->size() != 65 || (*sig)[0] < 31 || (*sig)[0] > 34) return "bad signature";
  secp256k1_ecdsa_recoverable_signature rs;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(transparent::secp_context(), &rs, sig->data() + 1,
                                                           (*sig)[0] - 31))
    return "bad signature";
  const auto digest = transparent::message_digest(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  secp256k1_pubkey pk;
  // The public key is recovered from the message digest and serialized compressed. Its P2PKH
  // address is returned. Either failure returns a text that is never an address, so the caller's
  // comparison fails.
  if (!secp256k1_ecdsa_recover(transparent::secp_context(), &pk, &rs, digest.data())) return "no key";
  transparent::PublicKey pub{};
  size_t len = pub.size();
  secp256k1_ec_pubkey_serialize(transparent::secp_context(), pub.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return transparent::p2pkh_address(kNet, transparent::hash160_of_pubkey(pub));
}

TEST_F(Keys, SignMessageSignsEveryByteOfStandardInput) {
  const auto secret = opentest::foreign_secret();
  const std::string wif = wif_of(kNet, secret);
  const std::string address = transparent::address_of_secret(kNet, secret);
  struct Row {
    std::string name;
    bool wif_in_env;
    std::string input;
    std::string message;
  };
  // The message is standard input byte for byte, a final newline included. Without TWALLET_WIF,
  // the first line is taken as the key and only what follows is signed.
  const Row rows[] = {
      {"final newline kept", true, "pay 1 TLN to café\n", "pay 1 TLN to café\n"},
      {"empty message", true, "", ""},
      {"key on the first line", false, wif + "\nline one\nline two", "line one\nline two"},
  };
  for (const auto& row : rows) {
    std::map<std::string, std::string> env;
    if (row.wif_in_env) env["TWALLET_WIF"] = wif;
    const Outcome o = run({"sign-message"}, env, row.input);
    ASSERT_EQ(o.status, 0) << row.name << ": " << o;
    EXPECT_EQ(o.err, "") << row.name;
    ASSERT_TRUE(o.out.ends_with("}\n")) << row.name;
    // The only newline is the last character, so the JSON is printed on one line, with "address"
    // first and then "signature".
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << row.name;
    const auto j = nlohmann::ordered_json::parse(o.out);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j.begin().key(), "address");
    EXPECT_EQ(o.out, "{\"address\":\"" + address + "\",\"signature\":\"" + j["signature"].get<std::string>() +
                         "\"}\n");
    EXPECT_EQ(signer_of(row.message, j["signature"]), address) << row.name;
    // Removing the last byte must change the recovered signer, which shows that the final byte is
    // covered by the signature.
    if (!row.message.empty()) {
      EXPECT_NE(signer_of(row.message.substr(0, row.message.size() - 1), j["signature"]), address) << row.name;
    }
  }
}

TEST_F(Keys, SignMessageRefusals) {
  const std::string wif = wif_of(kNet, opentest::foreign_secret());
  // Input with a byte that is not UTF-8 is refused with no output.
  const Outcome not_utf8 = run({"sign-message"}, {{"TWALLET_WIF", wif}}, std::string("ab\xff\n"));
  expect_error(not_utf8, "I/O error: the message on standard input is not valid UTF-8");
  EXPECT_EQ(not_utf8.out, "");
  // A key of another network, and no key at all.
  const Outcome other = run({"sign-message"}, {{"TWALLET_WIF", wif_of(Network::Mainnet, opentest::foreign_secret())}},
                            std::string("hello"));
  EXPECT_EQ(other.status, 1) << other;
  EXPECT_EQ(other.out, "");
  const Outcome none = run({"sign-message"}, {}, std::string());
  EXPECT_EQ(none.status, 1) << none;
  EXPECT_EQ(none.out, "");
}

}  // namespace
}  // namespace reportstest
