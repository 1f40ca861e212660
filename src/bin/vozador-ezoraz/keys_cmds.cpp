// The commands that create a wallet or handle its keys: new, restore,
// import-viewing-key, import, sign-message and viewing-key.
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bin/vozador-ezoraz/commands.hpp"
#include "bin/vozador-ezoraz/json_render.hpp"
#include "bin/vozador-ezoraz/parse.hpp"
#include "bin/vozador-ezoraz/reports.hpp"
#include "bin/vozador-ezoraz/terminal.hpp"
#include "keys/phrase.hpp"
#include "transparent/keys.hpp"
#include "transparent/message.hpp"
#include "util/text.hpp"

namespace cli {

namespace {

constexpr std::string_view kFullWarning =
    "A FULL viewing key shows everything this wallet receives and sends: every incoming and outgoing amount, memo "
    "and address, and the exact balance, now and for all past and future transactions. It cannot spend. Anyone who "
    "has it can watch this wallet forever: give it only to systems you control (an exchange's cold watch-only view, "
    "an auditor), never paste it into a website, and store it like a password.";
constexpr std::string_view kIncomingWarning =
    "An INCOMING viewing key shows every payment this wallet receives on its addresses (amount, memo, receiving "
    "address), now and for all past and future transactions. It does not show spends, change or outgoing payments, "
    "and it cannot spend. Use it for a deposit watcher; keep it private, as it reveals every deposit.";

std::string network_text(chainspec::Network net) { return std::string(chainspec::network_name(net)); }

// Gives a view of the secret's own bytes, without a copy in an ordinary buffer. The span is valid
// only while t lives.
std::span<const uint8_t> bytes_of(const util::SecretText& t) {
  return {reinterpret_cast<const uint8_t*>(t.data()), t.size()};
}

// The numbered words of a phrase, six to a line. Built in a wiping buffer,
// so that no copy of the phrase outlives the output.
util::SecretText phrase_block(std::string_view phrase) {
  // For 24 words the block is four lines of six, each entry being " 1. " followed by the word
  // padded to ten columns.
  util::SecretText block;
  const auto words = split_words(phrase);
  // One allocation: each word takes at most "nn. ", its padding and a line
  // end besides its own letters.
  block.reserve(phrase.size() + words.size() * 15 + 16);
  size_t n = 0;
  for (std::string_view word : words) {
    ++n;
    util::append(block, pad_left(std::to_string(n), 2));
    util::append(block, ". ");
    util::append(block, word);
    // A word of ten letters or more gets no padding and runs straight into the next number.
    for (size_t i = word.size(); i < 10; ++i) block.push_back(' ');
    // A line end follows every sixth word. With a count that is not a multiple of six, the last
    // line has no line end.
    if (n % 6 == 0) block.push_back('\n');
  }
  return block;
}

// The refusal of `new` when the phrase it printed did not reach standard
// output: the wallet file exists, but nobody has seen its only backup.
util::WalletError phrase_not_shown(const std::filesystem::path& path, const util::WalletError& cause) {
  // For an I/O error only its bare text is quoted. Other kinds use their full message.
  const std::string reason = cause.kind == util::ErrorKind::Io ? cause.text : cause.message();
  return util::WalletError::io("the wallet was created at " + path.string() +
                               ", but its seed phrase could not be shown (" + reason +
                               "); without the phrase there is no backup: delete the wallet file and run new again");
}

}  // namespace

util::Status run_new(const NewWallet& nw) {
  const util::SecretText passphrase = VE_TRYV(read_passphrase(true));
  // Creation writes the wallet file before anything is printed. For that reason a failed output
  // afterwards is reported against the path.
  auto [w, phrase] = VE_TRYV(wallet::Wallet::create_new(nw.path, util::view(passphrase), nw.network, nw.settings));
  print_out("Created " + network_text(nw.network) + " wallet at " + nw.path.string() + "\n");
  print_out("\nWrite down these 24 words. They are the only backup of this wallet:\n\n");
  {
    // The block lives only inside these braces, so its wiping buffer is released right after
    // printing.
    const util::SecretText block = phrase_block(util::view(phrase));
    print_out(util::view(block));
  }
  // The phrase is shown once; a creation whose phrase never reached the
  // reader must not look like a success.
  if (auto shown = finish_output(); !shown) return util::fail(phrase_not_shown(nw.path, shown.error()));

  // Addresses are printed only after the phrase output has been confirmed. A failure in these
  // later lines does not undo the creation.
  if (auto ua = w.unified_address()) print_out("\nUnified address (give it to payers): " + ua->address + "\n");
  if (auto z = w.sapling_address())
    print_out("Sapling address (Testnet payers without unified support): " + z->address + "\n");
  const auto rows = w.transparent_address_rows();
  // Only the first transparent row is shown, as the mining address.
  if (!rows.empty()) print_out("Transparent mining address (coinbase only): " + rows.front().address + "\n");
  print_out("Node: " + w.data().rpc.describe() + "\n");
  // The privacy note is printed for every node mode except the user's own node.
  if (w.data().rpc.mode != records::NodeMode::OwnNode) print_out("\n" + std::string(kPrivacyNote) + "\n");
  return {};
}

util::Status run_restore(const cmd::Restore& c, const NewWallet& nw) {
  // The phrase is checked before the passphrase is asked for. A mistyped phrase therefore fails
  // before anything is created.
  const util::SecretText phrase = VE_TRYV(read_secret("Seed phrase (24 words): ", "TWALLET_SEED"));
  VE_TRY(keys::check_phrase(util::view(phrase)));
  const util::SecretText passphrase = VE_TRYV(read_passphrase(true));
  wallet::Wallet w = VE_TRYV(wallet::Wallet::restore(nw.path, util::view(passphrase), util::view(phrase), nw.network,
                                                      nw.settings, c.birthday));
  print_out("Restored " + network_text(nw.network) + " wallet at " + nw.path.string() + "\n");
  // A failed first sync does not fail the restore, because the wallet is already written. The sync
  // error becomes part of the message.
  if (auto o = w.sync())
    print_out("Synced to height " + number_text(o->node_height) + ": " +
              std::to_string(w.transparent_address_rows().size()) + " addresses, " +
              std::to_string(o->unspent_outputs) + " UTXOs\n");
  else
    print_out("Not synced yet (" + o.error().message() + "); run `balance` when the node is up.\n");
  return {};
}

util::Status run_import_viewing_key(const cmd::ImportViewingKey& c, const NewWallet& nw) {
  const util::SecretText key =
      VE_TRYV(read_secret("Viewing key (quview1..., quivk1... or qxview...): ", "TWALLET_VIEWING_KEY"));
  const util::SecretText passphrase = VE_TRYV(read_passphrase(true));
  wallet::Wallet w = VE_TRYV(wallet::Wallet::create_watch_only(nw.path, util::view(passphrase), nw.network,
                                                                nw.settings, util::view(key), c.birthday));
  // The wording follows incoming_only: any incoming-only shielded part makes the whole wallet
  // described as incoming only.
  const std::string kind = incoming_only(w.keys()) ? "incoming viewing key: incoming payments only"
                                                   : "full viewing key: incoming, outgoing and spends";
  print_out("Created a WATCH-ONLY " + network_text(nw.network) + " wallet at " + nw.path.string() + " (" + kind +
            ").\n");
  print_out("It never holds a spending key and refuses every send.\n");
  if (auto o = w.sync())
    print_out("Synced to height " + number_text(o->node_height) + ".\n");
  else
    print_out("Not synced yet (" + o.error().message() + "); run `sync` when the node is up.\n");
  return {};
}

util::Status run_import(const cmd::Import& c, wallet::Wallet& w) {
  const util::SecretText wif = VE_TRYV(read_secret("WIF private key: ", "TWALLET_WIF"));
  std::optional<std::string_view> label;
  if (c.label) label = *c.label;
  // The label view points into c.label. The key itself stays in the wiping buffer wif.
  const address::AddressRow row = VE_TRYV(w.import_key(util::view(wif), label));
  print_out("Imported " + row.address + "\n");
  // The key is imported and saved; a balance that cannot be had now is only
  // left out.
  if (auto b = w.balance_after_sync())
    print_out("Wallet balance now: " + util::format_amount(b->transparent) + " TLN spendable\n");
  return {};
}

util::Status run_sign_message(chainspec::Network network) {
  const util::SecretText wif = VE_TRYV(read_secret("WIF private key: ", "TWALLET_WIF"));
  const transparent::SecretKey secret = VE_TRYV(transparent::parse_wif(network, util::view(wif)));
  // The rest of standard input is the message, and it is signed byte for byte, trailing newline
  // included. Invalid UTF-8 is refused before signing.
  const std::string message = VE_TRYV(read_stdin_rest());
  if (util::utf8_valid_prefix(message) != message.size())
    return util::fail(util::WalletError::io("the message on standard input is not valid UTF-8"));
  const auto signed_message = transparent::sign_message(
      network, secret, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  // An ordered object keeps "address" before "signature". dump() without an indent writes one
  // line.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["address"] = signed_message.address;
  j["signature"] = signed_message.signature;
  print_out(j.dump() + "\n");
  return {};
}

util::Status run_viewing_key(const cmd::ViewingKey& c, wallet::Wallet& w) {
  // The passphrase is asked for again and handed to the export as raw bytes.
  const util::SecretText again = VE_TRYV(read_secret("Wallet passphrase again: ", "TWALLET_PASSPHRASE"));
  viewkey::ViewingKeyExport keys = VE_TRYV(w.export_viewing_keys(bytes_of(again)));
  const chainspec::Network net = w.network();

  if (c.json) {
    // With --json every form is printed at once, so both warnings go to standard error first. The
    // rendered text is wiped after printing.
    print_err("WARNING: " + std::string(kFullWarning) + "\n\nWARNING: " + std::string(kIncomingWarning) + "\n\n");
    std::string text = viewing_keys_json(keys);
    print_out(text + "\n");
    util::wipe(text);
    return {};
  }

  // The height-1 check against NU2 decides two things: whether Sapling is named among the pools,
  // and whether --sapling is allowed.
  const bool sapling_payable = chainspec::before_nu2_at(net, 1);
  const std::string pools = sapling_payable ? "Sapling + Orchard" : "Orchard";
  std::optional<std::string> key;
  std::string label;
  std::string_view warning = kFullWarning;
  // The two flags pick the form. Neither gives the unified full key; --incoming alone gives the
  // unified incoming key; --sapling alone gives the Sapling extended full key; both give the bare
  // Sapling incoming key. The incoming forms carry the incoming warning.
  if (!c.sapling && !c.incoming) {
    key = std::move(keys.ufvk);
    label = "Unified full viewing key (" + pools + ")";
  } else if (!c.sapling) {
    key = std::move(keys.uivk);
    label = "Unified incoming viewing key (" + pools + ")";
    warning = kIncomingWarning;
  } else if (!c.incoming) {
    key = std::move(keys.sapling_extfvk);
    label = "Sapling extended full viewing key";
  } else {
    key = std::move(keys.sapling_ivk);
    label =
        "Sapling incoming viewing key (bare ivk: it cannot make addresses; for a watch-only vozador-ezoraz use "
        "`viewing-key --incoming`, or `sapling_uivk` from --json)";
    warning = kIncomingWarning;
  }
  // The Orchard-only refusal is checked after the choice but before anything is printed, so a
  // refused run shows no key.
  if (c.sapling && !sapling_payable)
    return util::fail(util::WalletError::orchard_only(
        "Tovalin " + network_text(net) + " is Orchard only: there is no Sapling viewing key, use `viewing-key`"));
  // The chosen form may be absent from the export. In that case the run is refused with nothing
  // printed.
  if (!key) return util::fail(watch_only_export_refused());
  // The warning and label go to standard error and the key alone goes to standard output.
  // Redirecting standard output therefore captures only the key.
  print_err("WARNING: " + std::string(warning) + "\n\n" + label + ", " + network_text(net) +
            ", account 0. The transparent (mining) key is not included.\n");
  print_out(*key + "\n");
  return {};
}

}  // namespace cli
