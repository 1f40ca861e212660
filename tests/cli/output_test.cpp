// Standard output that cannot be written: the program reports it and ends
// with status 1, never killed by a signal.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bin/vozador-ezoraz/run_end.hpp"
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

// How a run ends, from the command's result, the writing of its output and
// the transactions the node took before: a transaction that left is named
// whatever failed after it, and lost output alone does not turn a payment
// into a failed run.
TEST(Output, RunEndNamesTheTransactionsThatLeft) {
  const util::Status ok;
  const util::Status failed = util::fail(util::WalletError::internal("boom"));
  const util::Status lost = util::fail(util::WalletError::from_io(ENOSPC));
  const std::string disk_full = "I/O error: No space left on device (os error 28)";
  struct Row {
    std::string name;
    const util::Status& result;
    const util::Status& output;
    std::vector<std::string> sent;
    int status;
    std::string err;
  };
  const Row rows[] = {
      {"nothing failed", ok, ok, {}, 0, ""},
      {"a payment, nothing failed", ok, ok, {"aa"}, 0, ""},
      {"output lost, nothing sent", ok, lost, {}, 1, "error: " + disk_full + "\n"},
      {"output lost after two moves", ok, lost, {"aa", "bb"}, 0,
       "the result could not be written (" + disk_full +
           "), but the payment was made: transactions aa and bb were sent and are recorded in the wallet, so do "
           "not send them again\n"},
      {"failure, nothing sent", failed, ok, {}, 1, "error: internal error: boom\n"},
      {"failure after three moves", failed, ok, {"aa", "bb", "cc"}, 1,
       "error: internal error: boom; transactions aa, bb and cc were sent and are recorded in the wallet, so do not "
       "send them again\n"},
      {"failure and lost output after a payment", failed, lost, {"aa"}, 1,
       "error: internal error: boom; transaction aa was sent and is recorded in the wallet, so do not send it "
       "again\n"},
  };
  for (const auto& r : rows) {
    const cli::RunEnd end = cli::end_of_run(r.result, r.output, r.sent);
    EXPECT_EQ(end.status, r.status) << r.name;
    EXPECT_EQ(end.err, r.err) << r.name;
  }
}

}  // namespace
