// The command-line definition: what the parser accepts, what it hands on,
// and what it refuses with status 2.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "bin/vozador-ezoraz/parse.hpp"
#include "cli/cli_support.hpp"

namespace {

using cli::Cli;

// Either cli holds the parsed line and status stays -1, or cli is empty and status is the exit
// status the parser chose. out and err hold what it printed on the way, captured rather than
// shown.
struct Parsed {
  std::optional<Cli> cli;
  int status = -1;
  std::string out;
  std::string err;
};

// Puts a program name in front as argv[0] and captures both standard streams through gtest's
// internal capture while parse_command_line runs. It then splits the variant result into a Cli or
// an int status. The c_str pointers stay valid because args outlives the call.
Parsed parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"vozador-ezoraz"};
  for (const auto& a : args) argv.push_back(a.c_str());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = cli::parse_command_line(static_cast<int>(argv.size()), argv.data());
  Parsed p;
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  if (auto* c = std::get_if<Cli>(&r)) {
    p.cli = std::move(*c);
  } else {
    p.status = std::get<int>(r);
  }
  return p;
}

// Returns the chosen command as T. If parsing failed or another command was chosen, it records a
// test failure and returns a static default-built T, so the caller can still read fields.
template <class T>
const T& command(const Parsed& p) {
  EXPECT_TRUE(p.cli.has_value()) << p.err;
  static const T none{};
  if (!p.cli) return none;
  const T* c = std::get_if<T>(&p.cli->command);
  EXPECT_NE(c, nullptr) << "another command was chosen";
  return c ? *c : none;
}

// Leading zeros still mean decimal (010 is ten), and one leading plus is allowed. Each field's
// full unsigned range is accepted: 18446744073709551615 is the largest 64-bit value and 4294967295
// the largest 32-bit one. --limit is 20 when not given.
TEST(Parse, NumbersAreDecimalDigitsWithAnOptionalPlus) {
  struct Row {
    std::vector<std::string> args;
    size_t limit;
  };
  const Row rows[] = {
      {{"history"}, 20},
      {{"history", "--limit", "+5"}, 5},
      {{"history", "--limit", "010"}, 10},
      {{"history", "--limit=0"}, 0},
      {{"history", "--limit", "18446744073709551615"}, 18446744073709551615ull},
  };
  for (const auto& row : rows) {
    const auto p = parse(row.args);
    EXPECT_EQ(command<cli::cmd::History>(p).limit, row.limit) << row.args.back();
  }
  EXPECT_EQ(command<cli::cmd::Deposits>(parse({"deposits", "--minconf", "4294967295"})).minconf, 4294967295u);
  EXPECT_EQ(command<cli::cmd::Serve>(parse({"serve", "--sync-interval", "+7"})).sync_interval, 7u);
}

