// Secrets: from the environment, from standard input, and typed at a terminal
// without echo, whose settings come back whatever ends the prompt.
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bin/vozador-ezoraz/terminal.hpp"
#include "cli/cli_support.hpp"

namespace {

using clitest::Home;
using clitest::Outcome;

// The refusal that follows a successful open of a Testnet wallet when the
// Regtest-only switch is given: proof that the passphrase was right.
constexpr std::string_view kOpened =
    "error: internal error: --regtest-orchard-only is for Regtest; Mainnet and the Testnet follow their own rule\n";

// Each row makes a fresh Testnet wallet locked with wallet_pass and runs `addresses
// --regtest-orchard-only` with no terminal. A kOpened refusal means the wallet opened, so the
// passphrase taken matched. For example, with the variable "pw\n" and the wallet "pw", the error
// is a wrong passphrase, because the variable is used byte for byte.
TEST(Secrets, PassphraseFromTheEnvironmentOrStandardInput) {
  struct Row {
    std::string name;
    std::string wallet_pass;
    std::optional<std::string> env;
    std::optional<std::string> input;
    std::string want_err;
  };
  // 70,000 bytes is past the 65536-byte bound named in the expected message, so that row fails on
  // the line length before any passphrase check.
  const std::string too_long(70'000, 'a');
  // Rows that give both a variable and input show which one wins. An empty variable is an error
  // even though input is there. The "\xff" variable is passed over, and the input line opens the
  // wallet.
  const Row rows[] = {
      {"variable kept as is, newline included", "pw\n", "pw\n", std::nullopt, std::string(kOpened)},
      {"variable newline not trimmed", "pw", "pw\n", std::nullopt,
       "error: wrong passphrase (or the wallet file was modified)\n"},
      {"empty variable", "pw", "", "pw\n", "error: internal error: empty passphrase\n"},
      {"variable not UTF-8 counts as absent", "pw", "\xff", "pw\n", std::string(kOpened)},
      {"every line end removed, spaces kept", " p w", std::nullopt, " p w\r\n\r\n", std::string(kOpened)},
      {"last line without newline", "pw", std::nullopt, "pw", std::string(kOpened)},
      {"end of input", "pw", std::nullopt, "", "error: internal error: empty passphrase\n"},
      {"overlong line", "pw", std::nullopt, too_long + "\n",
       "error: I/O error: standard input line is too long (more than 65536 bytes)\n"},
  };
  for (const auto& row : rows) {
    // A new Home for each row, so no wallet or setting from an earlier row is reused.
    Home home;
    const auto wallet = home.dir() / "testnet.wallet";
    clitest::make_wallet(wallet, chainspec::Network::Testnet, row.wallet_pass);
    clitest::Run r{.args = {"--wallet", wallet.string(), "addresses", "--regtest-orchard-only"}, .input = row.input};
    // The variable is added only when the row gives one.
    if (row.env) r.env["TWALLET_PASSPHRASE"] = *row.env;
    const Outcome o = clitest::run_program(home, r);
    // Status 1 is expected in every row, even when the passphrase was right, because the
    // Regtest-only switch is refused after the wallet opens.
    EXPECT_EQ(o.status, 1) << row.name << "\n" << o;
    EXPECT_EQ(o.err, row.want_err) << row.name;
    // No terminal is attached, so nothing is written to standard output, not even a prompt.
    EXPECT_EQ(o.out, "") << row.name << ": no prompt without a terminal";
  }
}

// Runs `fn` in a child process whose standard input is `input` and whose
// TWALLET_PASSPHRASE is `passphrase_var` (unset when none); returns what it
// returned.
std::string in_child(const std::string& input, const std::optional<std::string>& passphrase_var,
                     const std::function<std::string()>& fn) {
  // in_pipe feeds `input` to the child's descriptor 0, and res_pipe brings fn's result back.
  // Running fn in a forked child gives each call a fresh standard input and its own environment.
  int in_pipe[2], res_pipe[2];
  EXPECT_EQ(::pipe(in_pipe), 0);
  EXPECT_EQ(::pipe(res_pipe), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(in_pipe[1]);
    ::close(res_pipe[0]);
    ::dup2(in_pipe[0], 0);
    // The variable is changed only in the child, so the test process and later rows keep their own
    // environment.
    if (passphrase_var) {
      ::setenv("TWALLET_PASSPHRASE", passphrase_var->c_str(), 1);
    } else {
      ::unsetenv("TWALLET_PASSPHRASE");
    }
    // The result is written whole before _exit. _exit ends the child without running exit handlers
    // or flushing the stdio state it shares with the parent.
    clitest::write_all(res_pipe[1], fn());
    ::_exit(0);
  }
  ::close(in_pipe[0]);
  ::close(res_pipe[1]);
  ::signal(SIGPIPE, SIG_IGN);  // the child may stop reading early
  // The whole input is written, then the write end is closed, so the child sees end of input after
  // it. If the child exits before reading everything, the write fails with EPIPE instead of
  // killing the test, because SIGPIPE is ignored just above.
  clitest::write_all(in_pipe[1], input);
  ::close(in_pipe[1]);
  // The loop reads until end of file, which comes only after the child exits. That works because
  // the parent closed its own copy of res_pipe[1] above.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(res_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(res_pipe[0]);
  // Only a normal exit is checked. A child that dies inside fn fails the expectation, but whatever
  // it had written is still returned.
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  EXPECT_TRUE(WIFEXITED(ws));
  return out;
}

// Reads one passphrase that must be typed twice, then whatever remains on standard input. The
// remainder shows exactly how many lines the passphrase read used up; "?" marks a failed read of
// the remainder.
std::string passphrase_with_repeat() {
  auto p = cli::read_passphrase(true);
  if (!p) return "error: " + p.error().message();
  auto rest = cli::read_stdin_rest();
  return "[" + std::string(util::view(*p)) + "] rest [" + (rest ? *rest : "?") + "]";
}

// The two lines must match byte for byte, so a case change or a trailing space is a mismatch.
// Matching is checked before emptiness: "\n\n" reports an empty passphrase, but "\nx\n" reports a
// mismatch.
TEST(Secrets, RepeatedPassphrase) {
  struct Row {
    std::string input;
    std::optional<std::string> var;
    std::string want;
  };
  const Row rows[] = {
      {"secret\nsecret\nafter", std::nullopt, "[secret] rest [after]"},
      {"secret\nSecret\n", std::nullopt, "error: internal error: passphrases do not match"},
      {"secret\nsecret \n", std::nullopt, "error: internal error: passphrases do not match"},
      {"\n\n", std::nullopt, "error: internal error: empty passphrase"},
      {"\nx\n", std::nullopt, "error: internal error: passphrases do not match"},
      // A set variable asks no repeat, even when its value is unusable.
      {"line\n", "from env", "[from env] rest [line\n]"},
      {"", "", "error: internal error: empty passphrase"},
      {"typed\nnext\n", "\xff", "[typed] rest [next\n]"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(in_child(row.input, row.var, passphrase_with_repeat), row.want) << row.input;
  }
}

// All reads share one buffered standard input. read_secret takes "key line" with its CR LF
// removed, and read_stdin_line keeps the spaces in " yes ". read_stdin_rest takes the unterminated
// "last" too, and the line read after it finds end of input.
TEST(Secrets, SecretsLinesAndTheRestShareStandardInput) {
  const auto got = in_child("key line\r\n yes \r\nline one\nlast", std::nullopt, [] {
    auto secret = cli::read_secret("Key: ", "__never__");
    auto line = cli::read_stdin_line();
    auto rest = cli::read_stdin_rest();
    auto after = cli::read_stdin_line();
    // read_stdin_line gives an expected optional, and an empty optional means end of input. That
    // is a failure for the first line but the expected result for `after`.
    if (!secret || !line || !*line || !rest || !after) return std::string("failed");
    return "[" + std::string(util::view(*secret)) + "][" + **line + "][" + *rest + "][" +
           (*after ? "more" : "end") + "]";
  });
  EXPECT_EQ(got, "[key line][ yes ][line one\nlast][end]");

  // A line longer than the bound is refused, also as an answer line.
  const auto long_line = in_child(std::string(70'000, 'y') + "\n", std::nullopt, [] {
    auto line = cli::read_stdin_line();
    return line ? std::string("read") : line.error().message();
  });
  EXPECT_EQ(long_line, "I/O error: standard input line is too long (more than 65536 bytes)");
}

// ---- At a terminal ----------------------------------------------------------------

class Terminal : public ::testing::Test {
 protected:
  Home home;
  std::filesystem::path wallet = home.dir() / "testnet.wallet";
  // Both are -1 until SetUp opens the pseudo-terminal. The test reads and writes master, and the
  // program uses slave as its terminal.
  int master = -1;
  int slave = -1;
  // The forked child, or -1 when none is running; end_session and wait_exit reset it.
  pid_t pid = -1;
  // Every byte drained from master so far. Only the signal test clears it, between its rows.
  std::string seen;

  void SetUp() override {
    clitest::make_wallet(wallet, chainspec::Network::Testnet);
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  }
  // Ends any session still running before closing both ends.
  void TearDown() override {
    end_session();
    ::close(master);
    ::close(slave);
  }

  // The processes of the session `sid` that have not ended (zombies count
  // as ended).
  static std::vector<pid_t> live_members(pid_t sid) {
    std::vector<pid_t> members;
    std::error_code ec;
    // If /proc cannot be listed, ec turns that into an empty iterator instead of an exception.
    // Only entries named all in digits are processes.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The command name sits in parentheses and may itself contain spaces or ')', so fields are
      // parsed after the last ')'. For example, "42 (a b) S 1 42 42" gives state 'S', parent 1,
      // group 42 and session 42.
      const size_t close_paren = stat.rfind(')');
      if (close_paren == std::string::npos) continue;  // gone meanwhile
      char state = 0;
      int ppid = 0, pgrp = 0, session = 0;
      if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) continue;
      if (session == sid && state != 'Z') members.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return members;
  }

  // Ends every process the test started: the whole session its child made
  // (the program, and in the stop test also the session leader above it,
  // whose program has a process group of its own), then reaps the child.
  // The child stays unreaped until then, so no other process can take its
  // number as a session id meanwhile.
  void end_session() {
    if (pid <= 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      // start calls setsid in the child, so the child's pid is the session id. A killed process
      // stays on the list until it has actually ended, so the scan is repeated.
      const std::vector<pid_t> members = live_members(pid);
      if (members.empty()) break;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << members.size() << " process(es) of the test's session outlived SIGKILL";
        break;
      }
      for (pid_t m : members) ::kill(m, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the test's child " << pid << " outlived SIGKILL";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
  }

  // Starts the program with the terminal as its controlling terminal and
  // standard streams; a program still running from before is ended first.
  void start() {
    end_session();
    std::vector<std::string> args_s{VE_CLI_EXE, "--wallet", wallet.string(), "addresses", "--regtest-orchard-only"};
    std::vector<std::string> env_s;
    // The program gets only the variables from home.base_env, not the test process's environment.
    for (const auto& [k, v] : home.base_env()) env_s.push_back(k + "=" + v);
    pid = ::fork();
    // setsid leaves the child with no controlling terminal, which lets TIOCSCTTY make slave its
    // controlling terminal. Signals are reset to their defaults because an ignored disposition
    // survives execve.
    if (pid == 0) {
      ::setsid();
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGPIPE}) ::signal(sig, SIG_DFL);
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      // argv and envp point into args_s and env_s, which were built before fork and are not
      // changed afterwards. If execve fails, the child exits with 127.
      std::vector<char*> argv, envp;
      for (auto& a : args_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env_s) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }

  // Reads the settings through slave, which is the terminal the program changes.
  bool echo_on() {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }

  // poll with timeout 0 never waits, so drain returns as soon as nothing is readable. Reading
  // keeps the program from blocking on a full terminal output buffer.
  void drain() {
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits until the prompt is shown and echo is off.
  void wait_for_hidden_prompt() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      drain();
      // Both checks are needed because the prompt may appear before echo is turned off.
      if (seen.find("Wallet passphrase: ") != std::string::npos && !echo_on()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "no hidden prompt; seen: " << seen;
  }

  // Drains while polling, so the program is never stuck writing. The last drain picks up output
  // written just before exit. On timeout it returns -1 and leaves pid set, so TearDown still kills
  // the program.
  int wait_exit() {
    int ws = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &ws, WNOHANG) == 0) {
      drain();
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the program did not end";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    drain();
    pid = -1;
    return ws;
  }
};

TEST_F(Terminal, PassphraseIsTypedWithoutEcho) {
  // Echo starts on, so finding it off later shows the program turned it off.
  ASSERT_TRUE(echo_on());
  start();
  wait_for_hidden_prompt();
  clitest::write_all(master, "pw\n");
  const int ws = wait_exit();
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 1);
  EXPECT_TRUE(echo_on());
  // 19 is the length of "Wallet passphrase: ", so only what followed the prompt is searched for an
  // echoed "pw".
  const auto after_prompt = seen.substr(seen.find("Wallet passphrase: ") + 19);
  EXPECT_EQ(after_prompt.find("pw"), std::string::npos) << "the typing was echoed: " << seen;
  EXPECT_NE(seen.find("--regtest-orchard-only is for Regtest"), std::string::npos) << seen;
}

TEST_F(Terminal, SignalAtThePromptLeavesEchoOn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer delays a signal that arrives while the program waits in read, so the "
                  "prompt does not end on it";
#endif
  struct Row {
    std::string name;
    int sig;
    bool typed;  // sent by typing Ctrl-C rather than by kill
  };
  const Row rows[] = {{"Ctrl-C", SIGINT, true}, {"SIGTERM", SIGTERM, false}, {"SIGHUP", SIGHUP, false}};
  for (const auto& row : rows) {
    seen.clear();
    start();
    wait_for_hidden_prompt();
    ASSERT_FALSE(echo_on()) << row.name;
    if (row.typed) {
      // The terminal's line discipline turns this byte (Ctrl-C) into SIGINT for the foreground
      // process group, which is the program's group after setsid and TIOCSCTTY.
      clitest::write_all(master, "\x03");
    } else {
      ::kill(pid, row.sig);
    }
    const int ws = wait_exit();
    // The program must still die by the same signal, yet leave echo on; that is checked on slave
    // after it is gone.
    ASSERT_TRUE(WIFSIGNALED(ws)) << row.name;
    EXPECT_EQ(WTERMSIG(ws), row.sig) << row.name;
    EXPECT_TRUE(echo_on()) << row.name;
  }
}

// Stopping at the prompt (Ctrl-Z) shows the terminal with echo while the
// program is stopped, and hides the typing again once it continues. A stop
// needs a process group with a parent in the session, so the program runs
// below a session leader of its own, as under a shell.
TEST_F(Terminal, StopAtThePromptRestoresEchoUntilContinued) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer delays a signal that arrives while the program waits in read, so the "
                  "program does not stop at the prompt";
#endif
  std::vector<std::string> args_s{VE_CLI_EXE, "--wallet", wallet.string(), "addresses", "--regtest-orchard-only"};
  std::vector<std::string> env_s;
  for (const auto& [k, v] : home.base_env()) env_s.push_back(k + "=" + v);
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  // The child becomes session leader and owner of the terminal, then forks the program into a
  // group of its own. The program's group must be the foreground group so that it can read the
  // terminal and be stopped by SIGTSTP.
  pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    const pid_t program = ::fork();
    if (program == 0) {
      ::setpgid(0, 0);
      ::signal(SIGTTOU, SIG_IGN);
      ::tcsetpgrp(slave, ::getpid());
      // SIGTTOU was ignored only for the tcsetpgrp call, which would otherwise stop a background
      // group; it is reset to the default with the others before execve.
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTOU, SIGPIPE}) ::signal(sig, SIG_DFL);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      std::vector<char*> argv, envp;
      for (auto& a : args_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env_s) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // The leader sends the program's pid as raw bytes, because it is the program that must be
    // stopped and watched, not the leader.
    clitest::write_all(pid_pipe[1], std::string_view(reinterpret_cast<const char*>(&program), sizeof program));
    int ws = 0;
    ::waitpid(program, &ws, 0);
    ::_exit(WIFEXITED(ws) ? WEXITSTATUS(ws) : 100 + WTERMSIG(ws));
  }
  ::close(pid_pipe[1]);
  pid_t program = -1;
  // The leader then exits with the program's exit status, or with 100 plus the signal number if
  // the program was killed.
  ASSERT_EQ(::read(pid_pipe[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
  ::close(pid_pipe[0]);

  auto state = [&] {
    std::string stat = testsupport::read_file("/proc/" + std::to_string(program) + "/stat");
    const size_t close_paren = stat.rfind(')');
    // The state is the character two places after the last ')'; '?' means the program's stat could
    // not be read.
    return close_paren + 2 < stat.size() ? stat[close_paren + 2] : '?';
  };
  auto wait_for = [&](const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond() && std::chrono::steady_clock::now() < until) {
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  };

  wait_for_hidden_prompt();
  ::kill(program, SIGTSTP);
  // 'T' is the stopped state in /proc.
  ASSERT_TRUE(wait_for([&] { return state() == 'T'; })) << "not stopped";
  EXPECT_TRUE(echo_on());
  ::kill(program, SIGCONT);
  EXPECT_TRUE(wait_for([&] { return !echo_on(); })) << "echo not hidden again";
  clitest::write_all(master, "pw\n");
  // pid is the session leader here, so the status is the program's status as the leader passed it
  // on.
  const int ws = wait_exit();
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 1) << seen;
  EXPECT_TRUE(echo_on());
  EXPECT_NE(seen.find("--regtest-orchard-only is for Regtest"), std::string::npos) << seen;
  const auto after_prompt = seen.substr(seen.find("Wallet passphrase: ") + 19);
  EXPECT_EQ(after_prompt.find("pw"), std::string::npos) << "the typing was echoed: " << seen;
}

}  // namespace
