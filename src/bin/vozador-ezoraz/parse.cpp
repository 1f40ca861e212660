/*
 * Defines the command line from two tables, the global options and the commands with their
 * arguments, and builds a CLI11 App from them. parse_command_line first checks the raw words with
 * prepare_args and locates the command word with command_position. A `help` command is answered
 * from a fresh definition, and an unknown command word is refused. Otherwise CLI11 parses the
 * arguments, and cli_from_matches reads the results through Reader, falling back to the tables'
 * default texts. Errors are rendered the parser's way, with exit status 0 for help and version and
 * 2 otherwise. The file also holds the value readers, the defaults and the --network and --node
 * word parsers.
 */
#include "bin/vozador-ezoraz/parse.hpp"

#include "bin/vozador-ezoraz/terminal.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <utility>

namespace cli {

// The help footer uses this text, and `new` prints it for any node that is not the user's own.
const std::string_view kPrivacyNote =
    "Privacy: with the public node (and any node that is not yours), keys, balances, and which notes are yours stay "
    "on this computer, and shielded amounts and memos stay encrypted. The node sees your IP address, every "
    "transaction you send, your transparent addresses (the wallet asks for their coins by address) and the range "
    "of blocks the wallet downloads. Run your own vuvadere (--node own) to keep all of that to yourself.";

namespace {

constexpr std::string_view kProgram = "vozador-ezoraz";
constexpr std::string_view kAbout =
    "Tovalin wallet: transparent, Sapling and Orchard, using the public node, your own vuvadere or a node URL";

// ---- Value types ------------------------------------------------------------

enum class VType { Text, Path, U32, U64, Count, Socket, Flag };

// Every refused value is passed through util::quote_outside before it appears in a message.
std::string shown(std::string_view value) { return util::quote_outside(value); }

// The check the parser runs on every given value of a type: "" when the value
// is accepted, else the reason.
std::string refusal(VType type, std::string_view value) {
  // Each type has one check. Text must be valid UTF-8 and a path must be non-empty. U32 and U64
  // (and Count) must be decimals within their bounds, and Socket must be an IP address with a
  // port. Flags take no value and are not checked. The empty string means the value is accepted,
  // which is what a CLI11 validator expects.
  switch (type) {
    case VType::Text:
      if (util::utf8_valid_prefix(value) != value.size()) return "the value is not valid UTF-8 text";
      return {};
    case VType::Path:
      if (value.empty()) return "a path must not be empty";
      return {};
    case VType::U32:
      if (!read_u32(value)) return "invalid value '" + shown(value) + "': expected a decimal number from 0 to 4294967295";
      return {};
    case VType::U64:
    case VType::Count:
      if (!read_u64(value))
        return "invalid value '" + shown(value) + "': expected a decimal number from 0 to 18446744073709551615";
      return {};
    case VType::Socket:
      if (!read_socket_address(value))
        return "invalid value '" + shown(value) +
               "': expected an IP address with a port, such as 127.0.0.1:18735 or [::1]:18735";
      return {};
    case VType::Flag:
      return {};
  }
  return {};
}

// The lambda captures the type by value, so the validator stays valid after this call returns.
CLI::Validator validator(VType type) {
  // An empty description keeps the value name alone in the help.
  return CLI::Validator([type](std::string& v) { return refusal(type, v); }, "");
}

// ---- The definition tables --------------------------------------------------

struct ArgDef {
  // The snake_case id becomes both the long option name and, in upper case, the positional or
  // value name. Reader looks options up by the same id.
  std::string_view id;
  bool positional = false;
  VType type = VType::Text;
  // This text is shown in the help, and Reader::raw also returns it when the option is not given.
  // The tables therefore decide the defaults the commands see.
  std::optional<std::string_view> default_text;
  bool required = false;
  std::string_view help;
};

// One command: its name, an optional alias the help leaves out, the help text and its arguments.
struct CmdDef {
  std::string_view name;
  std::string_view alias;
  std::string_view about;
  std::vector<ArgDef> args;
};

// A flag never has a default and is never required.
ArgDef flag(std::string_view id, std::string_view help = {}) { return {id, false, VType::Flag, std::nullopt, false, help}; }

// Built once on first use, and the references handed out point into this static vector.
const std::vector<ArgDef>& global_options() {
  static const std::vector<ArgDef> opts = {
      {"network", false, VType::Text, "testnet", false, "testnet, regtest or mainnet"},
      {"wallet", false, VType::Path, std::nullopt, false,
       "Wallet file (default: <data dir>/vozador-ezoraz/<network>.wallet)"},
      {"node", false, VType::Text, std::nullopt, false,
       "How to reach a node: public (the default for new Testnet wallets), own (vuvadere on this computer, with its "
       "cookie) or custom (--node-url). Saved into the wallet"},
      {"node_url", false, VType::Text, std::nullopt, false,
       "Node URL for --node custom: https://..., or http:// on 127.0.0.1 only"},
      {"rpc_url", false, VType::Text, std::nullopt, false,
       "Your own vuvadere's RPC URL (loopback only); implies --node own. Saved into the wallet"},
      {"cookie", false, VType::Path, std::nullopt, false,
       "Path to your own vuvadere's .cookie file; implies --node own. Saved into the wallet"},
      flag("no_cookie", "Disable cookie auth (node has enable_cookie_auth = false)"),
      flag("testnet_allow_unshielded_coinbase",
           "Allow spending mature coinbase into transparent outputs for this command only. Only Tovalin Testnet "
           "before its network upgrade (NU1), and a Regtest node configured for it, accept this. Mainnet consensus "
           "requires mined coins to be shielded first, so this is refused there; the Testnet requires the same from "
           "NU1 on"),
      flag("regtest_shielded_only",
           "Regtest only: refuse transparent recipients, for a node run with `transparent_outputs_only_in_coinbase = "
           "true`. Mainnet and the Testnet follow their own rule (Testnet: from its network upgrade)"),
      flag("regtest_orchard_only",
           "Regtest only: behave as on Mainnet, which is Orchard only at every height: no Sapling payments, shields "
           "or change, and unified addresses with an Orchard receiver only. A Regtest node with NU2 is Orchard only "
           "from its NU2 height, which the wallet reads from the node without this"),
  };
  return opts;
}

// Several default texts are string_views into the static strings of the default_* functions, so
// those strings must outlive this table.
const std::vector<CmdDef>& command_table() {
  static const std::vector<CmdDef> table = {
      {"new", "", "Create a new wallet and show its 24-word seed once", {}},
      {"restore",
       "",
       "Restore a wallet from a seed phrase (read from the terminal or stdin)",
       {{"birthday", false, VType::U32, default_birthday(), false,
         "The wallet's birthday, the first block it can have received anything in (default 1, a full scan). The "
         "shielded scan starts 20 blocks below it (at block 1 at the lowest), so that a reorganisation reaching "
         "below that block is followed like any other"}}},
      {"import",
       "",
       "Import a WIF private key as printed by tovalin-keygen (read from the terminal or stdin)",
       {{"label", false, VType::Text, std::nullopt, false, {}}}},
      {"sign-message",
       "",
       "Sign a message (read from stdin) with a WIF private key, Bitcoin signmessage style with the \"Vudarav Adirez "
       "Adezida:\" prefix. Needs no wallet file. The key is read from TWALLET_WIF or the terminal and is never "
       "printed. Prints {\"address\", \"signature\"}",
       {}},
      {"addresses", "", "List wallet addresses", {}},
      {"balance", "", "Show balance (spendable, immature coinbase, shield-only coinbase, pending)", {}},
      {"history",
       "",
       "Show recent transactions",
       {{"limit", false, VType::Count, default_history_limit(), false, {}}}},
      {"receive",
       "mining-address",
       "Show the transparent mining address (first unused; Q1... on Mainnet, qm... on the Testnet). COINBASE ONLY: "
       "miners and pools pay block rewards to it, nothing else can (on Mainnet, and on the Testnet from its network "
       "upgrade NU1). Give payers your unified address (unified-address). Shield mined coins into Orchard with "
       "`shield`. --new always derives a fresh one. The address alone goes to standard output",
       {flag("new")}},
      {"send",
       "",
       "Send AMOUNT TLN to ADDRESS: a unified address (paid to its Orchard receiver) or, on the Testnet before NU2, "
       "a Sapling address. Mainnet, and the Testnet from NU2, are Orchard only. Payments are shielded-only on "
       "Mainnet, and on the Testnet from its network upgrade NU1: transparent addresses then only receive mined "
       "coins. Spends transparent funds, with shielded change, or shielded funds (Orchard, and Sapling on the "
       "Testnet before NU2) with --from-shielded",
       {{"address", true, VType::Text, std::nullopt, true, {}},
        {"amount", true, VType::Text, std::nullopt, true, "Amount in TLN, e.g. 1.5"},
        {"memo", false, VType::Text, std::nullopt, false,
         "Text memo (Sapling and unified recipients only, up to 512 bytes)"},
        flag("from_shielded", "Spend shielded notes (Sapling and Orchard) instead of transparent coins"),
        flag("yes", "Skip the confirmation prompt")}},
      {"sweep",
       "",
       "Send all spendable transparent funds to ADDRESS (no change). ADDRESS must be a unified (or, on the Testnet "
       "before NU2, Sapling) address where payments are shielded-only",
       {{"address", true, VType::Text, std::nullopt, true, {}},
        {"from", false, VType::Text, std::nullopt, false,
         "Only sweep the coins of this wallet address (e.g. an imported key)"},
        flag("yes")}},
      {"status", "", "Show the node's status and how far the wallet has scanned", {}},
      {"sync", "", "Sync with the node now (normally every command that needs it does this)", {}},
      {"z-address",
       "",
       "Show the Sapling (shielded) receive address. --new derives a fresh diversified one. The Testnet before NU2 "
       "and Regtest only: Mainnet, and the Testnet from NU2, are Orchard only, use unified-address",
       {flag("new")}},
      {"unified-address",
       "ua",
       "Show the unified address, the one to give payers: an Orchard receiver, plus a Sapling one on the Testnet "
       "before NU2; never a transparent one. --new moves to fresh receivers",
       {flag("new")}},
      {"shield",
       "",
       "Shield mined (mature coinbase) and other transparent coins into this wallet's Orchard address, in one step. "
       "Needed before mined coins can be spent (Mainnet rule). Coinbase matures 100 blocks after it was mined; "
       "immature coins wait for the next shield",
       {{"from", false, VType::Text, std::nullopt, false,
         "Only shield the coins of this wallet address (e.g. an imported key)"},
        {"pool", false, VType::Text, "orchard", false, "orchard (default) or, on the Testnet before NU2, sapling"},
        flag("yes")}},
      {"move-to-orchard",
       "",
       "Move every Sapling note into this wallet's Orchard address. On the Testnet Sapling notes can be spent only "
       "before NU2: from NU2 the network is Orchard only and a Sapling balance not moved can never be spent. Up to "
       "150 notes per transaction; repeats until none is left. Mined (transparent) coins are moved with `shield`",
       {flag("yes")}},
      {"rescan",
       "",
       "Forget the scan state (shielded notes, and the transparent height, unspent outputs and transaction records) "
       "and scan again. The scan starts 20 blocks below the block it is given (at block 1 at the lowest), so that a "
       "reorganisation reaching below that block is followed like any other. With BIRTHDAY, which is stored as the new "
       "birthday, it starts 20 blocks below BIRTHDAY. Without it the birthday stays, and the scan starts 20 blocks "
       "below the birthday, or lower where a payment the wallet still answers for (a pending payment, or an exchange "
       "withdrawal or shield not yet final that is mined or still pending) may lie: a payment can be mined only from "
       "20 blocks below the block it was built for up to its expiry height. A BIRTHDAY whose scan would start above "
       "that window of such a payment is refused, with nothing changed, as that scan could not see the payment mined; "
       "the error names the payment and the block to rescan from. Notes and deposits below the block a rescan starts "
       "at stay out of view, not lost, until a rescan from lower",
       {{"birthday", false, VType::U32, std::nullopt, false, {}}}},
      {"viewing-key",
       "",
       "Print this wallet's viewing keys, after a warning about what they reveal. Default: the unified full viewing "
       "key (quview1...), which shows every incoming and outgoing payment and the balance. --incoming: the unified "
       "incoming viewing key (quivk1...), which shows incoming payments only. --sapling: the Sapling-only forms "
       "(extended full viewing key qxviews1..., or with --incoming the bare incoming viewing key qivks1...). "
       "--json: every form at once, with the Sapling-only quivk1... a watch-only wallet can import. The passphrase "
       "is asked again. Viewing keys cannot spend",
       {flag("incoming"), flag("sapling"), flag("json")}},
      {"import-viewing-key",
       "",
       "Create a WATCH-ONLY wallet from a viewing key (read from TWALLET_VIEWING_KEY, the terminal or stdin): it "
       "scans from 20 blocks below --birthday, shows deposits and balances, and never spends. A full viewing key "
       "(quview1..., qxview...) also sees spends and outgoing payments; an incoming one (quivk1...) sees incoming "
       "payments only",
       {{"birthday", false, VType::U32, std::nullopt, true,
         "The block of the account's first transaction or earlier, stored as the birthday. The scan starts 20 "
         "blocks below it (at block 1 at the lowest), so that a reorganisation reaching below that block is "
         "followed like any other"}}},
      {"deposit-address",
       "",
       "Exchange: hand out a fresh deposit address (unified by default when the wallet has an Orchard key, else "
       "Sapling), recorded in the address book with --label",
       {{"kind", false, VType::Text, std::nullopt, false, "sapling or unified"},
        {"label", false, VType::Text, std::nullopt, false, {}},
        flag("json")}},
      {"deposit-addresses", "", "Exchange: the deposit address book", {flag("json")}},
      {"deposits",
       "",
       "Exchange: deposits after --cursor with at least --minconf confirmations (default 21, final), oldest first, "
       "and the next cursor. Syncs first",
       {{"cursor", false, VType::Text, std::nullopt, false, {}},
        {"minconf", false, VType::U32, default_minconf(), false, {}},
        {"limit", false, VType::Count, default_deposits_limit(), false, {}},
        flag("json")}},
      {"received",
       "",
       "Exchange: what one deposit address (or \"#<index>\") received",
       {{"address", true, VType::Text, std::nullopt, true, {}},
        {"minconf", false, VType::U32, default_minconf(), false, {}},
        flag("json")}},
      {"serve",
       "",
       "Exchange: run the local JSON-RPC server (see docs/exchange-integration.md). It keeps the wallet open and "
       "synced. Clients send \"Authorization: Bearer <token>\", the token from --token-file (default "
       "<wallet>.rpc-token, created with a fresh token if missing)",
       {{"listen", false, VType::Socket, std::nullopt, false,
         "Default 127.0.0.1:8735 (Mainnet) or 127.0.0.1:18735 (Testnet, Regtest)"},
        {"token_file", false, VType::Path, std::nullopt, false, {}},
        {"sync_interval", false, VType::U64, default_sync_interval(), false,
         "Seconds between sync rounds once caught up"},
        {"minconf", false, VType::U32, default_minconf(), false, "minconf when a request gives none"},
        flag("allow_non_loopback", "Listen on a non-loopback address (put TLS and access control in front of it)")}},
  };
  return table;
}

// Underscores become hyphens: "from_shielded" gives "--from-shielded".
std::string long_name(std::string_view id) {
  std::string s = "--";
  for (char c : id) s += c == '_' ? '-' : c;
  return s;
}

// Only ASCII lower-case letters change: "token_file" gives "TOKEN_FILE".
std::string upper(std::string_view id) {
  std::string s(id);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Flags get no check, default or requirement. Every other argument gets its type's validator, its
// default text and, where the table says so, a requirement.
void add_arg(CLI::App& app, const ArgDef& a) {
  CLI::Option* opt = nullptr;
  if (a.type == VType::Flag) {
    opt = app.add_flag(long_name(a.id));
  } else {
    opt = app.add_option(a.positional ? upper(a.id) : long_name(a.id));
    if (!a.positional) opt->type_name(upper(a.id));
    opt->check(validator(a.type));
    // The default only sets the text CLI11 shows. Reader::raw supplies the same text itself when
    // the option is absent.
    if (a.default_text) opt->default_str(std::string(*a.default_text));
    if (a.required) opt->required();
  }
  if (!a.help.empty()) opt->description(std::string(a.help));
}

// Lists commands by name only, so that the hidden aliases stay hidden.
class Formatter : public CLI::Formatter {
 public:
  // Each command is formatted by its name and description only, so aliases such as "ua" never
  // appear in the list.
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), sub->get_description(), get_column_width());
    return out.str();
  }
};

