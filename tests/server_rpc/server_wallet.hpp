// A seeded Testnet wallet (notes filled in by the tests, no node behind it)
// handed to the server's shared state.
#pragma once

#include "exchange/exchange_support.hpp"
#include "server_rpc/server_support.hpp"

namespace rpctest {

class ServerWallet : public extest::ExchangeWallet {
 protected:
  void SetUp() override { make(data()); }

  // The stored state of the test wallet, its node a closed loopback port.
  static records::WalletData data() {
    records::WalletData d = testsupport::seeded_data(extest::kTestnet);
    d.rpc.url = "http://127.0.0.1:1";
    d.rpc.mode = records::NodeMode::Custom;
    return d;
  }

  // The server's state; from the first call on it holds the wallet.
  server::ServerState& serve(uint32_t minconf = 10) {
    if (!state_) {
      state_ = make_state(std::move(*tw->w), minconf);
      tw->w.reset();
    }
    return *state_;
  }
  wallet::Wallet& served() { return serve().wallet; }

  server::StateRef state_;
};

}  // namespace rpctest