// Every row must be refused by the parser itself: status 2, nothing on standard output and a
// message on standard error. The number rows include one past each maximum, and "-0" is refused
// though it is zero. The listen rows refuse a host name, a missing port, an unbracketed IPv6
// address and port 65536. Switches take no value, and invalid UTF-8 is refused in a memo and a
// label.
TEST(Parse, RefusedValuesAndOptionsEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> rows = {
      {"history", "--limit", "-1"},
      {"history", "--limit", "0x10"},
      {"history", "--limit", "1e3"},
      {"history", "--limit", " 5"},
      {"history", "--limit", "+"},
      {"history", "--limit", ""},
      {"history", "--limit", "18446744073709551616"},
      {"deposits", "--minconf", "4294967296"},
      {"restore", "--birthday", "-0"},
      {"serve", "--listen", "localhost:18735"},
      {"serve", "--listen", "127.0.0.1"},
      {"serve", "--listen", "::1:18735"},
      {"serve", "--listen", "127.0.0.1:65536"},
      {"send", "--yes=true", "a", "1"},
      {"--no-cookie=1", "balance"},
      {"balance", "--frobnicate"},
      {"frobnicate"},
      {"send", "a"},
      {"send", "a", "-1.5"},
      {"send", "a", "1", "extra"},
      {"import-viewing-key"},
      {"--network", "regtest"},
      {"--wallet", "", "balance"},
      {"send", "a", "1", "--memo", "\xff\xfe"},
      {"import", "--label", "caf\xc3"},
  };
  for (const auto& args : rows) {
    const auto p = parse(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_FALSE(p.cli.has_value()) << shown;
    EXPECT_EQ(p.status, 2) << shown;
    EXPECT_TRUE(p.out.empty()) << shown;
    EXPECT_FALSE(p.err.empty()) << shown;
  }
}

// An IPv6 address must be bracketed and carry a port. The result holds the address without
// brackets, the port, and true for IPv6. With no --listen the field stays empty.
TEST(Parse, SocketAddressesAreIpLiteralsWithAPort) {
  auto listen = [](const std::string& text) { return command<cli::cmd::Serve>(parse({"serve", "--listen", text})).listen; };
  const auto v6 = listen("[::1]:1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (cli::cmd::SocketAddress{"::1", 1, true}));
  const auto v4 = listen("0.0.0.0:18735");
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, (cli::cmd::SocketAddress{"0.0.0.0", 18735, false}));
  EXPECT_FALSE(command<cli::cmd::Serve>(parse({"serve"})).listen);
}

TEST(Parse, AliasesGlobalOptionsAfterTheCommandAndDefaults) {
  // mining-address is accepted as receive and ua as unified-address; new_ is false unless --new is
  // given.
  EXPECT_FALSE(command<cli::cmd::Receive>(parse({"mining-address"})).new_);
  EXPECT_TRUE(command<cli::cmd::UnifiedAddress>(parse({"ua", "--new"})).new_);

  // Global options read the same before and after the command. The network text is kept as
  // written, capitals included; only parse_network checks it later.
  const auto before = parse({"--network", "Regtest", "--wallet", "w", "--no-cookie", "balance"});
  const auto after = parse({"balance", "--network", "Regtest", "--wallet", "w", "--no-cookie"});
  ASSERT_TRUE(before.cli && after.cli);
  for (const auto* p : {&before, &after}) {
    EXPECT_EQ(p->cli->network, "Regtest");
    EXPECT_EQ(p->cli->wallet, std::filesystem::path("w"));
    EXPECT_TRUE(p->cli->no_cookie);
    EXPECT_FALSE(p->cli->regtest_orchard_only);
  }

  const auto plain = parse({"balance"});
  ASSERT_TRUE(plain.cli);
  EXPECT_EQ(plain.cli->network, "testnet");
  EXPECT_FALSE(plain.cli->wallet);
  EXPECT_FALSE(plain.cli->node);

  // Birthdays differ by command: restore starts at block 1, while rescan has none unless one is
  // given. The shield pool keeps the case it was given in. Deposits and serve fall back to 21
  // confirmations, 100 entries and an interval of 15.
  EXPECT_EQ(command<cli::cmd::Restore>(parse({"restore"})).birthday, 1u);
  EXPECT_FALSE(command<cli::cmd::Rescan>(parse({"rescan"})).birthday);
  EXPECT_EQ(command<cli::cmd::Rescan>(parse({"rescan", "--birthday", "7"})).birthday, 7u);
  EXPECT_EQ(command<cli::cmd::ImportViewingKey>(parse({"import-viewing-key", "--birthday", "9"})).birthday, 9u);
  EXPECT_EQ(command<cli::cmd::Shield>(parse({"shield"})).pool, "orchard");
  EXPECT_EQ(command<cli::cmd::Shield>(parse({"shield", "--pool", "SAPLING"})).pool, "SAPLING");
  const auto d = command<cli::cmd::Deposits>(parse({"deposits"}));  // a copy: the parse result is a temporary
  EXPECT_EQ(d.minconf, 21u);
  EXPECT_EQ(d.limit, 100u);
  EXPECT_EQ(command<cli::cmd::Serve>(parse({"serve"})).sync_interval, 15u);
}

TEST(Parse, SendTakesItsValuesInAnyOrder) {
  // Options and the two values may interleave. The values fill address, then amount, in the order
  // they appear, and the amount stays text.
  const auto a = command<cli::cmd::Send>(parse({"send", "--yes", "qaddr", "1.5", "--memo", "hi"}));
  const auto b = command<cli::cmd::Send>(parse({"send", "qaddr", "--memo=hi", "1.5", "--yes"}));
  for (const auto& s : {a, b}) {
    EXPECT_EQ(s.address, "qaddr");
    EXPECT_EQ(s.amount, "1.5");
    EXPECT_EQ(s.memo, "hi");
    EXPECT_TRUE(s.yes);
    EXPECT_FALSE(s.from_shielded);
  }
  // No memo and an empty memo differ, however the empty one is written.
  EXPECT_FALSE(command<cli::cmd::Send>(parse({"send", "a", "1"})).memo);
  EXPECT_EQ(command<cli::cmd::Send>(parse({"send", "a", "1", "--memo", ""})).memo, "");
  EXPECT_EQ(command<cli::cmd::Send>(parse({"send", "--memo=", "a", "1"})).memo, "");
  // After a bare "--" a value may begin with a hyphen.
  EXPECT_EQ(command<cli::cmd::Send>(parse({"send", "a", "--", "-1.5"})).amount, "-1.5");
}

// Paths are kept as raw bytes, so invalid UTF-8 in --wallet and --token-file survives. The same
// kind of bytes in a memo or a label is refused.
TEST(Parse, PathsNeedNotBeUtf8) {
  const auto p = parse({"--wallet", "/tmp/w\xff.wallet", "serve", "--token-file", "t\xfe"});
  ASSERT_TRUE(p.cli) << p.err;
  EXPECT_EQ(p.cli->wallet->native(), "/tmp/w\xff.wallet");
  EXPECT_EQ(command<cli::cmd::Serve>(p).token_file->native(), "t\xfe");
}

TEST(Parse, HelpVersionAndTheHelpCommand) {
  struct Row {
    std::vector<std::string> args;
    std::string want_out;
  };
  // Help text is matched by fragments, so the wording around them may change. The help command
  // accepts the ua alias and shows the full command name. --network may stand before help, and
  // several rows check separate sentences of one help page.
  const Row rows[] = {
      {{"--help"}, "Tovalin wallet: transparent, Sapling and Orchard"},
      {{"-h"}, "Privacy: with the public node"},
      {{"--version"}, "vozador-ezoraz 0.4.0\n"},
      {{"-V"}, "vozador-ezoraz 0.4.0\n"},
      {{"help"}, "Privacy: with the public node"},
      {{"help", "send"}, "Usage: vozador-ezoraz send"},
      {{"send", "--help"}, "Usage: vozador-ezoraz send"},
      {{"--network", "regtest", "help", "ua"}, "Usage: vozador-ezoraz unified-address"},
      // A rescan starts the transparent side over too, not the shielded scan alone.
      {{"help", "rescan"}, "the transparent height, unspent outputs and transaction records"},
      // Every scan starts the reorganisation window below the block it is given.
      {{"help", "rescan"}, "The scan starts 20 blocks below the block it is given"},
      // Without a block the birthday stays, and a payment's window may take the start lower.
      {{"help", "rescan"}, "Without it the birthday stays"},
      {{"help", "rescan"}, "a payment can be mined only from 20 blocks below the block it was built for up to its "
                           "expiry height"},
      // A block above a payment's window is refused, naming where to rescan from.
      {{"help", "rescan"}, "the error names the payment and the block to rescan from"},
      // Following the block a refusal names hides what lies below it, for a while.
      {{"help", "rescan"},
       "Notes and deposits below the block a rescan starts at stay out of view, not lost, until a rescan from lower"},
      // A restored or watch-only wallet's first scan starts the same window below its birthday.
      {{"help", "restore"}, "The shielded scan starts 20 blocks below it (at block 1 at the lowest), so that a "
                            "reorganisation reaching below that block is followed like any other"},
      {{"help", "import-viewing-key"}, "it scans from 20 blocks below --birthday"},
      {{"help", "import-viewing-key"}, "The scan starts 20 blocks below it (at block 1 at the lowest), so that a "
                                       "reorganisation reaching below that block is followed like any other"},
  };
  for (const auto& row : rows) {
    const auto p = parse(row.args);
    // Help and version are not errors: they end with status 0, write to standard output and leave
    // standard error empty.
    EXPECT_EQ(p.status, 0) << row.args[0];
    EXPECT_NE(p.out.find(row.want_out), std::string::npos) << row.args[0] << ": " << p.out;
    EXPECT_TRUE(p.err.empty()) << row.args[0];
  }
  const auto send_help = parse({"help", "send"}).out;
  EXPECT_NE(send_help.find("Amount in TLN, e.g. 1.5"), std::string::npos);
  EXPECT_NE(send_help.find("--from-shielded"), std::string::npos);

  // The aliases are accepted but never listed.
  const auto top = parse({"--help"}).out;
  EXPECT_EQ(top.find("mining-address"), std::string::npos);
  // The leading space matches ua only where a word starts, not inside other words of the help
  // text.
  EXPECT_EQ(top.find(" ua"), std::string::npos);
  EXPECT_NE(top.find("unified-address"), std::string::npos);

  EXPECT_EQ(parse({"help", "frobnicate"}).status, 2);
}

TEST(Parse, NetworkAndNodeWords) {
  struct Row {
    std::string text;
    std::optional<chainspec::Network> net;
  };
  // Network words match in any case, with main and test as short forms. "reg", empty text and a
  // trailing space are refused; the space is not trimmed.
  const Row nets[] = {{"MainNet", chainspec::Network::Mainnet}, {"main", chainspec::Network::Mainnet},
                      {"Test", chainspec::Network::Testnet},    {"REGTEST", chainspec::Network::Regtest},
                      {"reg", std::nullopt},                    {"", std::nullopt},
                      {"testnet ", std::nullopt}};
  for (const auto& row : nets) {
    auto n = cli::parse_network(row.text);
    if (row.net) {
      EXPECT_EQ(n, *row.net) << row.text;
    } else {
      ASSERT_FALSE(n) << row.text;
    }
  }
  // The error repeats the word lowercased, so "Reg" comes back as "reg", and empty text leaves
  // nothing after "network ".
  EXPECT_EQ(cli::parse_network("Reg").error().message(), "internal error: unknown network reg");
  EXPECT_EQ(cli::parse_network("").error().message(), "internal error: unknown network ");

  // own-node, local and own all name the own node, in any case. An unknown mode comes back under
  // the same node-URL prefix the dispatcher's refusals use.
  EXPECT_EQ(cli::parse_node_mode("OWN-NODE"), records::NodeMode::OwnNode);
  EXPECT_EQ(cli::parse_node_mode("Local"), records::NodeMode::OwnNode);
  EXPECT_EQ(cli::parse_node_mode("own"), records::NodeMode::OwnNode);
  EXPECT_EQ(cli::parse_node_mode("Public"), records::NodeMode::Public);
  EXPECT_EQ(cli::parse_node_mode("custom"), records::NodeMode::Custom);
  EXPECT_EQ(cli::parse_node_mode("Private").error().message(),
            "node URL must use https (http only on 127.0.0.1/localhost/[::1]): unknown node mode private; use "
            "public, own or custom");
}

// A refused word or value comes back quoted: a megabyte of it, or escape
// sequences in it, come back bounded and with no control character.
TEST(Parse, RefusedWordsAreQuotedBoundedAndClean) {
  // Each road sends one text into a different refusal path and returns the message that path
  // produces, taken from the error object or from captured standard error.
  struct Road {
    const char* name;
    std::function<std::string(const std::string&)> run;
  };
  const Road roads[] = {
      {"--network", [](const std::string& t) { return cli::parse_network(t).error().message(); }},
      {"--node", [](const std::string& t) { return cli::parse_node_mode(t).error().message(); }},
      {"number value", [](const std::string& t) { return parse({"history", "--limit", t}).err; }},
      {"socket value", [](const std::string& t) { return parse({"serve", "--listen", t}).err; }},
      {"unknown option", [](const std::string& t) { return parse({"balance", "--x" + t}).err; }},
      {"extra argument", [](const std::string& t) { return parse({"send", "a", "1", t}).err; }},
      {"help word", [](const std::string& t) { return parse({"help", t}).err; }},
      {"command word", [](const std::string& t) { return parse({"--no-cookie", t}).err; }},
  };
  // A megabyte of one letter tests the length bound. The second text interleaves printable letters
  // with control bytes and a two-byte sequence checked separately below. The literals are split so
  // that the hex escape ends before "0m" instead of taking in the 0.
  const std::string inputs[] = {std::string(1 << 20, 'z'), "x\x1b]0;owned\x07\x1b[31m\xc2\x9b" "0m\x7f\rmore"};
  for (const auto& road : roads) {
    for (const auto& in : inputs) {
      SCOPED_TRACE(std::string(road.name) + " / " + in.substr(0, 8));
      const std::string m = road.run(in);
      ASSERT_FALSE(m.empty());
      // However long the input, the message stays under 2000 bytes. The megabyte must still show
      // at least 150 of its letters, so it is cut rather than left out.
      EXPECT_LT(m.size(), 2000u) << m.substr(0, 300);
      // Line feeds are the program's own line ends.
      for (char c : m) EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)) << m.substr(0, 300);
      // Both bytes of that sequence are above 0x20 and not 0x7F, so the byte check above lets them
      // through; this search requires the sequence itself to be gone.
      EXPECT_EQ(m.find("\xc2\x9b"), std::string::npos) << m.substr(0, 300);
      // For the short text, the printable characters must survive in order with nothing between
      // them, so control bytes are removed rather than replaced by visible escapes.
      EXPECT_NE(m.find(in.size() > 100 ? std::string(150, 'z') : "x]0;owned[31m0m"), std::string::npos) << m;
    }
  }
}