// ---- Arguments the parser would read differently ----------------------------

bool is_flag_name(std::string_view name) {
  // help and version are treated as flags too, so "--help=x" is refused the same way.
  if (name == "help" || name == "version") return true;
  // The comparison uses the long name without its leading "--". A flag of any command counts, not
  // only of the command being run.
  auto is = [&](const ArgDef& a) { return a.type == VType::Flag && long_name(a.id).substr(2) == name; };
  if (std::ranges::any_of(global_options(), is)) return true;
  for (const auto& c : command_table())
    if (std::ranges::any_of(c.args, is)) return true;
  return false;
}

// Prepares the arguments for the parser (everything after a bare "--" is left
// alone): a value attached to a flag ("--yes=true") and a word that starts with
// a hyphen and a digit ("-5", which would otherwise pass as a value) are
// refused; an empty attached value ("--memo=") becomes a separate empty value,
// as "--memo ''" is read.
std::expected<std::vector<std::string>, std::string> prepare_args(int argc, const char* const* argv) {
  // For example, "--yes=true" is refused and "--memo=" becomes "--memo" followed by "".
  // "--memo=hi" passes unchanged and "-5" is refused. After a bare "--", even "-5" passes.
  std::vector<std::string> out;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (options_end) {
      out.emplace_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      out.emplace_back(a);
      continue;
    }
    if (a.starts_with("--")) {
      const size_t eq = a.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view name = a.substr(2, eq - 2);
        if (is_flag_name(name)) return std::unexpected("--" + shown(name) + " takes no value; '" + shown(a) + "' gives it one");
        // An empty value after "=" is split off, so the parser sees the same two words as in
        // "--memo ''".
        if (eq + 1 == a.size()) {
          out.emplace_back(a.substr(0, eq));
          out.emplace_back();
          continue;
        }
      }
    } else if (a.size() > 1 && a[0] == '-' && a[1] >= '0' && a[1] <= '9') {
      return std::unexpected("unexpected argument '" + shown(a) +
                             "'; a value that begins with '-' goes after a bare '--' or is attached with '='");
    }
    out.emplace_back(a);
  }
  return out;
}

