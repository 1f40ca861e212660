#include "storage/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace storage {
namespace {

namespace fs = std::filesystem;

// Closes a descriptor once, whatever path leaves the scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int take() {
    int f = fd;
    fd = -1;
    return f;
  }
};

util::Status write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::WalletError::from_io(errno));
    }
    if (w == 0) return util::fail(util::WalletError::from_io(EIO));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

int fsync_retry(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Makes the rename durable; failures here do not undo a successful write.
void sync_dir(const fs::path& target) {
  if (!target.has_parent_path() && !target.has_filename()) return;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  (void)fsync_retry(d);
  ::close(d);
}

}  // namespace

fs::path temp_path_for(const fs::path& target) {
  std::string name = target.filename().native();
  name += ".tmp";
  name += std::to_string(::getpid());
  return target.parent_path() / name;
}

void remove_stale_temp_files(const fs::path& target) {
  const std::string prefix = target.filename().native() + ".tmp";
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  Fd d;
  do {
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (d.fd < 0 && errno == EINTR);
  if (d.fd < 0) return;
  // The listing gets its own descriptor; `d` stays for the lookups.
  const int listing_fd = ::dup(d.fd);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
    const std::string_view digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    stale.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& name : stale) {
    struct stat st{};
    if (::fstatat(d.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Should the name be swapped for a link or folder meanwhile, unlinkat
    // removes a link itself (never its target) and refuses a folder.
    (void)::unlinkat(d.fd, name.c_str(), 0);
  }
}

util::Result<fs::path> resolve_links(const fs::path& path) {
  constexpr int kMaxHops = 40;  // the kernel's own limit
  fs::path p = path;
  for (int hops = 0;; ++hops) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;  // a new file, or where a dangling link points
      return util::fail(util::WalletError::from_io(errno));
    }
    if (!S_ISLNK(st.st_mode)) return p;
    if (hops == kMaxHops) return util::fail(util::WalletError::from_io(ELOOP));
    std::string target(4096, '\0');
    ssize_t n;
    for (;;) {
      n = ::readlink(p.c_str(), target.data(), target.size());
      if (n < 0) return util::fail(util::WalletError::from_io(errno));
      if (static_cast<size_t>(n) < target.size()) break;
      if (target.size() >= (size_t{1} << 20)) return util::fail(util::WalletError::from_io(ENAMETOOLONG));
      target.resize(target.size() * 2);
    }
    target.resize(static_cast<size_t>(n));
    const fs::path next(target);
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
}

util::Status create_parent_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  // create_directories uses mode 0o777 (perms::all), less the umask.
  fs::create_directories(dir, ec);
  if (ec) {
    // A concurrent creator may have won the race; only a missing directory
    // is a failure.
    std::error_code ec2;
    if (fs::is_directory(dir, ec2)) return {};
    return util::fail(util::WalletError::from_io(ec));
  }
  return {};
}

util::Status write_atomic(const fs::path& target, std::span<const uint8_t> bytes) {
  VE_TRY(create_parent_dirs(target.parent_path()));
  const fs::path tmp = temp_path_for(target);

  // The temporary name is predictable. A file or symbolic link left there
  // (by a crash, or by someone else) must neither be followed nor lend its
  // mode to the new file: remove it and create the file afresh.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return util::fail(util::WalletError::from_io(errno));
  }
  Fd f;
  do {
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) return util::fail(util::WalletError::from_io(errno));

  auto discard = [&](util::WalletError e) -> util::Status {
    if (f.fd >= 0) ::close(f.take());
    ::unlink(tmp.c_str());
    return util::fail(std::move(e));
  };

  if (auto w = write_all(f.fd, bytes.data(), bytes.size()); !w) return discard(std::move(w).error());
  if (fsync_retry(f.fd) != 0) return discard(util::WalletError::from_io(errno));
  if (::close(f.take()) != 0 && errno != EINTR) return discard(util::WalletError::from_io(errno));

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return util::fail(util::WalletError::from_io(e));
  }
  sync_dir(target);
  return {};
}

util::Status write_atomic(const fs::path& target, std::string_view bytes) {
  return write_atomic(target, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace storage
