// The real program against the loopback regtest node: a wallet file in a
// home of its own, the node's chain mined by the test, and the lines the
// program prints.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "address/base58.hpp"
#include "chainspec/network.hpp"
#include "cli/cli_support.hpp"
#include "testnode/chain.hpp"
#include "testnode/test_node.hpp"

namespace reportstest {

namespace fs = std::filesystem;
using chainspec::Network;
using clitest::Outcome;

inline constexpr Network kNet = Network::Regtest;
inline const std::string kPass(opentest::kPass);

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A compressed-key WIF text of the network.
inline std::string wif_of(Network net, std::span<const uint8_t> secret) {
  std::vector<uint8_t> payload{chainspec::params(net).wif_version};
  payload.insert(payload.end(), secret.begin(), secret.end());
  payload.push_back(0x01);
  return address::base58check_encode(payload);
}

// The wallet's own transparent address at (chain, index).
inline std::string own_address(uint8_t chain, uint32_t index) {
  return opentest::address_of(opentest::seed(), kNet, chain, index);
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chain = std::make_shared<testnode::RegtestChain>();
    node.set_backend(chain);
    node.start();
  }

  // The seeded wallet of the test phrase (first external address derived).
  void make_wallet() { clitest::make_wallet(wallet, kNet); }

  // The program on the Regtest with the wallet file and the test node as
  // the wallet's own node; the passphrase comes from its variable unless
  // `env` says otherwise.
  Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {{"TWALLET_PASSPHRASE", kPass}},
              std::optional<std::string> input = std::nullopt) {
    clitest::Run r;
    r.args = {"--network", "regtest", "--wallet", wallet.string(), "--rpc-url", node.url(), "--no-cookie"};
    r.args.insert(r.args.end(), args.begin(), args.end());
    r.env = std::move(env);
    r.input = std::move(input);
    return clitest::run_program(home, r);
  }

  // A command that must succeed; its standard output.
  std::string ok(std::vector<std::string> args) {
    const Outcome o = run(std::move(args));
    EXPECT_EQ(o.signal, 0) << o;
    EXPECT_EQ(o.status, 0) << o;
    return o.out;
  }

  // A coinbase paying `address` (empty: no transparent output).
  static testnode::CoinbaseSpec pay(std::string address = {}) {
    testnode::CoinbaseSpec s;
    s.transparent_address = std::move(address);
    return s;
  }

  // A bash script run with `args` as $0, $1, ... and the home's environment
  // plus `env`; started with the default action of SIGPIPE, as from a shell.
  // Standard output and standard error are collected through files.
  Outcome run_shell(const std::string& script, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
    const fs::path out_file = home.dir() / "shell.out", err_file = home.dir() / "shell.err";
    std::vector<std::string> argv_s{"/bin/bash", "-c", script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_map = home.base_env();
    env_map["PATH"] = "/usr/bin:/bin";
    for (const auto& [k, v] : env) env_map[k] = v;
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env_map) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    Outcome o;
    if (WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) o.signal = WTERMSIG(ws);
    o.out = testsupport::read_file(out_file);
    o.err = testsupport::read_file(err_file);
    return o;
  }

  std::string coinbase_txid(uint32_t height) const {
    return chain->block_transactions(height)[0].txid.reversed_hex();
  }

  clitest::Home home;
  testnode::TestNode node;
  std::shared_ptr<testnode::RegtestChain> chain;
  fs::path wallet = home.dir() / "w" / "regtest.wallet";
};

inline void expect_error(const Outcome& o, const std::string& line) {
  EXPECT_EQ(o.signal, 0) << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(o.err, "error: " + line + "\n") << o;
}

}  // namespace reportstest