// ---- Reading the matches ----------------------------------------------------

struct Reader {
  // A reference to the root app or to one command's app. It must outlive the Reader.
  const CLI::App& app;

  // Options are looked up by long name first, then by the upper-case name of a positional.
  const CLI::Option* find(std::string_view id) const {
    if (const CLI::Option* o = app.get_option_no_throw(long_name(id))) return o;
    return app.get_option_no_throw(upper(id));
  }
  // The root app is matched against the global options table. A command's app is matched against
  // its own row of the command table, by name.
  const ArgDef* def(std::string_view id) const {
    auto in = [&](const std::vector<ArgDef>& v) -> const ArgDef* {
      for (const auto& a : v)
        if (a.id == id) return &a;
      return nullptr;
    };
    if (app.get_parent() == nullptr) return in(global_options());
    for (const auto& c : command_table())
      if (c.name == app.get_name()) return in(c.args);
    return nullptr;
  }
  // The value as typed, else the default text; none when neither exists.
  std::optional<std::string> raw(std::string_view id) const {
    const CLI::Option* o = find(id);
    // When an option is repeated, the last given value wins.
    if (o != nullptr && o->count() > 0 && !o->results().empty()) return o->results().back();
    const ArgDef* d = def(id);
    if (d != nullptr && d->default_text) return std::string(*d->default_text);
    return std::nullopt;
  }
  // Both absent values and values that cannot be read as numbers are reported with this
  // missing-argument error.
  static CliError missing(std::string_view id) {
    return {CliError::Kind::MissingRequiredArgument,
            "the following required argument was not provided: " + std::string(id)};
  }

