// Withdrawals and shields by request id against the regtest chain, which
// checks every proof and signature: a funded wallet before NU1 (Sapling
// notes of 30,000, 20,000 and 100,000 zats and three mature coinbases), a
// receiving wallet, and the means to make the wallet's saves fail.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "exchange/withdraw.hpp"
#include "payments_e2e/e2e_fixture.hpp"

namespace withdrawtest {

using namespace e2e;
using exchange::PaymentRequest;

class WithdrawTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    start(500, 0);
    fund(false);
    // The exchange server keeps the wallet synced from its own thread.
    w->set_auto_sync(false);
  }

  void TearDown() override {
    allow_saves();
    E2ETest::TearDown();
  }

  // A folder where the atomic writer puts its temporary file: every save
  // fails (Io) until allow_saves, and the file keeps what it had.
  void block_saves() const { fs::create_directories(blocker()); }
  void allow_saves() const {
    std::error_code ec;
    fs::remove_all(blocker(), ec);
  }
  fs::path blocker() const { return fs::path(path.native() + ".tmp" + std::to_string(::getpid())); }

  // A block paying the miner elsewhere, with the mempool or without it.
  CoinbaseSpec plain(bool include_mempool = true) const {
    return CoinbaseSpec{.transparent_address = foreign_taddr, .include_mempool = include_mempool};
  }

  void mine_to(uint32_t height, bool include_mempool = true) {
    while (chain->height() < height) chain->mine(plain(include_mempool));
  }

  // The raw transactions the node was sent, in order.
  std::vector<std::string> sent_raw() const {
    std::vector<std::string> out;
    for (const auto& p : params_of("sendrawtransaction")) out.push_back(p.at(0).get<std::string>());
    return out;
  }

  records::WalletData stored() const { return read_file(path); }

  // A chain, funded wallet and receiver of their own, in a file named
  // `name`, for a walk or a table row after the first.
  void fresh(const std::string& name) {
    w.reset();
    receiver_.reset();
    path = dir.path() / (name + ".wallet");
    start(500, 0);
    w.emplace(make_wallet());
    fund(false);
    w->set_auto_sync(false);
    receiver_.emplace(other_wallet(kReceiverPhrase, name + "-receiver.wallet"));
  }

  // The payment records as a version that kept no floors wrote them.
  void take_floors_out() {
    for (auto& p : w->data().pending) {
      p.scan_floor = 0;
      p.scan_floor_provisional = false;
    }
    for (auto& [id, s] : w->data().exchange.sends) {
      s.scan_floor = 0;
      s.scan_floor_provisional = false;
    }
  }

  util::Result<records::SendRecord> withdraw(std::string_view id, const std::vector<PaymentRequest>& requests) {
    return exchange::withdraw(*w, id, requests);
  }

  // The receiver's Sapling address after its first one.
  std::string second_receiver() {
    const auto first = receiver().keys().sapling_address_at(0);
    const auto next = receiver().keys().sapling_address_at(first->first + 1);
    return address::encode_sapling(kNet, next->second);
  }

  // Two payees of the receiver, the first with a memo.
  std::vector<PaymentRequest> two_payees() {
    return {{receiver_sapling(0), 15'000, "order 17"}, {second_receiver(), 5'000, std::nullopt}};
  }
};

// "Kind: message" of a failed outcome, "ok" otherwise.
template <class T>
std::string outcome(const util::Result<T>& r) {
  if (r) return "ok";
  return std::string(r.error().name()) + ": " + r.error().message();
}

}  // namespace withdrawtest
