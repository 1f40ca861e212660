// The dispatcher: node settings from the node options, the order of the steps
// that open a wallet, and the one "error: " line of a failed command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bin/vozador-ezoraz/dispatch.hpp"
#include "cli/cli_support.hpp"

namespace {

using clitest::Home;
using clitest::Outcome;
using clitest::run_program;
using records::NodeMode;
using records::RpcConfig;

// Every node-option refusal reaches the user through the invalid-node-URL error, even one about
// mode words or cookies. Its one line is therefore this prefix followed by the particular reason,
// which the refusal rows below append.
constexpr std::string_view kInvalidUrl = "error: node URL must use https (http only on 127.0.0.1/localhost/[::1]): ";

// The node options of one row, as the parser hands them on.
struct NodeOptions {
  // Each field stands for the option of the same name. nullopt means the option was not given,
  // which differs from an empty value: an empty --node is refused as an unknown mode.
  std::optional<std::string> node, node_url, rpc_url;
  std::optional<std::filesystem::path> cookie;
  bool no_cookie = false;
};

// Only the node options are copied into a default Cli, and the command is fixed to Balance, so
// select_node_settings sees every other field at its default; the network is handed to it
// separately.
cli::Cli cli_with(const NodeOptions& o) {
  cli::Cli c;
  c.node = o.node;
  c.node_url = o.node_url;
  c.rpc_url = o.rpc_url;
  c.cookie = o.cookie;
  c.no_cookie = o.no_cookie;
  c.command = cli::cmd::Balance{};
  return c;
}

// Starts from the network's own_node default and replaces the URL when one is given. The cookie
// path is either left at the default (keep_default_cookie true) or set to cookie, where nullopt
// clears it. For example, own_with(Mainnet, nullopt, nullopt, false) is the default with no cookie
// path, the result expected for --cookie together with --no-cookie.
RpcConfig own_with(chainspec::Network net, std::optional<std::string> url, std::optional<std::string> cookie,
                   bool keep_default_cookie) {
  RpcConfig c = RpcConfig::own_node(net);
  if (url) c.url = *url;
  if (!keep_default_cookie) c.cookie_path = cookie;
  return c;
}

TEST(NodeSettings, ExplicitSettingsFollowTheNodeOptions) {
  using chainspec::Network;
  struct Row {
    std::string name;
    Network net;
    NodeOptions opts;
    std::optional<RpcConfig> want;
  };
  // The rows show the precedence. --rpc-url or --cookie alone imply the own node, and --node-url
  // alone implies a custom node with its spaces and trailing slashes stripped. An explicit --node
  // public or own leaves --node-url unused. Mode words match in any case, and "local" names the
  // own node.
  const Row rows[] = {
      {"none", Network::Testnet, {}, std::nullopt},
      {"rpc-url implies own", Network::Testnet, {.rpc_url = "http://127.0.0.1:9"},
       own_with(Network::Testnet, "http://127.0.0.1:9", std::nullopt, true)},
      {"cookie implies own", Network::Regtest, {.cookie = "/c/.cookie"},
       own_with(Network::Regtest, std::nullopt, "/c/.cookie", false)},
      {"no-cookie wins over cookie", Network::Mainnet, {.cookie = "/c/.cookie", .no_cookie = true},
       own_with(Network::Mainnet, std::nullopt, std::nullopt, false)},
      {"node-url implies custom", Network::Regtest, {.node_url = " https://node.example/// "},
       *RpcConfig::custom("https://node.example")},
      {"public ignores node-url", Network::Testnet, {.node = "PUBLIC", .node_url = "https://node.example"},
       *RpcConfig::public_node(Network::Testnet)},
      {"own ignores node-url", Network::Testnet, {.node = "own", .node_url = "https://node.example"},
       RpcConfig::own_node(Network::Testnet)},
      {"own with rpc-url", Network::Testnet, {.node = "local", .rpc_url = "http://localhost:1"},
       own_with(Network::Testnet, "http://localhost:1", std::nullopt, true)},
  };
  // When a row names a node, a new wallet must get those same settings, so for_new_wallet is
  // compared only then.
  for (const auto& row : rows) {
    auto s = cli::select_node_settings(cli_with(row.opts), row.net);
    ASSERT_TRUE(s) << row.name << ": " << s.error().message();
    EXPECT_EQ(s->explicit_settings, row.want) << row.name;
    if (row.want) {
      EXPECT_EQ(s->for_new_wallet, *row.want) << row.name;
    }
  }
}

// With no node option, a new wallet's node depends on the network: the public node on the Testnet,
// and the own-node default on Regtest and Mainnet, which have no public node.
TEST(NodeSettings, NewWalletsWithoutNodeOptions) {
  using chainspec::Network;
  const auto testnet = cli::select_node_settings(cli_with({}), Network::Testnet);
  ASSERT_TRUE(testnet);
  EXPECT_EQ(testnet->for_new_wallet, *RpcConfig::public_node(Network::Testnet));
  for (Network net : {Network::Regtest, Network::Mainnet}) {
    const auto s = cli::select_node_settings(cli_with({}), net);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->for_new_wallet, RpcConfig::own_node(net));
  }
}