  // An id not defined on this app is an error, not false. Being given at least once makes the flag
  // true.
  std::expected<bool, CliError> flag(std::string_view id) const {
    const CLI::Option* o = find(id);
    if (o == nullptr) return std::unexpected(missing(id));
    return o->count() > 0;
  }
  std::optional<std::string> text(std::string_view id) const { return raw(id); }
  std::expected<std::string, CliError> req_text(std::string_view id) const {
    auto v = raw(id);
    if (!v) return std::unexpected(missing(id));
    return std::move(*v);
  }
  std::optional<std::filesystem::path> path(std::string_view id) const {
    auto v = raw(id);
    if (!v) return std::nullopt;
    return std::filesystem::path(std::move(*v));
  }
  // An absent option without a default gives an empty optional, which is not an error. rescan's
  // birthday relies on this.
  std::expected<std::optional<uint32_t>, CliError> opt_u32(std::string_view id) const {
    auto v = raw(id);
    if (!v) return std::optional<uint32_t>();
    auto n = read_u32(*v);
    if (!n) return std::unexpected(missing(id));
    return n;
  }
  // Unlike opt_u32, an absent value is an error here. Defaults such as restore's birthday "1" keep
  // it from happening when the option is left out.
  std::expected<uint32_t, CliError> u32(std::string_view id) const {
    auto n = opt_u32(id);
    if (!n) return std::unexpected(n.error());
    if (!*n) return std::unexpected(missing(id));
    return **n;
  }
  std::expected<uint64_t, CliError> u64(std::string_view id) const {
    auto v = raw(id);
    std::optional<uint64_t> n = v ? read_u64(*v) : std::nullopt;
    if (!n) return std::unexpected(missing(id));
    return *n;
  }
  // An absent --listen gives an empty optional, which run_serve turns into its loopback default.
  std::expected<std::optional<cmd::SocketAddress>, CliError> socket(std::string_view id) const {
    auto v = raw(id);
    if (!v) return std::optional<cmd::SocketAddress>();
    auto a = read_socket_address(*v);
    if (!a) return std::unexpected(missing(id));
    return a;
  }
};

