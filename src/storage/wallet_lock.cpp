#include "storage/wallet_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "storage/atomic_write.hpp"

namespace storage {

WalletLock& WalletLock::operator=(WalletLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

WalletLock::~WalletLock() { release(); }

void WalletLock::release() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::filesystem::path lock_path_for(const std::filesystem::path& wallet_path) {
  std::string name = wallet_path.filename().native();
  name += ".lock";
  return wallet_path.parent_path() / name;
}

util::Result<WalletLock> lock_wallet(const std::filesystem::path& wallet_path) {
  VE_TRY(create_parent_dirs(wallet_path.parent_path()));
  // A wallet path that is a symbolic link is locked where the file lives, so
  // that opening it through the link and through its real path exclude
  // each other.
  const auto lp = lock_path_for(VE_TRYV(resolve_links(wallet_path)));
  int fd;
  do {
    fd = ::open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::fail(util::WalletError::from_io(errno));
  WalletLock lock(fd);
  // flock, not fcntl: the lock belongs to this open file description, so a
  // second open of the same file in this process is refused as well.
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return util::fail(util::WalletError::wallet_in_use(wallet_path.native()));
  return lock;
}

}  // namespace storage
