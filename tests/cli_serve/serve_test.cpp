// The real program's serve command against the regtest test node: its start
// line, its token file, its refusal of a listen address off this computer,
// a request as curl sends it, and clients that hang up before the answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <regex>
#include <thread>

#include "cli_reports/reports_support.hpp"
#include "support/http_client.hpp"

namespace {

using namespace clitest;
using namespace reportstest;
using httpclient::RpcClient;
using J = nlohmann::json;

// A serve process of the test's own, ended when this is destroyed.
struct ServeProcess {
  pid_t pid = -1;
  int err_fd = -1;
  std::string start_line;  // line feed included

  ServeProcess() = default;
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;
  ~ServeProcess() { end(); }

  // Still running (not exited, not killed).
  bool running() const {
    int ws = 0;
    return pid > 0 && ::waitpid(pid, &ws, WNOHANG) == 0;
  }
  void end() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int ws = 0;
      ::waitpid(pid, &ws, 0);
      pid = -1;
    }
    if (err_fd >= 0) ::close(err_fd);
    err_fd = -1;
  }
};

class ServeCommand : public ProgramTest {
 protected:
  std::vector<std::string> global_args() const {
    return {"--network", "regtest", "--wallet", wallet.string(), "--rpc-url", node.url(), "--no-cookie"};
  }

  // Starts `serve` with `args` and reads its start line (a minute at most).
  void start(ServeProcess& p, const std::vector<std::string>& args) {
    int err_pipe[2];
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    std::vector<std::string> argv_s{VE_CLI_EXE};
    for (const auto& a : global_args()) argv_s.push_back(a);
    argv_s.push_back("serve");
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_map = home.base_env();
    env_map["TWALLET_PASSPHRASE"] = kPass;
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env_map) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    p.pid = ::fork();
    if (p.pid == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(err_pipe[1], 2);
      ::signal(SIGPIPE, SIG_DFL);  // as a shell starts a program
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    p.err_fd = err_pipe[0];
    // Notices (a watch-only wallet's) may come first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string line, seen;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{p.err_fd, POLLIN, 0};
      if (::poll(&fd, 1, 1000) <= 0) continue;
      char c;
      if (::read(p.err_fd, &c, 1) != 1) break;
      line += c;
      if (c != '\n') continue;
      seen += line;
      if (line.starts_with("Serving ")) {
        p.start_line = line;
        break;
      }
      line.clear();
    }
    ASSERT_FALSE(p.start_line.empty()) << "no start line: " << seen << line;
  }

  // The port the start line names.
  static uint16_t port_of(const std::string& line) {
    static const std::regex re(" on http://127\\.0\\.0\\.1:([0-9]+) ");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, re)) << line;
    return m.empty() ? 0 : static_cast<uint16_t>(std::stoul(m[1].str()));
  }
};