// Uses the GNU statement-expression extension. On failure it returns the error from the enclosing
// function; otherwise the whole expression yields the moved value.
#define VE_CLI_TRYV(expr)                                          \
  ({                                                               \
    auto ve_cli_r_ = (expr);                                       \
    if (!ve_cli_r_) return std::unexpected(std::move(ve_cli_r_).error()); \
    std::move(*ve_cli_r_);                                         \
  })

// Maps the parsed command's name to its Command variant. The ids read here must match the table's
// ids, or Reader reports them missing. Reads stop at the first error.
std::expected<Command, CliError> command_from(const CLI::App& sub) {
  const Reader r{sub};
  const std::string name = sub.get_name();
  if (name == "new") return cmd::New{};
  if (name == "restore") return cmd::Restore{.birthday = VE_CLI_TRYV(r.u32("birthday"))};
  if (name == "import") return cmd::Import{.label = r.text("label")};
  if (name == "sign-message") return cmd::SignMessage{};
  if (name == "addresses") return cmd::Addresses{};
  if (name == "balance") return cmd::Balance{};
  if (name == "history") return cmd::History{.limit = VE_CLI_TRYV(r.u64("limit"))};
  if (name == "receive") return cmd::Receive{.new_ = VE_CLI_TRYV(r.flag("new"))};
  if (name == "send") {
    cmd::Send c;
    c.address = VE_CLI_TRYV(r.req_text("address"));
    c.amount = VE_CLI_TRYV(r.req_text("amount"));
    c.memo = r.text("memo");
    c.from_shielded = VE_CLI_TRYV(r.flag("from_shielded"));
    c.yes = VE_CLI_TRYV(r.flag("yes"));
    return c;
  }
  if (name == "sweep") {
    cmd::Sweep c;
    c.address = VE_CLI_TRYV(r.req_text("address"));
    c.from = r.text("from");
    c.yes = VE_CLI_TRYV(r.flag("yes"));
    return c;
  }
  if (name == "status") return cmd::Status{};
  if (name == "sync") return cmd::Sync{};
  if (name == "z-address") return cmd::ZAddress{.new_ = VE_CLI_TRYV(r.flag("new"))};
  if (name == "unified-address") return cmd::UnifiedAddress{.new_ = VE_CLI_TRYV(r.flag("new"))};
  if (name == "shield") {
    cmd::Shield c;
    c.from = r.text("from");
    // pool has the default "orchard", so req_text succeeds when --pool is not given.
    c.pool = VE_CLI_TRYV(r.req_text("pool"));
    c.yes = VE_CLI_TRYV(r.flag("yes"));
    return c;
  }
  if (name == "move-to-orchard") return cmd::MoveToOrchard{.yes = VE_CLI_TRYV(r.flag("yes"))};
  // rescan's birthday has no default, so leaving it out gives an empty optional rather than an
  // error.
  if (name == "rescan") return cmd::Rescan{.birthday = VE_CLI_TRYV(r.opt_u32("birthday"))};
  if (name == "viewing-key") {
    cmd::ViewingKey c;
    c.incoming = VE_CLI_TRYV(r.flag("incoming"));
    c.sapling = VE_CLI_TRYV(r.flag("sapling"));
    c.json = VE_CLI_TRYV(r.flag("json"));
    return c;
  }
  if (name == "import-viewing-key") return cmd::ImportViewingKey{.birthday = VE_CLI_TRYV(r.u32("birthday"))};
  if (name == "deposit-address") {
    cmd::DepositAddress c;
    c.kind = r.text("kind");
    c.label = r.text("label");
    c.json = VE_CLI_TRYV(r.flag("json"));
    return c;
  }
  if (name == "deposit-addresses") return cmd::DepositAddresses{.json = VE_CLI_TRYV(r.flag("json"))};
  if (name == "deposits") {
    cmd::Deposits c;
    c.cursor = r.text("cursor");
    c.minconf = VE_CLI_TRYV(r.u32("minconf"));
    c.limit = VE_CLI_TRYV(r.u64("limit"));
    c.json = VE_CLI_TRYV(r.flag("json"));
    return c;
  }
  if (name == "received") {
    cmd::Received c;
    c.address = VE_CLI_TRYV(r.req_text("address"));
    c.minconf = VE_CLI_TRYV(r.u32("minconf"));
    c.json = VE_CLI_TRYV(r.flag("json"));
    return c;
  }
  if (name == "serve") {
    cmd::Serve c;
    c.listen = VE_CLI_TRYV(r.socket("listen"));
    c.token_file = r.path("token_file");
    c.sync_interval = VE_CLI_TRYV(r.u64("sync_interval"));
    c.minconf = VE_CLI_TRYV(r.u32("minconf"));
    c.allow_non_loopback = VE_CLI_TRYV(r.flag("allow_non_loopback"));
    return c;
  }
  // Any name not handled above, including "help", ends up here.
  return std::unexpected(CliError{CliError::Kind::InvalidSubcommand, "the subcommand '" + name + "' wasn't recognized"});
}

