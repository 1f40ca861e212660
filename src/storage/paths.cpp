/*
 * Finds the default wallet location. The user's data directory comes from XDG_DATA_HOME, HOME or
 * the account database; the application's folder sits inside it, and the file name comes from the
 * network's chain parameters.
 */
#include "storage/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace storage {
namespace {

std::string account_home() {
  // Starts at the system's suggested size, else 16384. ERANGE doubles the buffer (e.g. 16384 to
  // 32768) until it reaches 1 MiB; after that the error yields an empty result.
  long sz = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(sz > 0 ? static_cast<size_t>(sz) : 16384);
  struct passwd pw;
  struct passwd* out = nullptr;
  for (;;) {
    int r = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out);
    if (r == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (r != 0 || out == nullptr || out->pw_dir == nullptr) return {};
    return out->pw_dir;
  }
}

}  // namespace

std::filesystem::path user_data_dir() {
  // A relative XDG_DATA_HOME is ignored.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') return x;
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = h;
  } else {
    home = account_home();
  }
  // With no home directory known, the current directory is used.
  if (home.empty()) return ".";
  return std::filesystem::path(home) / ".local" / "share";
}

std::filesystem::path app_data_dir() { return user_data_dir() / "vozador-ezoraz"; }

std::filesystem::path default_wallet_path(chainspec::Network net) {
  return app_data_dir() / std::string(chainspec::params(net).default_wallet_file);
}

}  // namespace storage
