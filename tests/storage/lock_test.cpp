// The wallet lock within one process and across processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "storage/wallet_lock.hpp"
#include "support/vectors.hpp"
#include "print.hpp"

namespace fs = std::filesystem;

// The lock is checked within one process too, not only between processes. The refusal carries the
// wallet's path in its error.
TEST(WalletLock, SecondLockInSameProcessIsRefusedUntilTheFirstIsDropped) {
  testsupport::TempDir dir;
  const fs::path wallet = dir.path() / "testnet.wallet";
  {
    auto first = storage::lock_wallet(wallet);
    ASSERT_TRUE(first) << first.error().message();
    auto second = storage::lock_wallet(wallet);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), util::WalletError::wallet_in_use(wallet.native()));
    EXPECT_EQ(second.error().message(), "wallet is open in another program (GUI or CLI): " + wallet.string());
  }
  // The lock file is the wallet's name plus ".lock", and it stays after the lock is dropped; only
  // the hold on it ends.
  EXPECT_TRUE(fs::exists(dir.path() / "testnet.wallet.lock"));
  auto again = storage::lock_wallet(wallet);
  EXPECT_TRUE(again);
  // Moving the lock keeps it held; releasing frees it.
  storage::WalletLock moved = std::move(*again);
  // The result of this attempt is dropped at once, so it holds nothing afterwards.
  EXPECT_FALSE(storage::lock_wallet(wallet));
  // release frees the lock before the object is destroyed.
  moved.release();
  EXPECT_TRUE(storage::lock_wallet(wallet));
}

TEST(WalletLock, SecondProcessIsRefused) {
  testsupport::TempDir dir;
  const fs::path wallet = dir.path() / "w.wallet";
  auto held = storage::lock_wallet(wallet);
  ASSERT_TRUE(held);

  // The forked child reports through its exit code: 0 means it got the lock, 42 means it was
  // refused as in use, and 1 means any other error. The parent returns -1 if the child did not
  // exit normally.
  auto child_result = [&]() {
    pid_t pid = fork();
    if (pid == 0) {
      auto r = storage::lock_wallet(wallet);
      int code = r ? 0 : (r.error() == util::WalletError::wallet_in_use(wallet.native()) ? 42 : 1);
      // _exit ends the child without running the test framework's exit handlers or destructors
      // that the child inherited.
      _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(child_result(), 42);
  held->release();
  EXPECT_EQ(child_result(), 0);
}

TEST(WalletLock, CreatesMissingDirectoriesAndKeepsTheLockFile) {
  testsupport::TempDir dir;
  const fs::path wallet = dir.path() / "a" / "b" / "x.wallet";
  {
    auto lock = storage::lock_wallet(wallet);
    ASSERT_TRUE(lock);
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "a" / "b" / "x.wallet.lock"));
  // Taking the lock creates the missing directories and the lock file, but never the wallet file
  // itself.
  EXPECT_FALSE(fs::exists(wallet));
}

TEST(WalletLock, BareFileNameLocksInCurrentDirectory) {
  testsupport::TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  {
    auto lock = storage::lock_wallet("bare.wallet");
    EXPECT_TRUE(lock);
    // A second lock on the same bare name is refused, so the bare name and the first lock's path
    // refer to the same lock file.
    EXPECT_FALSE(storage::lock_wallet("bare.wallet"));
  }
  EXPECT_TRUE(fs::exists(dir.path() / "bare.wallet.lock"));
  fs::current_path(old);
}
