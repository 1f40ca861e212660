// How far the running shielded scan has come, readable while a sync round
// runs without taking the wallet's mutex.
//
// The sync module's namespace is `chainsync`: a namespace named `sync` cannot
// be declared at global scope next to POSIX `void sync(void)` from
// <unistd.h>, which the standard library's <atomic> already includes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace chainsync {

// Shared by reference counting between the `Wallet` and each sync snapshot;
// the scan stores into it as it goes. Both values start at 0.
struct ScanProgress {
  std::atomic<uint32_t> scanned_height{0};
  std::atomic<uint32_t> node_height{0};
};

using ScanProgressRef = std::shared_ptr<ScanProgress>;

inline ScanProgressRef make_scan_progress() { return std::make_shared<ScanProgress>(); }

}  // namespace chainsync