// The words after a `help` command (its position among the arguments given):
// the names of the command whose help to show. Global options may stand
// among them; any other option is refused.
std::expected<std::vector<std::string>, std::string> help_words(const std::vector<std::string>& args, size_t at) {
  std::vector<std::string> names;
  for (size_t i = at + 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") continue;
    if (a.starts_with("-")) {
      // The name is the part between "--" and "=", or between "--" and the end when there is no
      // "=".
      const std::string name = a.substr(2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2);
      const ArgDef* g = nullptr;
      for (const auto& d : global_options())
        if (a.starts_with("--") && long_name(d.id).substr(2) == name) g = &d;
      if (g == nullptr) return std::unexpected("unexpected argument '" + shown(a) + "'");
      // A global option that takes a value and has no "=" uses the next word as that value, so the
      // next word is skipped.
      if (g->type != VType::Flag && a.find('=') == std::string::npos) ++i;
      continue;
    }
    names.push_back(a);
  }
  return names;
}

// Where the command word stands among the prepared arguments, when there is
// one: the first word that is neither an option nor a global option's value.
std::optional<size_t> command_position(const std::vector<std::string>& args) {
  // For "--network testnet send" the answer is 2. Single-hyphen words and options with "=" are
  // passed over. A bare "--" before any command word means there is none.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return std::nullopt;
    if (!a.starts_with("-")) return i;
    if (!a.starts_with("--") || a.find('=') != std::string::npos) continue;
    for (const auto& d : global_options())
      if (d.type != VType::Flag && long_name(d.id) == a) ++i;
  }
  return std::nullopt;
}

// The refusal of a word that stands where a command name belongs.
std::string unrecognized_command(std::string_view word) {
  return "the subcommand '" + shown(word) + "' wasn't recognized";
}

// Whether `word` names a command of the definition (an alias included).
bool names_command(CLI::App& app, std::string_view word) {
  // check_name also matches aliases, so "ua" names unified-address.
  for (CLI::App* s : app.get_subcommands({}))
    if (s->check_name(std::string(word))) return true;
  return false;
}

// Whether the words before `at` are global options (with their values) and
// nothing else.
bool only_global_options_before(const std::vector<std::string>& args, size_t at) {
  // For example, "--network testnet foo" with at = 2 gives true, so "foo" is refused as an unknown
  // command. "--yes foo" gives false and is left to the parser.
  for (size_t i = 0; i < at; ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) return false;
    const size_t eq = a.find('=');
    const ArgDef* g = nullptr;
    for (const auto& d : global_options())
      if (long_name(d.id) == a.substr(0, eq)) g = &d;
    if (g == nullptr) return false;
    if (g->type != VType::Flag && eq == std::string::npos) ++i;
  }
  return true;
}

// The help of the command named (the program's own help without a name),
// from a definition that has parsed nothing.
std::expected<std::string, std::string> help_text(const std::vector<std::string>& names) {
  // A fresh definition is used, so no parse state leaks into the help text.
  auto app = define_cli();
  if (names.empty()) return app->help();
  // Only one name is accepted: "help send extra" is refused at "extra".
  if (names.size() > 1) return std::unexpected("unexpected argument '" + shown(names[1]) + "'");
  for (CLI::App* s : app->get_subcommands({})) {
    // The help command itself is excluded, so "help help" is reported as unrecognized. The program
    // name is the prefix of the command's usage line.
    if (s->check_name(names[0]) && s->get_name() != "help") return s->help(std::string(kProgram));
  }
  return std::unexpected(unrecognized_command(names[0]));
}