// The whole program: no arguments at all is a command-line error that shows
// the help; help and version go to standard output with status 0.
TEST(Parse, ProgramStatusesForHelpVersionAndErrors) {
  clitest::Home home;
  // With no arguments, the usage text may appear on either stream, so both are searched.
  const auto none = clitest::run_program(home, {});
  EXPECT_EQ(none.status, 2) << none;
  EXPECT_NE((none.out + none.err).find("Usage: vozador-ezoraz"), std::string::npos) << none;

  const auto version = clitest::run_program(home, {.args = {"--version"}});
  EXPECT_EQ(version.status, 0) << version;
  EXPECT_EQ(version.out, "vozador-ezoraz 0.4.0\n");
  EXPECT_EQ(version.err, "");

  const auto help = clitest::run_program(home, {.args = {"help", "send"}});
  EXPECT_EQ(help.status, 0) << help;
  EXPECT_NE(help.out.find("Usage: vozador-ezoraz send"), std::string::npos) << help;

  const auto unknown = clitest::run_program(home, {.args = {"balance", "--frobnicate"}});
  EXPECT_EQ(unknown.status, 2) << unknown;
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("--frobnicate"), std::string::npos) << unknown;
  // A parser refusal is not a command failure: its message does not begin with "error: ", unlike
  // the dispatcher's one-line errors.
  EXPECT_FALSE(clitest::starts_with(unknown.err, "error: ")) << unknown;
}

