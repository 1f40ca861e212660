// Standard streams and the terminal: secrets, lines of standard input, and
// output whose failure is noticed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/secret.hpp"

namespace cli {

// A secret from the environment variable, else the terminal without echo
// (prompt on /dev/tty), else one line of standard input.
util::Result<util::SecretText> read_secret(std::string_view prompt, std::string_view env_var);
// The wallet passphrase; with `confirm` also the repeat (unless the
// passphrase variable is set). Refuses an empty passphrase.
util::Result<util::SecretText> read_passphrase(bool confirm);
// One line of standard input without its line end; none at end of input.
// Shares its buffer with the secret reader.
util::Result<std::optional<std::string>> read_stdin_line();
// The rest of standard input.
util::Result<std::string> read_stdin_rest();

// Writes to standard output / standard error. A failed write is remembered;
// `finish_output` flushes standard output and reports the first failure as
// Io.
void print_out(std::string_view text);
void print_err(std::string_view text);
util::Status finish_output();

}  // namespace cli
