// The atomic writer and the default wallet path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "storage/atomic_write.hpp"
#include "storage/paths.hpp"
#include "support/vectors.hpp"
#include "print.hpp"

namespace fs = std::filesystem;
using testsupport::read_file;

namespace {

// Returns the permission bits of the path itself, including the setuid, setgid and sticky bits;
// lstat does not follow a symbolic link. A failed lstat records a test failure and yields 0 from
// the zeroed stat.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Counts the entries directly in the directory, without recursing; the tests use this to show that
// no temporary file was left beside the target.
size_t entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// The stream is a temporary, so it is closed at the end of this statement, before chmod. chmod
// then sets the mode exactly, without the umask removing any bits.
void write_plain(const fs::path& p, std::string_view text, mode_t mode) {
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

// Sets or clears an environment variable for one scope.
class EnvVar {
 public:
  // Saves the previous value before overwriting it. A null value unsets the variable, which is how
  // a test makes XDG_DATA_HOME absent rather than empty.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Puts back the saved value, or removes the variable if it was unset before, so one block's
  // settings do not reach the next block or test.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the caller's string must outlive this object; string literals do.
  const char* name_;
  // Empty when the variable was unset at construction, which keeps "unset" apart from "set to an
  // empty string".
  std::optional<std::string> old_;
};

}  // namespace

// The second, shorter text must leave no tail of the first. The missing "sub" directory must be
// created by the writer.
TEST(WriteAtomic, ReplacesWholeFileWithOwnerOnlyModeAndNoTemporaryLeft) {
  testsupport::TempDir dir;
  const fs::path target = dir.path() / "sub" / "t.wallet";
  ASSERT_TRUE(storage::write_atomic(target, "first, and longer"));
  ASSERT_TRUE(storage::write_atomic(target, "second"));
  EXPECT_EQ(read_file(target), "second");
  // A single entry means the temporary file was renamed onto the target rather than left behind.
  EXPECT_EQ(entries(target.parent_path()), 1u);
  // The umask can only be read by setting it, so it is set to 0 and restored at once. With a mask
  // of 022, the expected mode is 0600 & ~022 = 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(target), 0600 & ~mask);
}

TEST(WriteAtomic, StaleTemporaryFileDoesNotLendItsMode) {
  testsupport::TempDir dir;
  const fs::path target = dir.path() / "t.wallet";
  // The temporary name is the target's name plus ".tmp" and the process id, so this leftover sits
  // exactly where the writer will write.
  const fs::path tmp = storage::temp_path_for(target);
  EXPECT_EQ(tmp, dir.path() / ("t.wallet.tmp" + std::to_string(::getpid())));
  write_plain(tmp, "left over by a crash, readable by everybody", 0666);
  ASSERT_TRUE(storage::write_atomic(target, "secret"));
  EXPECT_EQ(read_file(target), "secret");
  // Only the group and other bits are checked, so the result does not depend on the umask.
  EXPECT_EQ(mode_of(target) & 077, 0u);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(WriteAtomic, SymbolicLinkAtTemporaryNameIsNotFollowed) {
  testsupport::TempDir dir;
  const fs::path target = dir.path() / "t.wallet";
  const fs::path victim = dir.path() / "victim";
  write_plain(victim, "untouched", 0644);
  // The link sits at the temporary name. The writer must replace it or refuse it, but not write
  // through it.
  fs::create_symlink(victim, storage::temp_path_for(target));
  ASSERT_TRUE(storage::write_atomic(target, "secret"));
  EXPECT_EQ(read_file(victim), "untouched");
  // The victim keeps both its content and its mode, so no chmod reached it through the link.
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(mode_of(target) & 077, 0u);
}

TEST(WriteAtomic, FailedRenameLeavesOldTargetAndNoTemporary) {
  testsupport::TempDir dir;
  // A non-empty directory cannot be replaced by a file.
  const fs::path target = dir.path() / "t.wallet";
  // The directory "inside" makes the target a non-empty directory, so the final rename fails after
  // the temporary file has been written.
  fs::create_directories(target / "inside");
  auto r = storage::write_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, util::ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_FALSE(fs::exists(storage::temp_path_for(target)));
}

// A bare name has an empty parent_path, which the writer must take as the current directory.
TEST(WriteAtomic, BareFileNameWritesInCurrentDirectory) {
  testsupport::TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_TRUE(storage::write_atomic("bare.token", "abc"));
  fs::current_path(old);
  EXPECT_EQ(read_file(dir.path() / "bare.token"), "abc");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(DefaultWalletPath, FollowsDataDirectoryRules) {
  {
    EnvVar x("XDG_DATA_HOME", "/data/x");
    EnvVar h("HOME", "/home/u");
    // The file is named after the network in lower case, inside a program directory under an
    // absolute XDG_DATA_HOME.
    EXPECT_EQ(storage::default_wallet_path(chainspec::Network::Testnet), "/data/x/vozador-ezoraz/testnet.wallet");
    EXPECT_EQ(storage::default_wallet_path(chainspec::Network::Regtest), "/data/x/vozador-ezoraz/regtest.wallet");
    EXPECT_EQ(storage::default_wallet_path(chainspec::Network::Mainnet), "/data/x/vozador-ezoraz/mainnet.wallet");
  }
  {
    // A relative XDG_DATA_HOME is ignored, and the path falls back to HOME followed by
    // .local/share.
    EnvVar x("XDG_DATA_HOME", "relative/dir");
    EnvVar h("HOME", "/home/u");
    EXPECT_EQ(storage::default_wallet_path(chainspec::Network::Testnet),
              "/home/u/.local/share/vozador-ezoraz/testnet.wallet");
  }
  {
    // An empty HOME falls back to the account entry's home directory.
    EnvVar x("XDG_DATA_HOME", nullptr);
    EnvVar h("HOME", "");
    const fs::path p = storage::default_wallet_path(chainspec::Network::Mainnet);
    EXPECT_EQ(p.filename(), "mainnet.wallet");
    EXPECT_EQ(p.parent_path().filename(), "vozador-ezoraz");
    // An empty HOME joined with .local/share would start the path at /.local.
    EXPECT_FALSE(p.string().starts_with("/.local")) << p;
  }
}

TEST(ResolveLinks, FollowsTheChainOfTheLastComponent) {
  testsupport::TempDir dir;
  const fs::path d = dir.path();
  std::ofstream(d / "real").close();
  fs::create_directories(d / "sub");
  // Link targets are resolved relative to the folder that holds the link.
  fs::create_symlink("real", d / "rel");           // relative to its folder
  // This resolves to "../rel", then on to "real". The expected path keeps the ".." component, so
  // the result is not normalized.
  fs::create_symlink("../rel", d / "sub" / "up");  // relative, through another link
  fs::create_symlink(d / "rel", d / "abs");
  fs::create_symlink("missing", d / "dangling");
  fs::create_symlink("loop-b", d / "loop-a");
  fs::create_symlink("loop-a", d / "loop-b");
  const std::pair<fs::path, fs::path> rows[] = {
      {d / "real", d / "real"},
      {d / "new", d / "new"},  // nothing there yet
      {d / "rel", d / "real"},
      {d / "sub" / "up", d / "sub" / ".." / "real"},
      {d / "abs", d / "real"},
      {d / "dangling", d / "missing"},  // the file a save would create
  };
  // Each path must resolve, and is compared to the expected path component by component. The
  // dangling row resolves to its target even though that file does not exist.
  for (const auto& [in, want] : rows) {
    auto r = storage::resolve_links(in);
    ASSERT_TRUE(r) << in << ": " << r.error().message();
    EXPECT_EQ(*r, want) << in;
  }
  // The two links point at each other. The refusal must equal the error built from the system's
  // ELOOP.
  auto loop = storage::resolve_links(d / "loop-a");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), util::WalletError::from_io(ELOOP));
}