TEST_F(ServeCommand, StartLineTokenFileAndTheMinconfRequestsGet) {
  chain->mine();
  const fs::path own_token = home.dir() / "tokens" / "exchange.token";
  fs::create_directories(own_token.parent_path());
  opentest::write_text(own_token, "\n\n  my-token-of-20-chars \n\n");
  struct Row {
    const char* name;
    bool watch_only;
    std::vector<std::string> args;
    fs::path token_file;
    std::string minconf;  // as the start line and getinfo give it
  };
  const Row rows[] = {
      {"seeded, default token file, minconf 0", false, {"--minconf", "0"}, fs::path(wallet.string() + ".rpc-token"),
       "1"},
      {"watch-only, own token file, minconf 7",
       true,
       {"--minconf", "7", "--token-file", own_token.string()},
       own_token,
       "7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(wallet.parent_path());
    if (row.watch_only)
      clitest::make_watch_only_wallet(wallet, kNet);
    else
      make_wallet();
    ServeProcess p;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--sync-interval", "1"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    start(p, args);
    const uint16_t port = port_of(p.start_line);
    ASSERT_NE(port, 0);
    EXPECT_EQ(p.start_line, "Serving Regtest " + std::string(row.watch_only ? "watch-only " : "") + "wallet " +
                                wallet.string() + " on http://127.0.0.1:" + std::to_string(port) + " (token in " +
                                row.token_file.string() + "); default minconf " + row.minconf + ".\n");

    std::string token = testsupport::read_file(row.token_file);
    if (row.watch_only) {
      EXPECT_EQ(token, "\n\n  my-token-of-20-chars \n\n") << "an existing token file is left as it is";
      token = "my-token-of-20-chars";
    } else {
      ASSERT_EQ(token.size(), 65u) << token;
      EXPECT_EQ(token.back(), '\n');
      token.pop_back();
      EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
      })) << token;
    }
    // The port is the one bound: the server there knows the token.
    const RpcClient client(port, token);
    const J info = client.call("getinfo");
    ASSERT_TRUE(info.is_object()) << client.last.head << client.last.body;
    EXPECT_EQ(info["network"], "Regtest");
    EXPECT_EQ(info["watch_only"], row.watch_only);
    EXPECT_EQ(info["default_minconf"], std::stoul(row.minconf));
    EXPECT_EQ(RpcClient(port, token + "x").post("getinfo").status, 401);
    EXPECT_TRUE(p.running());
  }
}

TEST_F(ServeCommand, AListenAddressOffThisComputerIsRefused) {
  make_wallet();
  expect_error(run({"serve", "--listen", "0.0.0.0:18999"}),
               "RPC URL must be a loopback address (127.0.0.1/localhost/[::1]): 0.0.0.0:18999: the exchange server "
               "listens on 127.0.0.1 unless --allow-non-loopback is given");
}

TEST_F(ServeCommand, ARequestAsCurlSendsItAndClientsThatHangUpEarly) {
  make_wallet();
  chain->mine();
  ServeProcess p;
  start(p, {"--listen", "127.0.0.1:0"});
  const uint16_t port = port_of(p.start_line);
  ASSERT_NE(port, 0);
  std::string token = testsupport::read_file(wallet.string() + ".rpc-token");
  token.pop_back();

  // What `curl -s -H "Authorization: Bearer $TOKEN" -H "Content-Type:
  // application/json" -d '{...}' http://127.0.0.1:port/` writes.
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"final_confirmations"})";
  const std::string curl = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nUser-Agent: curl/8.5.0\r\nAccept: */*\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  const RpcClient client(port, token);
  const httpclient::Answer a = client.raw(curl);
  const std::string reply = R"({"id":1,"jsonrpc":"2.0","result":21})";
  EXPECT_EQ(a.head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.body, reply);

  // Clients that send a request whose answer is large (it carries the id
  // back) and close at once: the server writes into a closed connection.
  const std::string big_id(600'000, 'i');
  const std::string hang_up =
      httpclient::post_text(token, J{{"id", big_id}, {"jsonrpc", "2.0"}, {"method", "final_confirmations"}}.dump());
  for (int i = 0; i < 24; ++i) {
    const httpclient::Fd c = httpclient::connect_loopback(port);
    ASSERT_TRUE(c.valid());
    httpclient::send_all(c.get(), hang_up);
  }
  // The server is still there and answers, whole answers included, once
  // the connection threads of those clients have ended. Until then it
  // answers "busy", or closes on a request it does not read, and the
  // sending of this large one may then fail before any answer.
  for (int i = 0; i < 3; ++i) {
    httpclient::Answer big;
    for (int tries = 0; tries < 600; ++tries) {
      big = client.raw(hang_up);
      if (big.status != 503 && big.status != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(big.status, 200) << big.head;
    EXPECT_TRUE(big.json.is_object() && big.json["id"] == big_id && big.json["result"] == 21)
        << big.body.substr(0, 200);
  }
  EXPECT_TRUE(client.call("getinfo").is_object()) << client.last.body;
  EXPECT_TRUE(p.running()) << "the program ended";
}

}  // namespace