// Each message is the reason carried inside invalid_node_url. An unknown mode is repeated
// lowercased ("Private" becomes "private"), and an empty mode leaves nothing between the words. A
// non-local http URL is reported as the URL alone. Cookie options and --rpc-url are refused beside
// any mode but own.
TEST(NodeSettings, RefusedCombinations) {
  using chainspec::Network;
  struct Row {
    Network net;
    NodeOptions opts;
    std::string message;
  };
  const Row rows[] = {
      {Network::Testnet, {.node = "public", .rpc_url = "http://127.0.0.1:1"},
       "--rpc-url, --cookie and --no-cookie are for --node own"},
      {Network::Testnet, {.node = "custom", .no_cookie = true}, "--rpc-url, --cookie and --no-cookie are for --node own"},
      {Network::Testnet, {.node = "custom"}, "--node custom needs --node-url"},
      {Network::Testnet, {.node = "Private"}, "unknown node mode private; use public, own or custom"},
      {Network::Testnet, {.node = ""}, "unknown node mode ; use public, own or custom"},
      {Network::Testnet, {.node_url = "http://node.example"}, "http://node.example"},
  };
  for (const auto& row : rows) {
    auto s = cli::select_node_settings(cli_with(row.opts), row.net);
    ASSERT_FALSE(s) << row.message;
    EXPECT_EQ(s.error(), util::WalletError::invalid_node_url(row.message));
  }
  // Asking for the public node where none exists gives a different error, no_public_node, on both
  // networks that lack one.
  for (Network net : {Network::Regtest, Network::Mainnet}) {
    auto s = cli::select_node_settings(cli_with({.node = "public"}), net);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), util::WalletError::no_public_node(net));
  }
}

// ---- The program with a wallet file ----------------------------------------------

class Dispatch : public ::testing::Test {
 protected:
  // Declared before the paths because members are built in declaration order and each path is
  // taken from this home's folder.
  Home home;
  std::filesystem::path testnet_wallet = home.dir() / "w" / "testnet.wallet";
  std::filesystem::path regtest_wallet = home.dir() / "w" / "regtest.wallet";
  std::filesystem::path mainnet_wallet = home.dir() / "w" / "mainnet.wallet";

  // Writes one sealed, seeded wallet per network under one passphrase, so a test can point a run
  // at a file whose network differs from the run's.
  void SetUp() override {
    clitest::make_wallet(testnet_wallet, chainspec::Network::Testnet);
    clitest::make_wallet(regtest_wallet, chainspec::Network::Regtest);
    clitest::make_wallet(mainnet_wallet, chainspec::Network::Mainnet);
  }

  // The passphrase travels in the TWALLET_PASSPHRASE variable. Without it, and with no input
  // given, standard input is /dev/null, so a passphrase read finds nothing and the run fails with
  // "empty passphrase". The tests use that failure to tell which checks come before the
  // passphrase.
  Outcome run(std::vector<std::string> args, bool with_passphrase = true) {
    clitest::Run r{.args = std::move(args)};
    if (with_passphrase) r.env["TWALLET_PASSPHRASE"] = std::string(opentest::kPass);
    return run_program(home, r);
  }

