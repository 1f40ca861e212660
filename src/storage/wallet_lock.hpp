// The wallet lock: only one program at a time has a wallet file open.
#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace storage {

// The open handle of the lock file beside a wallet file, holding an exclusive
// advisory lock of the whole file. The lock belongs to this handle: a second
// handle, even in the same process, is refused. Closing the handle (dropping
// the object) releases the lock. Nothing is ever written to the lock file.
class WalletLock {
 public:
  WalletLock() = default;
  explicit WalletLock(int fd) noexcept : fd_(fd) {}
  WalletLock(WalletLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  WalletLock& operator=(WalletLock&& o) noexcept;
  WalletLock(const WalletLock&) = delete;
  WalletLock& operator=(const WalletLock&) = delete;
  ~WalletLock();

  bool held() const { return fd_ >= 0; }
  // Closes the handle and so releases the lock.
  void release() noexcept;

 private:
  int fd_ = -1;
};

// The lock file's path: the wallet file's name followed by ".lock". When the
// wallet path is a symbolic link, lock_wallet uses the file it names.
std::filesystem::path lock_path_for(const std::filesystem::path& wallet_path);

// Creates missing parent directories, opens (or creates, mode 0o666) the lock
// file and takes the lock without waiting. Fails with WalletInUse naming the
// wallet path when the lock is held elsewhere, or Io.
util::Result<WalletLock> lock_wallet(const std::filesystem::path& wallet_path);

}  // namespace storage
