// Wallets built straight from stored state, and wallet files read back, for
// the tests of the wallet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chainspec/network.hpp"
#include "records/wallet_data.hpp"
#include "support/regtest_heights.hpp"
#include "support/vectors.hpp"
#include "util/error.hpp"
#include "wallet/wallet.hpp"

namespace testsupport {

// The 24-word phrase of all-zero entropy that seeds the test wallets.
inline constexpr std::string_view kTestPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";

// The passphrase the test wallets are sealed with.
inline constexpr std::string_view kTestPassphrase = "pw";

// The stored state of a seeded wallet of `net`: the test phrase and the
// network, everything else as a fresh record has it.
records::WalletData seeded_data(chainspec::Network net);

// How long a test wallet waits for each answer of the loopback test node.
// That node checks every proof of a sent transaction while the client
// waits, and on a machine busy with other builds and tests this takes well
// over the 15 s the wallet gives its own node; the tests give it this
// instead, through the wallet's own node settings.
inline constexpr uint64_t kTestNodeTimeoutSecs = 120;

// How every refusal of a rescan ends: what a rescan from the block it names
// leaves out of view.
inline constexpr std::string_view kOutOfViewTail =
    "; notes and deposits below the block a rescan starts at stay out of view, not lost, until a rescan from lower";

// The node settings of a test wallet that talks to the loopback test node at
// `url`: its own node, no cookie, and the deadline above.
records::RpcConfig test_node_settings(const std::string& url);

// Takes the lock of `path` and builds the wallet from `data` (sealed with the
// test passphrase), its scan state as opening a file of it leaves it: one
// without a lookup block gets its start, lookup block and highest tip (a
// state without a tip: start and lookup block 20 below the birthday, at
// block 1 at the lowest; with a tip: ids known from above it). Nothing is
// written until the first save.
util::Result<wallet::Wallet> wallet_from_data(const std::filesystem::path& path, records::WalletData data);

// A wallet built from stored state, held beside the temporary folder of its
// file.
struct TempWallet {
  TempDir dir;
  std::optional<wallet::Wallet> w;
  util::Status built;  // the outcome of building the wallet

  std::filesystem::path path() const { return dir.path() / "w.wallet"; }
  // Builds the wallet from `data`; a failure is only kept in `built`.
  void build(records::WalletData data);
  // The wallet; a wallet that was not built fails the test here.
  wallet::Wallet* operator->() { return &w.value(); }
  records::WalletData& data() { return w.value().data(); }
};

// Closes `w` and opens its file at `path` again, as the next process would;
// a file that does not open fails the test and leaves `w` empty.
void reopen_wallet(std::optional<wallet::Wallet>& w, const std::filesystem::path& path);

// Builds a wallet from `data` in a fresh temporary folder; a failure is only
// kept in `built`, for the tests of refusals.
std::unique_ptr<TempWallet> build_temp_wallet(records::WalletData data);
// The same for a wallet that must build: a failure fails the test.
std::unique_ptr<TempWallet> open_temp_wallet(records::WalletData data);

// What a wallet file holds: its envelope's version and network and the stored
// state.
struct StoredWallet {
  uint32_t version = 0;
  chainspec::Network network = chainspec::Network::Testnet;
  records::WalletData data;
};

// Decrypts and parses the wallet file at `path`; a file that cannot be read
// fails the test and gives none.
std::optional<StoredWallet> read_stored_wallet(const std::filesystem::path& path,
                                               std::string_view passphrase = kTestPassphrase);
// The stored state alone.
std::optional<records::WalletData> read_wallet_data(const std::filesystem::path& path,
                                                    std::string_view passphrase = kTestPassphrase);

}  // namespace testsupport
