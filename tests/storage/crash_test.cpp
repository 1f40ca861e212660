// A writer killed at any moment leaves a wallet file that opens, with either
// the old or the new content.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "storage/atomic_write.hpp"
#include "storage/wallet_file.hpp"
#include "support/vectors.hpp"

namespace fs = std::filesystem;
using storage::bytes_of;

namespace {

constexpr std::string_view kPass = "pass";

// Two large, different plaintexts so that a kill often lands in the write.
std::string content(char c) { return std::string(1 << 20, c); }

[[noreturn]] void save_forever(const fs::path& path, const std::string& a, const std::string& b) {
  for (uint64_t i = 0;; ++i) {
    const std::string& plain = (i % 2 == 0) ? b : a;
    auto text = storage::seal_wallet_text(chainspec::Network::Testnet, bytes_of(kPass), bytes_of(plain), 8192, 1, 1);
    if (!text || !storage::write_atomic(path, *text)) _exit(3);
  }
}

}  // namespace

TEST(CrashSafety, KilledWriterLeavesOldOrNewFile) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "testnet.wallet";
  const std::string a = content('a'), b = content('b');
  ASSERT_TRUE(storage::write_wallet_file(path, chainspec::Network::Testnet, bytes_of(kPass), bytes_of(a)));

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 40000);
  int saw_b = 0;
  for (int round = 0; round < 25; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) save_forever(path, a, b);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    auto opened = storage::open_wallet_file(path, bytes_of(kPass));
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().message();
    const std::string got(opened->plaintext.begin(), opened->plaintext.end());
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": mixed content";
    saw_b += got == b;
  }
  // Temporary files of killed writers may remain; they never replace the
  // wallet file.
  for (auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "testnet.wallet" || name.starts_with("testnet.wallet.tmp")) << name;
  }
  RecordProperty("rounds_with_new_content", saw_b);
}
