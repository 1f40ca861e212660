// The command-line definition (ten global options, 24 commands), the strict
// value readers behind it, and the step from the parser's matches to `Cli`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bin/vozador-ezoraz/cli.hpp"
#include "chainspec/network.hpp"
#include "records/rpc_config.hpp"
#include "util/error.hpp"

namespace CLI {
class App;
}

namespace cli {

// The note printed under the program's help and by `new` after creating a
// wallet.
extern const std::string_view kPrivacyNote;

// The default texts of the numeric options, made once per process.
const std::string& default_birthday();
const std::string& default_minconf();
const std::string& default_deposits_limit();
const std::string& default_sync_interval();
const std::string& default_history_limit();

// Strict readers of option values: decimal digits only, with an optional
// leading "+", within the type's range.
std::optional<uint32_t> read_u32(std::string_view text);
std::optional<uint64_t> read_u64(std::string_view text);
// An IPv4 literal with a port, or a bracketed IPv6 literal with a port.
std::optional<cmd::SocketAddress> read_socket_address(std::string_view text);

// The whole definition: the top level with its ten global options, the 24
// commands and the `help` command.
std::unique_ptr<CLI::App> define_cli();
// Appends the 24 commands to the root.
void define_commands(CLI::App& root);

// A command-line error found after the parser accepted the arguments.
struct CliError {
  enum class Kind { MissingRequiredArgument, MissingSubcommand, InvalidSubcommand };
  Kind kind = Kind::MissingRequiredArgument;
  std::string message;
};

// The parsed definition turned into the record.
std::expected<Cli, CliError> cli_from_matches(const CLI::App& app);

// Parses the process arguments. Help, version and parser errors are printed
// here (help and version on standard output, errors on standard error); the
// result is then the exit status (0 or 2) instead of a record.
std::variant<Cli, int> parse_command_line(int argc, const char* const* argv);

// The words of --network and --node.
util::Result<chainspec::Network> parse_network(std::string_view text);
util::Result<records::NodeMode> parse_node_mode(std::string_view text);

}  // namespace cli
