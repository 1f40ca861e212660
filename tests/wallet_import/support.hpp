// Wallets for the import tests: built straight from stored state, saved to
// and read back from a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "address/base58.hpp"
#include "records/wallet_data.hpp"
#include "support/wallet_support.hpp"
#include "wallet/wallet.hpp"

namespace importtest {

inline records::WalletData seeded_data(chainspec::Network net) {
  auto d = testsupport::seeded_data(net);
  d.rpc.url = "http://127.0.0.1:18732";
  d.next_external = 1;
  d.next_internal = 1;
  return d;
}

// A wallet file in a temporary folder, opened from stored state (nothing is
// written until the first save).
struct Fixture {
  testsupport::TempDir dir;
  std::filesystem::path path = dir.path() / "regtest.wallet";
  std::optional<wallet::Wallet> w;

  void open(records::WalletData data) {
    auto opened = testsupport::wallet_from_data(path, std::move(data));
    ASSERT_TRUE(opened) << opened.error().message();
    w.emplace(std::move(*opened));
  }

  // The stored state as the file holds it (decrypted and parsed).
  std::optional<records::WalletData> read_back() const { return testsupport::read_wallet_data(path); }

  // Drops the open wallet and opens the file again.
  void reopen() {
    w.reset();
    auto d = read_back();
    ASSERT_TRUE(d);
    open(std::move(*d));
  }
};

// Base58Check of version || secret || suffix.
inline std::string wif_text(uint8_t version, std::span<const uint8_t> secret, std::vector<uint8_t> suffix = {0x01}) {
  std::vector<uint8_t> payload{version};
  payload.insert(payload.end(), secret.begin(), secret.end());
  payload.insert(payload.end(), suffix.begin(), suffix.end());
  return address::base58check_encode(payload);
}

// A secret that is none of the wallet's keys; its hex has letters.
inline std::array<uint8_t, 32> other_secret() {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0xA0 + i);
  return s;
}
inline constexpr const char* kOtherSecretHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

}  // namespace importtest
