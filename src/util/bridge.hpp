// Turning the shielded bridge's status codes into wallet errors.
#pragma once

#include <shielded/common.h>

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace util {

// The message of the bridge's last failure on this thread.
inline std::string bridge_last_error() {
  std::string msg(256, '\0');
  size_t n = shd_last_error(reinterpret_cast<uint8_t*>(msg.data()), msg.size());
  if (n >= msg.size()) {
    msg.assign(n + 1, '\0');
    n = shd_last_error(reinterpret_cast<uint8_t*>(msg.data()), msg.size());
  }
  msg.resize(n);
  return msg;
}

// Ok for SHD_OK; otherwise `Internal` "{what}: {bridge message}".
inline Status bridge_status(int rc, std::string_view what) {
  if (rc == SHD_OK) return {};
  return fail(WalletError::internal(std::string(what) + ": " + bridge_last_error()));
}

}  // namespace util