  // A failed command must end by itself with status 1, not through a signal. It must write exactly
  // this one line and its line feed to standard error.
  static void expect_error(const Outcome& o, std::string_view line) {
    EXPECT_EQ(o.signal, 0) << o;
    EXPECT_EQ(o.status, 1) << o;
    EXPECT_EQ(o.err, std::string(line) + "\n") << o;
  }
};

// Explicit node settings are saved before the run switches are checked, so a
// switch refused on the Testnet leaves the saved settings behind.
TEST_F(Dispatch, ExplicitNodeSettingsAreSavedIntoTheWalletFile) {
  // The switch is refused on the Testnet wallet in every row, so this line is the expected ending
  // of each run; the test judges the file left behind.
  const std::string refusal =
      "error: internal error: --regtest-shielded-only is for Regtest; Mainnet and the Testnet follow their own rule";
  struct Row {
    std::vector<std::string> options;
    RpcConfig want;
  };
  // Own-node settings are stored with a cookie path under the cache folder of the test's home,
  // taken from XDG_CACHE_HOME, so the expectations set that path on the own_node value.
  const std::string cookie = (home.dir() / "cache" / "zebra" / ".cookie").string();
  RpcConfig own = RpcConfig::own_node(chainspec::Network::Testnet);
  own.cookie_path = cookie;
  RpcConfig own_url = own;
  own_url.url = "http://127.0.0.1:9";
  RpcConfig own_no_cookie = own;
  own_no_cookie.cookie_path.reset();
  // --cookie followed by --no-cookie stores no cookie path, and --node-url loses its trailing
  // slash. With --node own, a --node-url is dropped, leaving the plain own-node settings.
  const Row rows[] = {
      {{"--rpc-url", "http://127.0.0.1:9"}, own_url},
      {{"--cookie", "/c/.cookie", "--no-cookie"}, own_no_cookie},
      {{"--node-url", "https://node.example/"}, *RpcConfig::custom("https://node.example")},
      {{"--node", "own", "--node-url", "https://node.example"}, own},
  };
  for (const auto& row : rows) {
    // All rows use the same file, so each run must overwrite what the row before it saved. The
    // node options come after the refused switch and still take effect first.
    std::vector<std::string> args{"--wallet", testnet_wallet.string(), "addresses", "--regtest-shielded-only"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    expect_error(run(args), refusal);
    const auto stored = opentest::read_data(testnet_wallet);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->rpc, row.want) << row.options[0];
  }
}

TEST_F(Dispatch, OptionRefusalsComeBeforeThePassphrase) {
  // Without a passphrase variable and with empty standard input, a passphrase
  // read would fail "empty passphrase"; these fail before that.
  struct Row {
    std::vector<std::string> args;
    std::string line;
  };
  // The network word "reg" is refused while "regtest" is accepted. The "new" command is refused
  // for a non-local http URL like every other command.
  const Row rows[] = {
      {{"--network", "reg", "balance"}, "error: internal error: unknown network reg"},
      {{"--node", "public", "--rpc-url", "http://127.0.0.1:1", "balance"},
       std::string(kInvalidUrl) + "--rpc-url, --cookie and --no-cookie are for --node own"},
      {{"sign-message", "--node", "custom"}, std::string(kInvalidUrl) + "--node custom needs --node-url"},
      {{"--network", "regtest", "--node", "public", "balance"},
       "error: there is no public node for Regtest yet; use your own node"},
      {{"new", "--node-url", "http://node.example"}, std::string(kInvalidUrl) + "http://node.example"},
  };
  for (const auto& row : rows) {
    auto args = row.args;
    args.insert(args.begin(), {"--wallet", testnet_wallet.string()});
    expect_error(run(args, false), row.line);
  }
}

TEST_F(Dispatch, WalletOfAnotherNetworkIsRefusedAfterThePassphrase) {
  // A wallet of another network is refused only once the passphrase has opened it; the same run
  // without the passphrase ends at "empty passphrase". The message names the file's network first
  // and the run's second. With no --network, the run is on the Testnet.
  expect_error(run({"--wallet", regtest_wallet.string(), "balance"}),
               "error: address is for Regtest, but this wallet is on Testnet");
  expect_error(run({"--network", "mainnet", "--wallet", testnet_wallet.string(), "balance"}),
               "error: address is for Testnet, but this wallet is on Mainnet");
  expect_error(run({"--wallet", testnet_wallet.string(), "balance"}, false), "error: internal error: empty passphrase");
}

