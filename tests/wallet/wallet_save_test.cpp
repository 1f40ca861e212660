// Saving an open wallet: the whole stored state, sealed afresh every time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <filesystem>
#include <optional>
#include <string>

#include "records/wallet_data.hpp"
#include "storage/wallet_lock.hpp"
#include "support/wallet_support.hpp"
#include "wallet/wallet.hpp"

namespace fs = std::filesystem;
using chainspec::Network;

namespace {

// Fields are set away from their defaults so that the saved file holds more than defaults.
// next_external = 3 is the value the kill test accepts as the state written before any child ran.
records::WalletData sample_data() {
  auto d = testsupport::seeded_data(Network::Regtest);
  d.rpc.url = "http://127.0.0.1:18732";
  d.next_external = 3;
  d.next_internal = 1;
  d.labels["qmAddr"] = "cold storage";
  d.coinbase_cache["00ff"] = true;
  return d;
}

// EXPECT is used instead of ASSERT because ASSERT cannot return from a function that returns a
// value. The returned wallet holds the wallet's lock.
wallet::Wallet open_for_test(const fs::path& path, records::WalletData data) {
  auto w = testsupport::wallet_from_data(path, std::move(data));
  EXPECT_TRUE(w) << w.error().message();
  return std::move(*w);
}

// Returns nullopt when the stored file cannot be read, and callers ASSERT on that. It also checks
// the version and that the network in the header matches the network in the data.
std::optional<records::WalletData> read_back(const fs::path& path) {
  auto f = testsupport::read_stored_wallet(path);
  if (!f) return std::nullopt;
  EXPECT_EQ(f->version, 2u);
  EXPECT_EQ(f->network, f->data.network);
  return std::move(f->data);
}

}  // namespace

TEST(WalletSave, TwoSavesLeaveOneOwnerOnlyFileThatOpensToTheState) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "regtest.wallet";
  wallet::Wallet w = open_for_test(path, sample_data());
  ASSERT_TRUE(w.save());
  const std::string first = testsupport::read_file(path);
  w.data().next_external = 4;
  // The second save, after next_external changes, must produce different bytes in the file.
  ASSERT_TRUE(w.save());
  EXPECT_NE(testsupport::read_file(path), first);

  const auto back = read_back(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, w.data());
  EXPECT_EQ(back->next_external, 4u);

  // The wallet file and its lock file, nothing else.
  size_t n = 0;
  // Only two entries may be left: the wallet file and its lock. Any leftover temporary file from a
  // save would raise the count.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 2u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The permission bits for group and others must all be clear.
  EXPECT_EQ(st.st_mode & 077, 0u);
  // The wallet keeps its lock while it lives.
  EXPECT_FALSE(storage::lock_wallet(path));
}

TEST(WalletSave, UnwritableStateFailsAsInternalAndKeepsTheFile) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "regtest.wallet";
  wallet::Wallet w = open_for_test(path, sample_data());
  ASSERT_TRUE(w.save());
  const std::string before = testsupport::read_file(path);

  // A cookie path with bytes that are not valid UTF-8 makes the save fail. The file must still
  // hold the bytes of the last good save.
  w.data().rpc.cookie_path = std::string("/tmp/\xff\xfe.cookie");
  auto r = w.save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), util::WalletError::internal("path contains invalid UTF-8 characters"));
  EXPECT_EQ(testsupport::read_file(path), before);
}

TEST(WalletSave, NewWalletStartsWithFreshSyncState) {
  testsupport::TempDir dir;
  wallet::Wallet w = open_for_test(dir.path() / "t.wallet", sample_data());
  EXPECT_EQ(w.scan_generation(), 0u);
  EXPECT_FALSE(w.node_checked());
  ASSERT_TRUE(w.scan_progress());
  EXPECT_EQ(w.scan_progress()->scanned_height.load(), 0u);
  EXPECT_EQ(w.scan_progress()->node_height.load(), 0u);
  // The pointer is shared, so a store through this copy is seen through the wallet.
  auto shared = w.scan_progress();
  shared->scanned_height.store(7);
  EXPECT_EQ(w.scan_progress()->scanned_height.load(), 7u);
  w.bump_scan_generation();
  EXPECT_EQ(w.scan_generation(), 1u);
  EXPECT_EQ(w.network(), Network::Regtest);
}

// A process killed while it saves in a loop leaves a file that opens with
// the old or the new state, and its lock is free again.
TEST(WalletSave, KilledWhileSavingLeavesOldOrNewState) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "regtest.wallet";
  {
    wallet::Wallet w = open_for_test(path, sample_data());
    ASSERT_TRUE(w.save());
  }
  // A random delay of 0 to 400 ms before the kill makes the six rounds interrupt the save loop at
  // different points.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 400);
  for (int round = 0; round < 6; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child never returns. Exit codes 2, 4 and 3 mark a failed lock, open and save, and the
    // parent's WIFSIGNALED check fails the round on any of them.
    if (pid == 0) {
      auto lock = storage::lock_wallet(path);
      if (!lock) _exit(2);
      auto opened = wallet::Wallet::from_data(path, util::secret_text(testsupport::kTestPassphrase), sample_data(),
                                              std::move(*lock));
      if (!opened) _exit(4);
      wallet::Wallet& w = *opened;
      for (uint32_t i = 0;; ++i) {
        // The saved value alternates between 100 and 101, so every complete save changes the file.
        w.data().next_external = 100 + i % 2;
        if (!w.save()) _exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process stopped by itself: " << status;

    // The lock must be free again once the killed child is gone.
    auto lock = storage::lock_wallet(path);
    ASSERT_TRUE(lock) << "round " << round;
    const auto back = read_back(path);
    ASSERT_TRUE(back) << "round " << round;
    // 3 comes from the first save. 100 and 101 come from any child, including one from an earlier
    // round.
    EXPECT_TRUE(back->next_external == 3 || back->next_external == 100 || back->next_external == 101)
        << "round " << round << ": " << back->next_external;
  }
}
