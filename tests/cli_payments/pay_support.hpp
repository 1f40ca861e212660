// The program run against a loopback regtest chain: a wallet file in a home
// of its own, the Sapling parameters linked where the program finds them,
// and the wallet file read back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_support.hpp"
#include "rpc/sapling_params.hpp"
#include "support/sapling_params.hpp"
#include "support/wallet_support.hpp"
#include "testnode/chain.hpp"
#include "testnode/test_node.hpp"
#include "transparent/keys.hpp"
#include "wallet/wallet.hpp"

namespace paytest {

namespace fs = std::filesystem;
using clitest::Outcome;
using testnode::CoinbaseSpec;
using testnode::RegtestChain;
using testnode::ShieldedOut;

constexpr auto kNet = chainspec::Network::Regtest;
constexpr uint64_t kCoinbase = 625'000'000;  // what each test block pays

inline std::string taddr(uint8_t chain, uint32_t index) {
  auto secret = transparent::derive_secret(kNet, opentest::seed(), chain, index);
  EXPECT_TRUE(secret);
  return transparent::address_of_secret(kNet, *secret);
}

// An address of another wallet.
inline std::string foreign_taddr() {
  auto secret = transparent::derive_secret(kNet, keys::Seed(64, 9), 0, 0);
  EXPECT_TRUE(secret);
  return transparent::address_of_secret(kNet, *secret);
}

// What the test wallet shows of itself, taken before the program runs.
struct OwnAddresses {
  keys::RawAddress sapling{};   // external, index 0
  std::string unified;          // with the Sapling receiver
  std::string sapling_change;   // the wallet's own Sapling change receiver
  std::string orchard_change;
};

class PayCli : public ::testing::Test {
 protected:
  void TearDown() override {
    chainspec::store_regtest_nu1(0);
    chainspec::store_regtest_nu2(0);
  }

  void start_chain(uint32_t nu1, uint32_t nu2, bool with_params) {
    testnode::ChainConfig cfg;
    cfg.nu1_height = nu1;
    cfg.nu2_height = nu2;
    if (with_params) cfg.sapling_params = testsupport::cached_prover();
    chain = std::make_shared<RegtestChain>(cfg);
    node.set_backend(chain);
    node.start();
  }

  // The program finds the Sapling parameters by digest in its data folder;
  // the cached files are linked there, so that nothing is downloaded. False
  // when this machine has no cached parameters.
  bool link_params() {
    if (testsupport::cached_prover() == nullptr) return false;
    const fs::path to = data_dir() / "params";
    fs::create_directories(to);
    for (const auto& dir : testsupport::cached_params_dirs()) {
      const fs::path spend = dir / std::string(sapling::kSpendName);
      const fs::path output = dir / std::string(sapling::kOutputName);
      if (!fs::exists(spend) || !fs::exists(output)) continue;
      fs::create_symlink(fs::absolute(spend), to / sapling::kSpendName);
      fs::create_symlink(fs::absolute(output), to / sapling::kOutputName);
      return true;
    }
    return false;
  }

  fs::path data_dir() const { return fs::path(home.base_env().at("XDG_DATA_HOME")) / "vozador-ezoraz"; }
  fs::path wallet_path() const { return data_dir() / "regtest.wallet"; }

  // The test wallet's file at the default path, pointing at `url` with the
  // test node's deadline (testsupport::test_node_settings).
  OwnAddresses make_wallet(const std::string& url) {
    auto d = testsupport::seeded_data(kNet);
    d.rpc = testsupport::test_node_settings(url);
    d.sapling = records::SaplingState{};
    fs::create_directories(data_dir());
    auto w = testsupport::wallet_from_data(wallet_path(), std::move(d));
    EXPECT_TRUE(w) << w.error().message();
    if (!w) return {};
    EXPECT_TRUE(w->save());
    OwnAddresses a;
    a.sapling = w->keys().sapling_address_at(0)->second;
    a.unified = w->unified_address()->address;
    a.sapling_change = w->own_receiver_text(false);
    a.orchard_change = w->own_receiver_text(true);
    return a;
  }

  // Runs the program on the test wallet through `url`, given on the command
  // line (which also stores it, with the own node's deadline); without one,
  // through the node settings the wallet file holds (make_wallet's, whose
  // deadline outlasts the node's proof checks on a busy machine). `input`:
  // standard input, none for an empty one.
  Outcome run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
              std::optional<std::string> url = std::nullopt) {
    return clitest::run_program(home, program_run(std::move(args), std::move(input), std::move(url)));
  }

  // As `run`, with standard output going to `to` (the file `file` for
  // OutTo::File).
  Outcome run_out(clitest::OutTo to, std::string file, std::vector<std::string> args,
                  std::optional<std::string> input = std::nullopt) {
    clitest::Run r = program_run(std::move(args), std::move(input), std::nullopt);
    r.out_to = to;
    r.out_file = std::move(file);
    return clitest::run_program(home, r);
  }

  clitest::Run program_run(std::vector<std::string> args, std::optional<std::string> input,
                           std::optional<std::string> url) const {
    clitest::Run r;
    r.args = {"--network", "regtest"};
    if (url) r.args.insert(r.args.end(), {"--rpc-url", *url, "--no-cookie"});
    r.args.insert(r.args.end(), args.begin(), args.end());
    r.env = {{"TWALLET_PASSPHRASE", std::string(opentest::kPass)}};
    r.input = std::move(input);
    return r;
  }

  records::WalletData stored() {
    auto d = testsupport::read_wallet_data(wallet_path());
    return d ? std::move(*d) : records::WalletData{};
  }

  bool in_mempool(const std::string& txid) const {
    for (const auto& t : chain->mempool())
      if (t == txid) return true;
    return false;
  }

  // The txid of a result line "<prefix><txid>\n" at the end of `out`.
  static std::string txid_after(const std::string& out, const std::string& prefix) {
    const size_t p = out.rfind(prefix);
    if (p == std::string::npos || out.size() < p + prefix.size() + 65) return {};
    return out.substr(p + prefix.size(), 64);
  }

  clitest::Home home;
  testnode::TestNode node;
  std::shared_ptr<RegtestChain> chain;
};

}  // namespace paytest
