// Standard output that cannot be written: the program reports it and ends
// with status 1, never killed by a signal.
#include <gtest/gtest.h>

#include <string>

#include "cli/cli_support.hpp"

namespace {

using clitest::Home;
using clitest::OutTo;

TEST(Output, FailedStandardOutputIsAnError) {
  struct Row {
    std::string name;
    std::vector<std::string> args;
    OutTo to;
    std::string file;
    std::string want_err;
  };
  const Row rows[] = {
      {"help to a closed pipe", {"--help"}, OutTo::ClosedPipe, "", "error: I/O error: Broken pipe (os error 32)\n"},
      {"version to a closed pipe", {"--version"}, OutTo::ClosedPipe, "", "error: I/O error: Broken pipe (os error 32)\n"},
      {"help of a command to a full disk", {"help", "send"}, OutTo::File, "/dev/full",
       "error: I/O error: No space left on device (os error 28)\n"},
      {"version to a full disk", {"--version"}, OutTo::File, "/dev/full",
       "error: I/O error: No space left on device (os error 28)\n"},
  };
  for (const auto& row : rows) {
    Home home;
    const auto o = clitest::run_program(home, {.args = row.args, .out_to = row.to, .out_file = row.file});
    EXPECT_EQ(o.signal, 0) << row.name << "\n" << o;
    EXPECT_EQ(o.status, 1) << row.name << "\n" << o;
    EXPECT_EQ(o.err, row.want_err) << row.name;
  }
}

// A failed command on a full disk still prints its own error, once.
TEST(Output, CommandErrorWinsOverTheOutputError) {
  Home home;
  const auto o = clitest::run_program(
      home, {.args = {"--network", "nowhere", "balance"}, .out_to = OutTo::File, .out_file = "/dev/full"});
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(o.err, "error: internal error: unknown network nowhere\n");
}

}  // namespace