// A mistyped command name is named back as such, wherever the name stands,
// with status 2 and nothing on standard output.
TEST(Parse, MistypedCommandNameIsNamed) {
  clitest::Home home;
  const std::vector<std::vector<std::string>> rows = {
      {"balnce"},
      {"balnce", "--yes"},
      {"--network", "regtest", "--wallet", "w", "--no-cookie", "balnce"},
      {"--network=regtest", "--regtest-orchard-only", "balnce", "--wallet", "w"},
      {"help", "balnce"},
      {"--network", "regtest", "help", "balnce"},
      {"help", "--network", "regtest", "balnce"},
  };
  // Wherever the mistyped word stands, whether after global options, before an option or after
  // help, the same two lines come back.
  for (const auto& args : rows) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    const auto o = clitest::run_program(home, {.args = args});
    EXPECT_EQ(o.status, 2) << shown << "\n" << o;
    EXPECT_EQ(o.out, "") << shown;
    EXPECT_EQ(o.err, "the subcommand 'balnce' wasn't recognized\nRun with --help for more information.\n") << shown;
  }
  // The command names and the hidden aliases still run; an option before
  // the name still prints its help.
  EXPECT_EQ(parse({"--network", "regtest", "mining-address"}).err, "");
  EXPECT_EQ(parse({"--no-cookie", "ua", "--new"}).err, "");
  EXPECT_EQ(parse({"--help", "balnce"}).status, 0);
}

}  // namespace
