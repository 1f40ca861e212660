// Running the real program as a user would: arguments, a clean environment
// whose home folders lie in a temporary folder, text on standard input, and
// what comes back on standard output and standard error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/vectors.hpp"
#include "wallet_open/open_support.hpp"

namespace clitest {

namespace fs = std::filesystem;
using chainspec::Network;

struct Outcome {
  int status = -1;     // exit status when the process exited
  int signal = 0;      // the signal that ended it, else 0
  std::string out;     // standard output
  std::string err;     // standard error
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "status " << o.status << ", signal " << o.signal << "\nstdout: " << o.out << "\nstderr: " << o.err;
}

// Where standard output goes: a pipe the test reads, a file, or a pipe whose
// reading end is already closed.
enum class OutTo { Pipe, File, ClosedPipe };

struct Run {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // besides the home folders
  std::optional<std::string> input;        // none: standard input is /dev/null
  OutTo out_to = OutTo::Pipe;
  std::string out_file;                    // for OutTo::File
};

// A home of the program's own, so that nothing reads or writes the real one.
class Home {
 public:
  const fs::path& dir() const { return tmp_.path(); }
  std::map<std::string, std::string> base_env() const {
    return {{"HOME", (dir() / "home").string()},
            {"XDG_DATA_HOME", (dir() / "data").string()},
            {"XDG_CACHE_HOME", (dir() / "cache").string()}};
  }

 private:
  testsupport::TempDir tmp_;
};

inline void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

inline Outcome run_program(const Home& home, const Run& r) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  if (r.out_to == OutTo::ClosedPipe) ::close(out_pipe[0]);

  std::vector<std::string> argv_s{VE_CLI_EXE};
  argv_s.insert(argv_s.end(), r.args.begin(), r.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_map = home.base_env();
  for (const auto& [k, v] : r.env) env_map[k] = v;
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env_map) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    int in_fd = r.input ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
    int out_fd = out_pipe[1];
    if (r.out_to == OutTo::File) out_fd = ::open(r.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_pipe[1], 2);
    ::signal(SIGPIPE, SIG_DFL);  // as a shell starts a program
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The program may stop reading early; that is no reason for the test to die.
  ::signal(SIGPIPE, SIG_IGN);
  if (r.input) write_all(in_pipe[1], *r.input);
  ::close(in_pipe[1]);

  Outcome o;
  std::vector<pollfd> fds;
  if (r.out_to != OutTo::ClosedPipe) fds.push_back({out_pipe[0], POLLIN, 0});
  fds.push_back({err_pipe[0], POLLIN, 0});
  // Everything the program writes, until it closes both pipes. A program
  // that proves can stay silent for minutes on a busy machine; only one
  // silent for far longer than any run takes is given up on, and then the
  // test fails rather than reading part of its output.
  constexpr int kSilenceLimitMs = 300'000;
  while (!fds.empty()) {
    const int ready = ::poll(fds.data(), fds.size(), kSilenceLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << "the program wrote nothing for " << kSilenceLimitMs / 1000 << " s; stopped";
      ::kill(pid, SIGKILL);
      for (const auto& f : fds) ::close(f.fd);
      break;
    }
    for (size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (fds[i].fd == err_pipe[0] ? o.err : o.out).append(buf, static_cast<size_t>(n));
        ++i;
      } else {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
      }
    }
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) o.signal = WTERMSIG(ws);
  return o;
}

inline bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// ---- Wallet files -------------------------------------------------------------

inline std::string ufvk_of_phrase(Network net) {
  auto k = keys::WalletKeys::from_seed(opentest::seed(), net);
  EXPECT_TRUE(k);
  return *k->keys.encode_ufvk(net);
}

// A scan state from block 1 as this version writes it: a file of an
// earlier version is rewritten once, when it is first opened.
inline records::SaplingState current_scan_state() {
  records::SaplingState s;
  s.start = s.lookup_from = 1;
  return s;
}

// A seeded wallet file of `net` under `pass`, sealed with the cheapest key
// derivation a file may ask for.
inline void make_wallet(const fs::path& path, Network net, std::string_view pass = opentest::kPass) {
  records::WalletData d = opentest::seeded(net);
  d.sapling = current_scan_state();
  fs::create_directories(path.parent_path());
  opentest::write_text(path, opentest::sealed_text(opentest::json_of(d), net, 2, pass));
}

inline void make_watch_only_wallet(const fs::path& path, Network net) {
  records::WalletData d;
  d.network = net;
  d.rpc = records::RpcConfig::own_node(net);
  d.sapling = current_scan_state();
  records::WatchOnlyData w;
  w.viewing_key = util::secret_text(ufvk_of_phrase(net));
  w.encoding = "ufvk";
  w.imported = 1;
  d.watch_only = std::move(w);
  fs::create_directories(path.parent_path());
  opentest::write_data(path, d);
}

}  // namespace clitest
