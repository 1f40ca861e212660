// A stop request shared between the scanning thread, the block fetch and
// decryption threads and the node client's back-off pauses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace chainsync {

class StopSignal {
 public:
  // Raises the flag and wakes every pause waiting on it.
  void set() {
    {
      std::lock_guard lock(mu_);
      flag_.store(true);
    }
    cv_.notify_all();
  }
  void clear() { flag_.store(false); }
  bool is_set() const { return flag_.load(); }

  // Waits up to `d`; returns at once (true) when the flag is or becomes set.
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return flag_.load(); });
  }

 private:
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace chainsync