TEST_F(Dispatch, MissingWalletFileIsReportedAfterThePassphrase) {
  const auto missing = home.dir() / "nothing" / "testnet.wallet";
  // Whether the file exists is checked only after a passphrase is in hand. A missing file without
  // one gives the passphrase error; with one, it gives the path.
  expect_error(run({"--wallet", missing.string(), "history"}, false), "error: internal error: empty passphrase");
  expect_error(run({"--wallet", missing.string(), "history"}), "error: wallet file not found: " + missing.string());
  // Without --wallet the network's file in the data folder is meant.
  const auto default_path = home.dir() / "data" / "vozador-ezoraz" / "regtest.wallet";
  // The data folder comes from XDG_DATA_HOME, then a folder named after the program, then the
  // network's lowercase name with ".wallet".
  expect_error(run({"--network", "regtest", "balance"}), "error: wallet file not found: " + default_path.string());
  expect_error(run({"--wallet", testnet_wallet.string(), "balance"}, false), "error: internal error: empty passphrase");
  clitest::Run wrong{.args = {"--wallet", testnet_wallet.string(), "balance"}, .env = {{"TWALLET_PASSPHRASE", "nope"}}};
  expect_error(run_program(home, wrong), "error: wrong passphrase (or the wallet file was modified)");
}

// Each row pairs a run switch with a network it does not belong to. With no node option given, the
// refused switch leaves the file byte for byte as it was, unlike the saving test above.
TEST_F(Dispatch, RunSwitchesAreRefusedOffTheirNetworks) {
  struct Row {
    std::filesystem::path wallet;
    std::string network;
    std::string flag;
    std::string line;
  };
  const Row rows[] = {
      {mainnet_wallet, "mainnet", "--testnet-allow-unshielded-coinbase",
       "error: internal error: Mainnet consensus requires mined coins to be shielded first; the unshielded-coinbase "
       "exception is Testnet/Regtest only"},
      {testnet_wallet, "testnet", "--regtest-orchard-only",
       "error: internal error: --regtest-orchard-only is for Regtest; Mainnet and the Testnet follow their own rule"},
      {mainnet_wallet, "mainnet", "--regtest-shielded-only",
       "error: internal error: --regtest-shielded-only is for Regtest; Mainnet and the Testnet follow their own rule"},
  };
  for (const auto& row : rows) {
    const auto before = testsupport::read_file(row.wallet);
    expect_error(run({"--network", row.network, "--wallet", row.wallet.string(), "status", row.flag}), row.line);
    EXPECT_EQ(testsupport::read_file(row.wallet), before) << "no node option: the file stays as it was";
  }
}

TEST_F(Dispatch, WatchOnlyNoticeComesFirstOnStandardError) {
  const auto watch = home.dir() / "w" / "watch.wallet";
  clitest::make_watch_only_wallet(watch, chainspec::Network::Regtest);
  // Only the signal is checked, not the status, so the notice must come first on standard error
  // whatever the balance command ends with.
  const auto o = run({"--network", "regtest", "--wallet", watch.string(), "balance"});
  EXPECT_EQ(o.signal, 0) << o;
  EXPECT_TRUE(clitest::starts_with(o.err, "(watch-only wallet: it cannot spend)\n")) << o;
  // A seeded wallet shows no notice.
  const auto seeded = run({"--network", "regtest", "--wallet", regtest_wallet.string(), "balance"});
  EXPECT_EQ(seeded.err.find("watch-only"), std::string::npos) << seeded;
}

TEST_F(Dispatch, ExchangeCommandsOpenTheWalletFirst) {
  // Each exchange command runs on the Regtest wallet without --network, that is, on the Testnet.
  // Getting the network-mismatch line from each shows that it opens the wallet before its own
  // work. "received" needs an argument, here "#0".
  for (std::vector<std::string> command :
       {std::vector<std::string>{"deposit-address"}, {"deposit-addresses"}, {"deposits"}, {"received", "#0"}, {"serve"}}) {
    command.insert(command.begin(), {"--wallet", regtest_wallet.string()});
    expect_error(run(command), "error: address is for Regtest, but this wallet is on Testnet");
  }
}

}  // namespace