// The first caller writes the decimal text into the slot. Later callers get the same string
// without rewriting it, and the reference stays valid for the whole program.
const std::string& decimal_once(std::once_flag& once, std::string& slot, uint64_t n) {
  std::call_once(once, [&] { slot = std::to_string(n); });
  return slot;
}

}  // namespace

// ---- Defaults ---------------------------------------------------------------

const std::string& default_birthday() {
  // The text lives in a function-local static because the command table holds a string_view into
  // it.
  static std::once_flag once;
  static std::string s;
  // Birthday 1 is the first block, which means a full scan.
  return decimal_once(once, s, uint32_t{1});
}
const std::string& default_minconf() {
  static std::once_flag once;
  static std::string s;
  return decimal_once(once, s, uint32_t{21});
}
const std::string& default_deposits_limit() {
  static std::once_flag once;
  static std::string s;
  // The deposits limit is 100, the sync interval 15 seconds and the history limit 20, each kept as
  // decimal text the same way.
  return decimal_once(once, s, size_t{100});
}
const std::string& default_sync_interval() {
  static std::once_flag once;
  static std::string s;
  return decimal_once(once, s, uint64_t{15});
}
const std::string& default_history_limit() {
  static std::once_flag once;
  static std::string s;
  return decimal_once(once, s, size_t{20});
}

// ---- Value readers ----------------------------------------------------------

namespace {
// Decimal digits with an optional leading "+".
std::optional<uint64_t> read_decimal(std::string_view text, uint64_t max) {
  // One leading "+" is dropped, so "+5" reads as 5. Everything after it is left to
  // util::parse_decimal with the given maximum.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return util::parse_decimal(text, max);
}
}  // namespace

std::optional<uint32_t> read_u32(std::string_view text) {
  auto v = read_decimal(text, UINT32_MAX);
  if (!v) return std::nullopt;
  // The cast keeps the value because read_decimal was bounded by UINT32_MAX.
  return static_cast<uint32_t>(*v);
}

std::optional<uint64_t> read_u64(std::string_view text) { return read_decimal(text, UINT64_MAX); }

std::optional<cmd::SocketAddress> read_socket_address(std::string_view text) {
  // The last colon splits host from port, so IPv6 colons stay in the host. "[::1]:18735" gives
  // host "::1", port 18735 and ipv6.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port_text = text.substr(colon + 1);
  // Unlike other numbers, a port with a leading "+" is refused. The port may range from 0 to
  // 65535.
  if (port_text.empty() || port_text[0] == '+') return std::nullopt;
  auto port = read_decimal(port_text, 65535);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  cmd::SocketAddress a;
  a.port = static_cast<uint16_t>(*port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    a.ipv6 = true;
  }
  // An embedded NUL is refused because c_str() would end the text there, and inet_pton would see a
  // shorter host.
  if (host.empty() || host.find('\0') != std::string_view::npos) return std::nullopt;
  a.host = std::string(host);
  unsigned char buf[16];
  // Only a literal address is accepted, since inet_pton returns 1 only on success. A name such as
  // "localhost", or an IPv6 address without brackets, is refused.
  if (inet_pton(a.ipv6 ? AF_INET6 : AF_INET, a.host.c_str(), buf) != 1) return std::nullopt;
  return a;
}

// ---- The definition ---------------------------------------------------------

void define_commands(CLI::App& root) {
  // Each table row becomes a subcommand with its optional alias and its arguments, in table order.
  for (const auto& c : command_table()) {
    CLI::App* sub = root.add_subcommand(std::string(c.name), std::string(c.about));
    if (!c.alias.empty()) sub->alias(std::string(c.alias));
    for (const auto& a : c.args) add_arg(*sub, a);
  }
}

std::unique_ptr<CLI::App> define_cli() {
  auto app = std::make_unique<CLI::App>(std::string(kAbout), std::string(kProgram));
  app->formatter(std::make_shared<Formatter>());
  // Sets the width of the column that holds option and command names in the help.
  app->get_formatter()->column_width(36);
  // Inherited by every command: an option the command does not know is
  // handed up to the top level, so the global options may follow the command.
  app->fallthrough();
  for (const auto& a : global_options()) add_arg(*app, a);
  define_commands(*app);
  // Listed here; `parse_command_line` reads it (the parser would take the
  // command names after it for commands to run).
  app->add_subcommand("help", "Print this message or the help of the given command");
  // Exactly one command is required per run.
  app->require_subcommand(1);
  app->set_version_flag("-V,--version", std::string(kProgram) + " " + VE_VERSION);
  app->footer(std::string(kPrivacyNote));
  return app;
}

// Reads the global options from the root app and then the one parsed command. network always has
// the default text "testnet", so a missing network is an error only when the table lacks it.
std::expected<Cli, CliError> cli_from_matches(const CLI::App& app) {
  const Reader r{app};
  Cli cli;
  auto network = r.text("network");
  if (!network) return std::unexpected(Reader::missing("network"));
  cli.network = std::move(*network);
  cli.wallet = r.path("wallet");
  cli.node = r.text("node");
  cli.node_url = r.text("node_url");
  cli.rpc_url = r.text("rpc_url");
  cli.cookie = r.path("cookie");
  cli.no_cookie = VE_CLI_TRYV(r.flag("no_cookie"));
  cli.testnet_allow_unshielded_coinbase = VE_CLI_TRYV(r.flag("testnet_allow_unshielded_coinbase"));
  cli.regtest_shielded_only = VE_CLI_TRYV(r.flag("regtest_shielded_only"));
  cli.regtest_orchard_only = VE_CLI_TRYV(r.flag("regtest_orchard_only"));
  const auto subs = app.get_subcommands();
  if (subs.empty())
    return std::unexpected(
        CliError{CliError::Kind::MissingSubcommand, "a subcommand is required but one was not provided"});
  cli.command = VE_CLI_TRYV(command_from(*subs.front()));
  return cli;
}

namespace {
// Renders a parser error (help and version among them) the parser's way, on
// the checked output functions; the exit status is 0 for help and version,
// else 2.
int render(const CLI::App& app, const CLI::Error& e) {
  std::ostringstream out, err;
  // CLI11 writes the message to out or err and returns its exit code, which is 0 for help and
  // version.
  const int code = app.exit(e, out, err);
  print_out(out.str());
  // The parser quotes refused words as they were given: each line of its
  // message is cleaned and bounded (the usage lines are far shorter).
  constexpr size_t kMaxErrorLineChars = 1000;
  const std::string text = err.str();
  std::string shown_err;
  for (size_t start = 0; start < text.size();) {
    // When no newline follows, find gives npos, and min turns it into the end of the text. A final
    // newline is kept because the last piece is followed by one.
    const size_t end = std::min(text.find('\n', start), text.size());
    shown_err += util::quote_outside(std::string_view(text).substr(start, end - start), kMaxErrorLineChars);
    if (end < text.size()) shown_err += '\n';
    start = end + 1;
  }
  print_err(shown_err);
  return code == 0 ? 0 : 2;
}
}  // namespace

std::variant<Cli, int> parse_command_line(int argc, const char* const* argv) {
  auto app = define_cli();
  // Only the program name was given.
  if (argc <= 1) {
    // No arguments at all: the help instead of an error message, still a
    // command-line error.
    print_err(app->help());
    return 2;
  }
  auto args = prepare_args(argc, argv);
  try {
    // These refusals are thrown as ArgumentMismatch, so they are rendered like the parser's own
    // errors and exit with status 2.
    if (!args) throw CLI::ArgumentMismatch(args.error());
    const std::optional<size_t> at = command_position(*args);
    // `help` is answered here, because the parser would take the words after it for commands to
    // run.
    if (at && (*args)[*at] == "help") {
      auto names = help_words(*args, *at);
      if (!names) throw CLI::ArgumentMismatch(names.error());
      auto text = help_text(*names);
      if (!text) throw CLI::ArgumentMismatch(text.error());
      print_out(*text);
      return 0;
    }
    // The parser would take a word that names no command for a stray value
    // and report only that a command is missing. Any other option before the
    // word (help and version among them) is left to the parser.
    if (at && !names_command(*app, (*args)[*at]) && only_global_options_before(*args, *at))
      throw CLI::ArgumentMismatch(unrecognized_command((*args)[*at]));
    // The vector overload of CLI11's parse expects the arguments in reverse order, since it
    // consumes them from the back.
    std::vector<std::string> reversed(args->rbegin(), args->rend());
    app->parse(reversed);
  } catch (const CLI::ParseError& e) {
    return render(*app, e);
  }
  auto cli = cli_from_matches(*app);
  if (!cli) {
    // Rendered against a definition that has parsed nothing, so that the
    // usage text is the program's.
    auto fresh = define_cli();
    // The error kind only picks the message type CLI11 renders. Both branches exit with status 2.
    if (cli.error().kind == CliError::Kind::InvalidSubcommand) {
      render(*fresh, CLI::ArgumentMismatch(cli.error().message));
    } else {
      render(*fresh, CLI::RequiredError(cli.error().message, CLI::ExitCodes::RequiredError));
    }
    return 2;
  }
  return std::move(*cli);
}

// ---- Words of --network and --node ------------------------------------------

namespace {
std::string ascii_lower(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

util::Result<chainspec::Network> parse_network(std::string_view text) {
  // Matching ignores case, so "TestNet" and "MAIN" are accepted. The error quotes the lowered
  // text.
  const std::string s = ascii_lower(text);
  if (s == "test" || s == "testnet") return chainspec::Network::Testnet;
  if (s == "regtest") return chainspec::Network::Regtest;
  if (s == "main" || s == "mainnet") return chainspec::Network::Mainnet;
  return util::fail(util::WalletError::internal("unknown network " + util::quote_outside(s)));
}

util::Result<records::NodeMode> parse_node_mode(std::string_view text) {
  const std::string s = ascii_lower(text);
  if (s == "public") return records::NodeMode::Public;
  // Three words select the user's own node, and the error suggests only "own".
  if (s == "own" || s == "local" || s == "own-node") return records::NodeMode::OwnNode;
  if (s == "custom") return records::NodeMode::Custom;
  return util::fail(util::WalletError::invalid_node_url("unknown node mode " + util::quote_outside(s) + "; use public, own or custom"));
}

}  // namespace cli
